#pragma once
// The configuration directory and config.json, the launcher configuration shared by both modes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/env.hpp"
#include "base/json/record.hpp"
#include "base/result.hpp"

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
inline constexpr ConfigRecordNames kStoreConfigNames{
    {"struct Config", "struct Config with 5 elements", 0},
    {"struct CustomTool", "struct CustomTool with 4 elements", 3}};

// The configuration from an object or an array of its fields; unknown keys are dropped, nothing
// is trimmed or checked, null stands for an absent optional text only.
base::json::Read<Config> read_config_record(const base::json::Value& v,
                                            const base::json::Context& ctx,
                                            const ConfigRecordNames& names);

// Far above any real configuration: a larger file is refused unread, so no command waits on it.
inline constexpr std::uint64_t kMaxConfigBytes = 4 * 1024 * 1024;

// A missing file gives the defaults; one above `kMaxConfigBytes` fails to read.
base::Result<Config> load_config(const std::filesystem::path& path);
// Creates the parent directory, then replaces the file whole.
base::Status write_config(const Config& config, const std::filesystem::path& path);

}  // namespace quillmox::stores
