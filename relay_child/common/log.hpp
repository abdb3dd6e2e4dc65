#pragma once
// The relay child's per-project log, `.quillmox/cli.log`: one line per message
// "[{unix seconds}] {level} quillmox: {message}", rotated by size to "cli-{secs}[-{n}].log",
// compressed to ".log.gz" on a detached thread, and pruned by count (10) and age.
//
// Choices beyond the plain format: control characters in messages are escaped (CR "\r", LF "\n",
// other C0, DEL and C1 as "\u{xx}") so peer-controlled text cannot forge lines; a password in a
// URL (a relay address with "user:password@") shows as "user:***@"; the files are
// created 0600 (an older cli.log is set to 0600) and opened without following symbolic links;
// each line is one write on an O_APPEND descriptor, so processes sharing the file interleave
// whole lines; when all 100 rotated names of a second are taken, that rotation is skipped.
// Logging never fails its caller: every failure of the log itself is swallowed.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "base/poison_cell.hpp"

namespace quillmox::relay_child {

inline constexpr std::uint64_t kDefaultLogMaxBytes = 5242880;
inline constexpr std::uint64_t kDefaultLogRetainDays = 7;
inline constexpr std::size_t kLogKeepFiles = 10;

// What the log reads from outside: the environment and the clock (Unix seconds).
struct LogEnvironment {
  base::EnvLookup env = base::process_env;
  std::function<std::int64_t()> unix_seconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
};

// Counts finished compression threads so tests can wait for them.
class CompressionTracker {
 public:
  void finished();
  // True when `count` threads have finished before the deadline.
  bool wait_for(std::size_t count, std::chrono::milliseconds deadline);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t finished_ = 0;
};

// `QUILLMOX_DEBUG` is on (env_switch_on).
bool debug_logging_enabled(const base::EnvLookup& env);
// The variable trimmed and lower-cased is "1", "on", "yes" or "true".
bool env_switch_on(const base::EnvLookup& env, const std::string& name);
// Decimal digits after an optional "+", trimmed; anything else (or above 2^64 - 1) is unset.
std::optional<std::uint64_t> env_u64(const base::EnvLookup& env, const std::string& name);
// The message with control characters escaped (see the header comment).
std::string escape_log_message(std::string_view message);

// Moves the log to a free rotated name and starts its compression; nothing when none is free.
void rotate_cli_log(const std::filesystem::path& log_path, const LogEnvironment& environment,
                    const std::shared_ptr<CompressionTracker>& tracker);
// Body of the compression thread: gzip the rotated file, then prune the directory.
void compress_rotated_logs(const std::filesystem::path& rotated, const std::filesystem::path& dir,
                           const LogEnvironment& environment);
// Deletes rotated files past the 10 newest and those older than the age limit.
void prune_rotated_logs(const std::filesystem::path& dir, const LogEnvironment& environment);

class SessionLog {
 public:
  explicit SessionLog(LogEnvironment environment = {});
  ~SessionLog();
  SessionLog(const SessionLog&) = delete;
  SessionLog& operator=(const SessionLog&) = delete;

  // Opens `{project}/.quillmox/cli.log` once; the path, or nothing when already open or on failure.
  std::optional<std::filesystem::path> init(const std::filesystem::path& project_dir);
  // A "DEBUG" line only when debug logging is on.
  void log_message(std::string_view level, std::string_view message);
  // Never filtered.
  void log_static_message(std::string_view level, std::string_view message);

  const std::shared_ptr<CompressionTracker>& compressions() const { return tracker_; }
  void poison_for_test() { state_.poison_for_test(); }

 private:
  struct LogState {
    bool open = false;
    std::filesystem::path path;
    int fd = -1;
    std::uint64_t written = 0;
  };
  void write_line(std::string_view level, std::string_view message);
  std::uint64_t limit() const;

  LogEnvironment environment_;
  std::shared_ptr<CompressionTracker> tracker_ = std::make_shared<CompressionTracker>();
  base::PoisonCell<LogState> state_;
};

// How a part of the session that takes its log as a port writes a line.
using LogFunction = std::function<void(std::string_view level, std::string_view message)>;

// The process-wide log of the relay child.
SessionLog& process_log();
std::optional<std::filesystem::path> init_cli_log(const std::filesystem::path& project_dir);
void log_message(std::string_view level, std::string_view message);
void log_static_message(std::string_view level, std::string_view message);

}  // namespace quillmox::relay_child
