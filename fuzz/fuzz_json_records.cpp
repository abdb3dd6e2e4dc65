// Any bytes into the strict JSON reader and the records read with it: the two GUI bridge line
// formats, config.json and recent.json. No crash, no sanitizer report; whatever is read is
// written again and reads back to the same value.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/json/reader.hpp"
#include "gui_bridge/relay_state_line.hpp"
#include "gui_bridge/workspace_terminal_line.hpp"
#include "stores/config_store.hpp"
#include "stores/recent_store.hpp"

namespace {

using namespace quillmox;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

// One scratch file per process: the stores read files, not text.
const std::filesystem::path& scratch_file() {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("fuzz_json_records." + std::to_string(getpid()));
  return path;
}

void put_file(std::string_view text) {
  std::ofstream out(scratch_file(), std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void check_relay_state_line(std::string_view line) {
  auto envelope = gui_bridge::parse_gui_relay_state_envelope(line);
  if (!envelope) return;
  auto again = gui_bridge::encode_gui_relay_state_envelope(envelope->token, envelope->snapshot);
  require(again.has_value());
  auto back = gui_bridge::parse_gui_relay_state_envelope(*again);
  require(back.has_value() && *back == *envelope);
}

void check_workspace_terminal_line(std::string_view line) {
  auto envelope = gui_bridge::parse_gui_workspace_terminal_envelope(line);
  if (!envelope) return;
  auto again =
      gui_bridge::encode_gui_workspace_terminal_envelope(envelope->token, envelope->message);
  require(again.has_value());
  auto back = gui_bridge::parse_gui_workspace_terminal_envelope(*again);
  require(back.has_value() && *back == *envelope);
}

void check_config(std::string_view text) {
  put_file(text);
  auto config = stores::load_config(scratch_file());
  if (!config) return;
  require(stores::write_config(*config, scratch_file()).has_value());
  auto back = stores::load_config(scratch_file());
  require(back.has_value() && *back == *config);
}

void check_recent(std::string_view text) {
  put_file(text);
  auto records = stores::load_recent_records(scratch_file());
  if (!records) return;
  require(stores::save_recent_records(*records, scratch_file()).has_value());
  auto back = stores::load_recent_records(scratch_file());
  require(back.has_value() && *back == *records);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the reader, the rest is its input.
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0: (void)base::json::parse_document(text); break;  // any answer will do
    case 1: check_relay_state_line(text); break;
    case 2: check_workspace_terminal_line(text); break;
    case 3: check_config(text); break;
    default: check_recent(text); break;
  }
  return 0;
}
