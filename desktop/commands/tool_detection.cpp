/*
 * Builds the tool list from the built-in rows and the configured custom tools, then fills in
 * whether each is installed and which version it reports. Detection looks programs up on PATH,
 * runs the found ones, apart from the shell, side by side with --version, and stores the outcome
 * as JSON next to the configuration file. The cached path builds the same list but takes its
 * answers from that JSON. A tool's name is the key joining the two, since label, kind and program
 * are worked out again on every call.
 */
#include "desktop/commands/tool_detection.hpp"

#include <algorithm>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "base/json/table.hpp"
#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "cli/command_line/target_command.hpp"
#include "desktop/sessions/builtin_tools.hpp"
#include "platform/child_command.hpp"
#include "platform/files.hpp"
#include "platform/piped_child.hpp"
#include "platform/runtime_tasks.hpp"
#include "platform/threads.hpp"
#include "stores/config_store.hpp"

namespace quillmox::desktop::commands {
namespace json = base::json;
namespace fs = std::filesystem;

namespace {

using json::Context;
using json::Read;
using json::Value;

constexpr std::string_view kShell = "shell";
constexpr std::size_t kVersionScalars = 80;

std::string builtin_program(std::string_view name, const base::EnvLookup& env) {
  auto target = cli::builtin_tool_target(name, std::nullopt, std::nullopt, env);
  return target ? target->program : std::string(name);
}

// stat follows links, so a link to an executable counts. The regular-file test is needed because
// directories usually carry execute permission too. AT_EACCESS checks against the effective user
// and group, the ones exec goes by, where the plain call would use the real ones.
bool is_runnable_file(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

bool is_ascii_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The first `n` scalar values of valid UTF-8.
std::string first_scalars(std::string_view text, std::size_t n) {
  // decode_utf8_at moves pos past one whole scalar value, so the cut does not fall inside a
  // multi-byte sequence. With n = 2, "é1x" stops at pos 3: two bytes for é, one for the digit.
  std::size_t pos = 0;
  for (std::size_t count = 0; count < n && pos < text.size(); ++count) {
    base::decode_utf8_at(text, pos);
  }
  return std::string(text.substr(0, pos));
}

// A name from a hand-edited config.json, shown with replacements where it is not UTF-8.
struct ShownText {
  static Read<std::string> read(const Value& v, const Context& c) {
    return json::read_string(v, c);
  }
  static base::Status write(json::Writer& w, const std::string& text, const json::WriteForm&) {
    w.string(base::utf8_lossy(text));
    return {};
  }
};

using E = ToolDetectionEntry;
constexpr json::Field<E> kEntryFields[] = {
    json::field<&E::name, ShownText>("name"),
    json::field<&E::installed>("installed"),
    json::field<&E::version>("version"),
};
constexpr json::Table<E> kEntryTable{"struct ToolDetectionEntry", kEntryFields, 2};

// The cache file holds objects only: it is ours, and an array in its place is damage.
struct CacheEntry {
  static Read<E> read(const Value& v, const Context& c) {
    if (v.type() != json::Type::kObject) return c.invalid_type(v, kEntryTable.shape.expecting);
    return json::read_table(v, c, kEntryTable);
  }
  static base::Status write(json::Writer& w, const E& entry, const json::WriteForm& form) {
    return json::write_table(w, kEntryTable, entry, form);
  }
};

constexpr json::Field<ToolStatusCache> kCacheFields[] = {
    json::field<&ToolStatusCache::detected_at>("detected_at"),
    json::field<&ToolStatusCache::tools, json::ListOf<CacheEntry>>("tools"),
};
constexpr json::Table<ToolStatusCache> kCacheTable{"struct ToolStatusCache", kCacheFields};

using D = DetectedTool;
constexpr json::Field<D> kDetectedFields[] = {
    json::field<&D::name>("name"),           json::field<&D::label>("label"),
    json::field<&D::kind>("kind"),           json::field<&D::program>("program"),
    json::field<&D::installed>("installed"), json::field<&D::version>("version"),
};
constexpr json::Table<D> kDetectedTable{"struct DetectedTool", kDetectedFields};

ToolStatusCache cache_of(const std::vector<DetectedTool>& tools, std::uint64_t now) {
  ToolStatusCache cache{.detected_at = now, .tools = {}};
  for (const DetectedTool& tool : tools)
    cache.tools.push_back({tool.name, tool.installed, tool.version});
  return cache;
}

// Fails only when a probe thread cannot be started, after the ones started have been joined.
base::Status probe_found_tools(std::vector<DetectedTool>& tools, const base::EnvLookup& env,
                               const ProbeLimits& limits) {
  // index ties a result back to its row, because skipped tools make positions in probes and tools
  // differ. The version slot is shared with the thread that fills it; this side reads it only
  // after join, so it needs no lock.
  struct Probe {
    std::size_t index;
    platform::ResultThread thread;
    std::shared_ptr<std::optional<std::string>> version;
  };
  std::vector<Probe> probes;
  base::Status started;
  for (std::size_t i = 0; i < tools.size() && started; ++i) {
    if (!tools[i].installed || tools[i].name == kShell) continue;
    auto version = std::make_shared<std::optional<std::string>>();
    auto thread = platform::ResultThread::start(
        [version, program = tools[i].program, env, limits]() -> base::Status {
          *version = probe_tool_version(program, env, limits);
          return {};
        });
    if (!thread) {
      started = base::fail("failed to start a tool probe", std::move(thread).error());
      break;
    }
    probes.push_back({i, std::move(*thread), std::move(version)});
  }
  // The probes run at the same time, so joining them in turn waits about as long as the slowest,
  // not the sum. A panicked thread leaves its tool installed with no version.
  for (Probe& probe : probes) {
    if (probe.thread.join().panicked()) continue;
    tools[probe.index].version = std::move(*probe.version);
  }
  return started;
}

}  // namespace

base::Result<std::vector<DetectedTool>> list_tool_entries(const base::EnvLookup& env) {
  QM_TRY_ASSIGN(const stores::Config config, sessions::load_launcher_config(env));
  std::vector<DetectedTool> tools;
  for (const sessions::BuiltinTool& row : sessions::kBuiltinTools) {
    tools.push_back({std::string(row.name), std::string(row.label), "builtin",
                     builtin_program(row.name, env), false, std::nullopt});
  }
  for (const stores::CustomTool& tool : config.tools) {
    tools.push_back(
        {tool.name, tool.label.value_or(tool.name), "custom", tool.cmd, false, std::nullopt});
  }
  return tools;
}

std::string serialize_detected_tools(const std::vector<DetectedTool>& tools) {
  auto text = json::codec_text<json::ListOf<json::RecordOf<kDetectedTable>>>(tools);
  // Texts that are not UTF-8 (a hand-edited config.json) are shown with replacements.
  if (text) return std::move(*text);
  // The replacements go into a copy, so the caller's list keeps the bytes that name the real
  // program. kind is a fixed ASCII word and probed versions already went through utf8_lossy, so
  // neither is touched.
  std::vector<DetectedTool> shown = tools;
  for (DetectedTool& tool : shown) {
    for (std::string* s : {&tool.name, &tool.label, &tool.program}) *s = base::utf8_lossy(*s);
  }
  return serialize_detected_tools(shown);
}

std::optional<std::string> find_in_path(std::string_view program, const base::EnvLookup& env) {
  const std::string trimmed(base::trim_white_space(program));
  if (trimmed.empty()) return std::nullopt;
  if (trimmed.find('/') != std::string::npos) {
    if (is_runnable_file(trimmed)) return trimmed;
    return std::nullopt;
  }
  const auto path = env("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  // A set but empty PATH still gives one empty entry, unlike an unset one. For "claude" on
  // "/a::/b" the loop tries "/a/claude", "claude" and "/b/claude" in that order. When no colon is
  // left, substr takes the whole rest, and the npos test ends the loop after that last entry has
  // been tried.
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    const std::string candidate = dir.empty() ? trimmed : std::string(dir) + "/" + trimmed;
    if (is_runnable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::optional<std::string> version_from_output(std::string_view output, std::string_view errors) {
  const bool output_has_text =
      std::ranges::any_of(output, [](char c) { return !is_ascii_blank(c); });
  // The stream is picked once, before trimming: output holding just a no-break space counts as
  // text, trims to nothing and gives no version, without a second look at errors. Replacing bad
  // bytes here gives first_scalars the valid UTF-8 it relies on.
  const std::string text = base::utf8_lossy(output_has_text ? output : errors);
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    // Trimming also takes the carriage return of a CRLF ending: "\n  tool 1.2.3\r\nmore" skips the
    // empty first line and returns "tool 1.2.3".
    line = base::trim_white_space(line);
    if (!line.empty()) return first_scalars(line, kVersionScalars);
  }
  return std::nullopt;
}

std::optional<std::string> probe_tool_version(std::string_view program, const base::EnvLookup& env,
                                              const ProbeLimits& limits) {
  const std::string trimmed(base::trim_white_space(program));
  const auto found = find_in_path(trimmed, env);
  if (!found) return std::nullopt;
  // The path we found is run, under the name the tool was asked by.
  platform::ChildCommand command(*found);
  command.name_shown(trimmed).arg("--version");
  platform::CaptureOptions options;
  // Each stream gets its own cap, by default 1 << 20 = 1048576. The one deadline value serves both
  // as the timeout and as the drain time after exit.
  options.output_cap = limits.stream_cap;
  options.errors_cap = limits.stream_cap;
  options.timeout = limits.deadline;
  options.drain_after_exit = limits.deadline;
  options.new_session = true;
  auto run = platform::run_captured(command, options);
  // A child that ended in time keeps its output, even when what it left running held the pipes.
  if (!run || (run->timed_out && !run->exited_before_timeout)) return std::nullopt;
  return version_from_output(run->output, run->errors);
}

std::string encode_tool_status(const ToolStatusCache& cache) {
  return json::table_text(kCacheTable, cache, json::Style::kPretty).value_or(std::string());
}

std::optional<ToolStatusCache> decode_tool_status(std::string_view text) {
  // Encoding is checked before parsing, and the root must be an object, just as CacheEntry demands
  // of each tool. The reason for a refusal is dropped, so callers cannot tell damage from a wrong
  // shape.
  if (!base::is_valid_utf8(text)) return std::nullopt;
  auto cache = json::read_text<ToolStatusCache>(text, [](const Value& v, const Context& c) {
    if (v.type() != json::Type::kObject) return Read<ToolStatusCache>(c.invalid_type(v, "a map"));
    return json::read_table(v, c, kCacheTable);
  });
  if (!cache) return std::nullopt;
  return std::move(*cache);
}

base::Result<fs::path> tool_status_path(const base::EnvLookup& env) {
  QM_TRY_ASSIGN(const fs::path config, stores::config_file_path(env));
  return config.parent_path() / "tool_status.json";
}

void save_tool_status(const ProcessFacts& process, const ToolStatusCache& cache) {
  // The lambda is called at once so that its early returns all end in one Status. That is reported
  // below and not passed on, so a detection still succeeds when its cache cannot be written.
  auto saved = [&]() -> base::Status {
    QM_TRY_ASSIGN(const fs::path path, tool_status_path(process.env));
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    if (error) return base::fail(base::Error::from_errno(error.value()).message());
    // Whole or not at all: a torn cache would show every tool as installed.
    if (auto r = platform::replace_file_atomically(path.native(), encode_tool_status(cache), 0644,
                                                   platform::ExistingMode::kKeep);
        !r) {
      return base::fail(r.error().message());
    }
    return {};
  }();
  if (!saved) {
    process.stderr_sink("quillmox: failed to persist tool status: " + saved.error().message() +
                        "\n");
  }
}

base::Result<std::vector<DetectedTool>> detect_tools_blocking(const ProcessFacts& process,
                                                              const ProbeLimits& limits) {
  QM_TRY_ASSIGN(std::vector<DetectedTool> tools, list_tool_entries(process.env));
  for (DetectedTool& tool : tools) {
    // This must be settled for the rows before the probes start, because probe_found_tools skips
    // those not marked installed.
    tool.installed = tool.name == kShell || find_in_path(tool.program, process.env).has_value();
  }
  QM_TRY(probe_found_tools(tools, process.env, limits));
  // Reached only when no probe thread failed to start; otherwise the error returns first and the
  // earlier cache file stays as it was. The clock is read after the probes, so detected_at marks
  // the end of the detection.
  save_tool_status(process, cache_of(tools, process.unix_now()));
  return tools;
}

base::Result<std::vector<DetectedTool>> cached_tools(const ProcessFacts& process) {
  std::optional<ToolStatusCache> cache;
  // No path, no file, a failed read and undecodable text all leave cache empty, and none of them
  // is an error for the caller.
  if (auto path = tool_status_path(process.env)) {
    if (auto bytes = platform::read_whole_file(path->native()); bytes && *bytes) {
      cache = decode_tool_status(**bytes);
    }
  }
  // The map points into cache->tools, so cache must stay alive and unchanged until the loop below
  // is done. If the file lists a name twice, the later entry wins.
  std::map<std::string, const ToolDetectionEntry*, std::less<>> by_name;
  if (cache) {
    for (const ToolDetectionEntry& entry : cache->tools) by_name[entry.name] = &entry;
  }
  QM_TRY_ASSIGN(std::vector<DetectedTool> tools, list_tool_entries(process.env));
  for (DetectedTool& tool : tools) {
    const auto found = by_name.find(tool.name);
    // A tool the cache does not know is reported as installed with no version: all of them when
    // there is no cache, or a custom tool added since the last detection. Cached names no longer
    // in the list are ignored, because the list drives the loop.
    if (found == by_name.end()) {
      tool.installed = true;
      continue;
    }
    tool.installed = found->second->installed;
    tool.version = found->second->version;
  }
  return tools;
}

AsyncCommandResult detect_tools(CommandContext& ctx) {
  // A named function object: GCC 12 destroys a lambda temporary of a co_await expression twice.
  auto work = [process = ctx.state.process] { return detect_tools_blocking(process); };
  // Probes can block for seconds, so they run on a blocking thread while the coroutine is
  // suspended. work holds its own copy of the process facts and no reference to ctx.
  auto tools = co_await ctx.runtime.spawn_blocking(std::move(work));
  if (!tools) co_return tl::unexpected(std::move(tools).error());
  co_return serialize_detected_tools(*tools);
}

CommandResult cached_tool_status(CommandContext& ctx) {
  QM_TRY_ASSIGN(const auto tools, cached_tools(ctx.state.process));
  return serialize_detected_tools(tools);
}

}  // namespace quillmox::desktop::commands
