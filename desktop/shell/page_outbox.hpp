#pragma once
// The page side of a host that delivers to channels: the current document's listeners, the channel
// messages not yet sent, and the numbers of the batches that carry them. Replies name the batch
// that carries everything queued before them, so the page sees those messages first.
//
//   batch  {"batch":K,"messages":[{"channel":H,"message":M},…]}   K = 1, 2, … per document
//   reply  {"reply":N,"ok":VALUE,"batch":K}  or  {"reply":N,"err":TEXT,"batch":K}
//
// Main thread only (the listeners may be read from any thread).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/shell/event_listeners.hpp"
#include "desktop/shell/shell_host.hpp"

namespace quillmox::base::json {
class Writer;
}

namespace quillmox::desktop::shell {

// The channel message that carries one event to one listener:
// {"event":NAME,"id":L,"payload":P}, the payload spliced in as given and the name's bytes as they
// are (the outbox refuses what is not UTF-8 before it writes one).
void write_event_message(base::json::Writer& w, std::string_view event, std::uint64_t listener_id,
                         std::string_view payload_json);
std::string event_message_json(std::string_view event, std::uint64_t listener_id,
                               std::string_view payload_json);

class PageOutbox {
 public:
  // A new document (or none): listeners, unsent messages and the numbering start afresh.
  void document_started();

  EventListeners& listeners() noexcept { return listeners_; }

  // Queues the event's message for every listener of `event`. A payload that is not UTF-8 cannot
  // travel as JSON text: it is dropped and the answer is false.
  bool add_event(std::string_view event, std::string_view payload_json);
  // `message_json` must be JSON text; one that is not UTF-8 is dropped (false).
  bool add_channel_message(std::uint64_t channel, std::string_view message_json);

  bool has_unsent() const noexcept { return !unsent_.empty(); }
  // Everything queued as the next batch; none when nothing is queued.
  std::optional<std::string> take_batch();

  // The reply for the call whose number is `call_id` (its JSON text). An `ok` value that is not
  // UTF-8 is answered as the error "invalid reply".
  std::string reply_json(std::string_view call_id, const CallAnswer& answer) const;

 private:
  EventListeners listeners_;
  std::vector<std::string> unsent_;
  std::uint64_t sent_batches_ = 0;
};

}  // namespace quillmox::desktop::shell
