#include "desktop/shell/page_outbox.hpp"

#include "base/json/writer.hpp"
#include "base/utf8.hpp"
#include "desktop/shell/shell_operations.hpp"

namespace quillmox::desktop::shell {
namespace {

std::string json_string(std::string_view text) {
  std::string out;
  base::json::append_escaped(out, base::is_valid_utf8(text) ? text : base::utf8_lossy(text));
  return out;
}

}  // namespace

void PageOutbox::document_started() {
  listeners_.clear();
  unsent_.clear();
  sent_batches_ = 0;
}

bool PageOutbox::add_event(std::string_view event, std::string_view payload_json) {
  if (!base::is_valid_utf8(payload_json) || !base::is_valid_utf8(event)) return false;
  for (const EventListeners::Target& target : listeners_.targets(event)) {
    unsent_.push_back("{\"channel\":" + std::to_string(target.channel) + ",\"message\":" +
                      event_message_json(event, target.listener_id, payload_json) + "}");
  }
  return true;
}

bool PageOutbox::add_channel_message(std::uint64_t channel, std::string_view message_json) {
  if (!base::is_valid_utf8(message_json)) return false;
  unsent_.push_back("{\"channel\":" + std::to_string(channel) +
                    ",\"message\":" + std::string(message_json) + "}");
  return true;
}

std::optional<std::string> PageOutbox::take_batch() {
  if (unsent_.empty()) return std::nullopt;
  std::size_t size = 32;
  for (const std::string& message : unsent_) size += message.size() + 1;
  std::string batch;
  batch.reserve(size);
  batch += "{\"batch\":" + std::to_string(++sent_batches_) + ",\"messages\":[";
  for (std::size_t i = 0; i < unsent_.size(); ++i) {
    if (i) batch += ',';
    batch += unsent_[i];
  }
  batch += "]}";
  unsent_.clear();
  return batch;
}

std::string PageOutbox::reply_json(std::string_view call_id, const CallAnswer& answer) const {
  const std::uint64_t batch = unsent_.empty() ? sent_batches_ : sent_batches_ + 1;
  std::string result;
  if (!answer.ok) {
    result = "\"err\":" + json_string(answer.text);
  } else if (base::is_valid_utf8(answer.text)) {
    result = "\"ok\":" + answer.text;
  } else {
    result = "\"err\":\"invalid reply\"";
  }
  return "{\"reply\":" + std::string(call_id) + "," + result +
         ",\"batch\":" + std::to_string(batch) + "}";
}

}  // namespace quillmox::desktop::shell
