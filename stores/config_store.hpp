#pragma once
// The configuration directory and config.json, the launcher configuration shared by both modes.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/env.hpp"
#include "base/json/table.hpp"
#include "base/result.hpp"
#include "stores/store_files.hpp"

namespace quillmox::stores {

struct CustomTool {
  std::string name;  // becomes a session kind; not checked here
  std::optional<std::string> label;
  std::string cmd;
  std::vector<std::string> args;
  friend bool operator==(const CustomTool&, const CustomTool&) = default;
};

struct Config {
  std::optional<std::string> default_relay;
  std::optional<std::string> default_tool;
  std::vector<std::filesystem::path> favorites;
  std::vector<CustomTool> tools;
  bool return_to_launcher = true;
  friend bool operator==(const Config&, const Config&) = default;
};

// Joins like the platform's path rule: a separator is added unless `base` is empty or already
// ends in "\" or "/". Nothing is normalised.
std::filesystem::path join_path(const std::filesystem::path& base, std::string_view leaf);

// XDG_CONFIG_HOME, else APPDATA, else USERPROFILE/AppData/Roaming, else HOME/.config, then
// "quillmox". A variable set to the empty text counts as set.
base::Result<std::filesystem::path> config_dir(const base::EnvLookup& env = base::process_env);
base::Result<std::filesystem::path> config_file_path(
    const base::EnvLookup& env = base::process_env);

// How type and length errors name the two records: the store's own names, or the page's.
struct ConfigRecordNames {
  base::json::RecordShape config;
  base::json::RecordShape tool;
};
inline constexpr ConfigRecordNames kStoreConfigNames{{"struct Config", 0},
                                                     {"struct CustomTool", 3}};

// The fields of config.json, with the record names `Names` gives type and length errors; the page
// reads and writes the same fields under its own names. Read from an object or an array of the
// fields; unknown keys are dropped, nothing is trimmed or checked, null stands for an absent
// optional text only. The file leaves out what is absent or empty (the page's form writes it).
template <const ConfigRecordNames& Names>
struct ConfigTable {
  using enum base::json::Presence;
  static constexpr base::json::Field<CustomTool> kToolFields[] = {
      base::json::field<&CustomTool::name>("name"),
      base::json::field<&CustomTool::label>("label", kOmittedWhenEmpty),
      base::json::field<&CustomTool::cmd>("cmd"),
      base::json::field<&CustomTool::args>("args", kOmittedWhenEmpty),
  };
  static constexpr base::json::Table<CustomTool> kTool{Names.tool, kToolFields};

  using Paths = base::json::ListOf<base::json::PathText<path_not_utf8>>;
  using Tools = base::json::ListOf<base::json::RecordOf<kTool>>;
  static constexpr base::json::Field<Config> kFields[] = {
      base::json::field<&Config::default_relay>("default_relay", kOmittedWhenEmpty),
      base::json::field<&Config::default_tool>("default_tool", kOmittedWhenEmpty),
      base::json::field<&Config::favorites, Paths>("favorites", kOmittedWhenEmpty),
      base::json::field<&Config::tools, Tools>("tools", kOmittedWhenEmpty),
      base::json::field<&Config::return_to_launcher>("return_to_launcher", kMayBeAbsent),
  };
  static constexpr base::json::Table<Config> kTable{Names.config, kFields};
};

// Far above any real configuration: a larger file is refused unread, so no command waits on it.
inline constexpr std::uint64_t kMaxConfigBytes = 4 * 1024 * 1024;

// A missing file gives the defaults; one above `kMaxConfigBytes` fails to read.
base::Result<Config> load_config(const std::filesystem::path& path);
// Creates the parent directory, then replaces the file whole.
base::Status write_config(const Config& config, const std::filesystem::path& path);

// `write_config`, except that a file there which does not load (a hand-edit gone wrong, one too
// large) is never replaced unseen: its bytes are first kept beside it as
// "config.json.unreadable-{UTC time}" with its mode, and that path is the answer ("failed to keep
// the unreadable {}" when they cannot be, and nothing is written). None when the file loaded.
base::Result<std::optional<std::filesystem::path>> write_config_keeping_unreadable(
    const Config& config, const std::filesystem::path& path,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace quillmox::stores
