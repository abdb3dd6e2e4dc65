/*
 * Turns events, channel messages and call answers into the JSON texts the page receives. A message
 * is wrapped in its channel envelope as it is queued, so removing a listener afterwards does not
 * withdraw it. Taking a batch empties the queue and advances the batch count, and a reply reads
 * both to name the batch the page must have seen first.
 */
#include "desktop/shell/page_outbox.hpp"

#include "base/json/writer.hpp"
#include "base/utf8.hpp"

namespace quillmox::desktop::shell {
namespace {

using base::json::Writer;

// {"channel":H,"message":…}, the message written by `message`.
template <class Message>
std::string channel_message(std::uint64_t channel, std::size_t room, Message&& message) {
  Writer w;
  w.reserve(room + 32);
  w.begin_object();
  w.key("channel");
  w.u64(channel);
  w.key("message");
  message(w);
  w.end_object();
  // What is spliced in was checked to be UTF-8 when it was queued.
  return std::move(w).text();
}

}  // namespace

void write_event_message(base::json::Writer& w, std::string_view event, std::uint64_t listener_id,
                         std::string_view payload_json) {
  w.begin_object();
  w.key("event");
  w.string(event);
  w.key("id");
  w.u64(listener_id);
  w.key("payload");
  w.raw(payload_json);
  w.end_object();
}

std::string event_message_json(std::string_view event, std::uint64_t listener_id,
                               std::string_view payload_json) {
  base::json::Writer w;
  w.reserve(payload_json.size() + event.size() + 40);
  write_event_message(w, event, listener_id, payload_json);
  return std::move(w).text();
}

void PageOutbox::document_started() {
  listeners_.clear();
  unsent_.clear();
  // The new document's first batch gets number 1, since take_batch increments before it writes.
  sent_batches_ = 0;
}

bool PageOutbox::add_event(std::string_view event, std::string_view payload_json) {
  // Both checks come before the loop, so a refused event queues nothing for any listener. An event
  // without listeners still gives true.
  if (!base::is_valid_utf8(payload_json) || !base::is_valid_utf8(event)) return false;
  for (const EventListeners::Target& target : listeners_.targets(event)) {
    unsent_.push_back(channel_message(
        target.channel, payload_json.size() + event.size() + 40,
        [&](Writer& w) { write_event_message(w, event, target.listener_id, payload_json); }));
  }
  return true;
}

bool PageOutbox::add_channel_message(std::uint64_t channel, std::string_view message_json) {
  if (!base::is_valid_utf8(message_json)) return false;
  unsent_.push_back(
      channel_message(channel, message_json.size(), [&](Writer& w) { w.raw(message_json); }));
  return true;
}

std::optional<std::string> PageOutbox::take_batch() {
  if (unsent_.empty()) return std::nullopt;
  std::size_t size = 32;
  for (const std::string& message : unsent_) size += message.size() + 1;
  Writer w;
  w.reserve(size);
  w.begin_object();
  w.key("batch");
  w.u64(++sent_batches_);
  w.key("messages");
  w.begin_array();
  for (const std::string& message : unsent_) w.raw(message);
  w.end_array();
  w.end_object();
  unsent_.clear();
  return std::move(w).text();
}

std::string PageOutbox::reply_json(std::string_view call_id, const CallAnswer& answer) const {
  // Waiting messages will go out with the next take_batch, so its number is named: after 2 sent
  // batches and one queued message this is 3. With nothing waiting it is 2, or 0 when the document
  // has had no batch.
  const std::uint64_t batch = unsent_.empty() ? sent_batches_ : sent_batches_ + 1;
  Writer w;
  w.begin_object();
  w.key("reply");
  w.raw(call_id);
  if (!answer.ok) {
    w.key("err");
    // Error text is written as a JSON string, so invalid bytes can be replaced; an ok value is
    // spliced in raw and has to be refused instead.
    w.string(base::is_valid_utf8(answer.text) ? answer.text : base::utf8_lossy(answer.text));
  } else if (base::is_valid_utf8(answer.text)) {
    w.key("ok");
    w.raw(answer.text);
  } else {
    w.key("err");
    w.string("invalid reply");
  }
  w.key("batch");
  w.u64(batch);
  w.end_object();
  return std::move(w).text();
}

}  // namespace quillmox::desktop::shell
