#pragma once
// Which tools of the tool list are installed and which version each reports: a detection that
// searches the PATH and asks every tool found for "--version" under a time limit, and the cache
// of its outcome in tool_status.json beside config.json.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"
#include "base/result.hpp"
#include "desktop/commands/command_context.hpp"

namespace quillmox::desktop::commands {

struct DetectedTool {
  std::string name;
  std::string label;
  std::string kind;  // "builtin" or "custom"
  std::string program;
  bool installed = false;
  std::optional<std::string> version;
  friend bool operator==(const DetectedTool&, const DetectedTool&) = default;
};

// The built-in rows (programs by the built-in targets, the shell's being the default shell),
// then the custom tools; nothing de-duplicated, none installed yet.
base::Result<std::vector<DetectedTool>> list_tool_entries(const base::EnvLookup& env);

// [{"name","label","kind","program","installed","version"}], compact.
std::string serialize_detected_tools(const std::vector<DetectedTool>& tools);

// The program on this system: a text with "/" as written, else the first "dir/name" of PATH (an
// empty entry is the current directory); found when it is a regular file after links that we may
// execute.
std::optional<std::string> find_in_path(std::string_view program, const base::EnvLookup& env);

struct ProbeLimits {
  std::chrono::milliseconds deadline{3000};
  std::chrono::milliseconds poll{40};
  std::size_t stream_cap = 1 << 20;
};
// The first non-blank line of the chosen stream, trimmed, at most 80 scalar values: standard
// output when it holds anything but ASCII white space, else standard error.
std::optional<std::string> version_from_output(std::string_view output, std::string_view errors);
// Runs the found program with "--version", no shell, input from the null device, in a process
// group of its own that is killed at the deadline; the exit status is not looked at.
std::optional<std::string> probe_tool_version(std::string_view program, const base::EnvLookup& env,
                                              const ProbeLimits& limits = {});

// tool_status.json: two-space pretty form, no final line feed.
struct ToolDetectionEntry {
  std::string name;
  bool installed = false;
  std::optional<std::string> version;
};
struct ToolStatusCache {
  std::optional<std::uint64_t> detected_at;
  std::vector<ToolDetectionEntry> tools;
};
std::string encode_tool_status(const ToolStatusCache& cache);
// Strict: any fault is none.
std::optional<ToolStatusCache> decode_tool_status(std::string_view text);
base::Result<std::filesystem::path> tool_status_path(const base::EnvLookup& env);
// Replaces the cache file whole through the state-file writer (its mode kept, 0644 when new); a
// failure is one line on the process's standard error.
void save_tool_status(const ProcessFacts& process, const ToolStatusCache& cache);

// Searches, probes side by side, saves the cache (a failed save is one line on standard error)
// and gives the list.
base::Result<std::vector<DetectedTool>> detect_tools_blocking(const ProcessFacts& process,
                                                              const ProbeLimits& limits = {});
// The tool list filled from the cache; runs, searches and writes nothing.
base::Result<std::vector<DetectedTool>> cached_tools(const ProcessFacts& process);

AsyncCommandResult detect_tools(CommandContext& ctx);
CommandResult cached_tool_status(CommandContext& ctx);

}  // namespace quillmox::desktop::commands
