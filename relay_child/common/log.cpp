/*
 * Writes time-stamped lines to a project's log file and limits that file and its rotated copies by
 * size, number and age. A line is masked, escaped and built before the state lock is taken; under
 * the lock it may first trigger a rotation, then goes out in one write. Rotation renames the live
 * file and hands it to a detached thread that gzips it and prunes the directory, while the caller
 * opens a file at the old path again. Lines logged before init has succeeded are dropped.
 */
#include "relay_child/common/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

#include "base/url_credentials.hpp"
#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "platform/files.hpp"

namespace quillmox::relay_child {
namespace {

namespace fs = std::filesystem;

// O_NOFOLLOW refuses a link in the last path component at the open itself, so a link put there
// after an earlier check is not followed either.
constexpr int kOpenFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW;

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const base::EnvLookup& env, const std::string& name) {
  auto value = env(name);
  if (!value || base::check_utf8(*value)) return std::nullopt;
  return value;
}

// A clock set before 1970 counts as 0, so rotated names and line stamps never carry a minus sign.
std::int64_t now_seconds(const LogEnvironment& environment) {
  return std::max<std::int64_t>(environment.unix_seconds(), 0);
}

int open_log(const fs::path& path) {
  const int fd = ::open(path.c_str(), kOpenFlags, 0600);
  if (fd < 0) return -1;
  struct stat info {};
  // A mode that cannot be narrowed leaves the log as it was; logging goes on.
  if (::fstat(fd, &info) == 0 && (info.st_mode & 0777) != 0600) (void)::fchmod(fd, 0600);
  return fd;
}

std::uint64_t size_of_fd(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

// symlink_status looks at the entry itself, so a dangling link also counts as taken.
bool name_taken(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

fs::path gzip_twin(const fs::path& rotated) {
  fs::path twin = rotated;
  twin += ".gz";
  return twin;
}

// A short write moves on by the bytes taken and tries the rest. A result of 0 counts as failure,
// otherwise the loop could spin without progress.
bool write_all(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const auto n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// RFC 1952 at level 6; zlib's gzip header carries no name, comment or time stamp.
bool gzip_copy(int source, int target) {
  z_stream stream{};
  // Adding 16 to the window bits, here the maximum of 15, makes zlib write a gzip wrapper instead
  // of its own.
  if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  unsigned char in[8192];
  unsigned char out[16384];
  bool ok = true;
  for (bool end = false; ok && !end;) {
    const auto n = ::read(source, in, sizeof in);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    // A read of 0 bytes still runs one more pass, with Z_FINISH and no input, because that pass
    // flushes the pending data and writes the gzip trailer. An empty source therefore still gives
    // a valid gzip file.
    end = n == 0;
    stream.next_in = in;
    stream.avail_in = static_cast<uInt>(n);
    do {
      stream.next_out = out;
      stream.avail_out = sizeof out;
      const int result = deflate(&stream, end ? Z_FINISH : Z_NO_FLUSH);
      // Only a stream error ends the copy. When the previous pass filled the output exactly, the
      // next may have nothing to add and reports Z_BUF_ERROR, which is harmless: zero bytes are
      // written and the loop ends.
      if (result == Z_STREAM_ERROR) {
        ok = false;
        break;
      }
      ok = write_all(target, out, sizeof out - stream.avail_out);
    } while (ok && stream.avail_out == 0);
  }
  deflateEnd(&stream);
  return ok;
}

// The dash after "cli" keeps the live cli.log out, so pruning cannot delete it;
// "cli-1700000000-2.log.gz" matches.
bool is_rotated_name(const std::string& name) {
  if (base::check_utf8(name) || !name.starts_with("cli-")) return false;
  return name.ends_with(".log") || name.ends_with(".log.gz");
}

}  // namespace

void CompressionTracker::finished() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++finished_;
  changed_.notify_all();
}

bool CompressionTracker::wait_for(std::size_t count, std::chrono::milliseconds deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition is checked before the first wait, so threads that finished earlier count at
  // once. The count is a running total that is never reset.
  return changed_.wait_for(lock, deadline, [&] { return finished_ >= count; });
}

bool debug_logging_enabled(const base::EnvLookup& env) {
  return env_switch_on(env, "QUILLMOX_DEBUG");
}

bool env_switch_on(const base::EnvLookup& env, const std::string& name) {
  auto value = env_text(env, name);
  if (!value) return false;
  std::string word(base::trim_white_space(*value));
  // Only ASCII letters change, whatever the locale: " TRUE " is on, while "2", an empty value or
  // an unset variable is off.
  for (char& c : word) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return word == "1" || word == "on" || word == "yes" || word == "true";
}

std::optional<std::uint64_t> env_u64(const base::EnvLookup& env, const std::string& name) {
  auto value = env_text(env, name);
  if (!value) return std::nullopt;
  std::string_view digits = base::trim_white_space(*value);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t result = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, so the result cannot wrap. With 1844674407370955161 read so far,
    // a next digit 5 gives exactly 2^64 - 1 and passes, while 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (result > (UINT64_MAX - digit) / 10) return std::nullopt;
    result = result * 10 + digit;
  }
  return result;
}

std::string escape_log_message(std::string_view message) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(message.size());
  const auto escape = [&](unsigned code) {
    out += "\\u{";
    out += kHex[code >> 4];
    out += kHex[code & 15];
    out += '}';
  };
  for (std::size_t i = 0; i < message.size(); ++i) {
    const auto c = static_cast<unsigned char>(message[i]);
    // At the last byte the next one reads as 0, which is outside the C1 range, so a lone trailing
    // 0xC2 is copied as it is.
    const auto next = i + 1 < message.size() ? static_cast<unsigned char>(message[i + 1]) : 0;
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
      escape(c);
    } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {  // a C1 control in UTF-8
      escape(next);
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void rotate_cli_log(const fs::path& log_path, const LogEnvironment& environment,
                    const std::shared_ptr<CompressionTracker>& tracker) {
  const fs::path dir = log_path.parent_path();
  if (dir.empty()) return;
  const std::string seconds = std::to_string(now_seconds(environment));
  std::optional<fs::path> target;
  for (int n = 0; n < 100 && !target; ++n) {
    const fs::path candidate = dir / (n == 0 ? "cli-" + seconds + ".log"
                                             : "cli-" + seconds + "-" + std::to_string(n) + ".log");
    // The compressed name must be free too, since a finished compression leaves only the ".gz" and
    // a later rotation in the same second would otherwise end up replacing it.
    if (!name_taken(candidate) && !name_taken(gzip_twin(candidate))) target = candidate;
  }
  if (!target) return;  // every name of this second is taken: keep writing to the current file
  if (::rename(log_path.c_str(), target->c_str()) != 0) return;
  try {
    // The thread is detached and may outlive the caller, so it holds copies of the paths and the
    // environment and shares ownership of the tracker.
    std::thread([rotated = *target, dir, environment, tracker] {
      try {
        compress_rotated_logs(rotated, dir, environment);
      } catch (...) {
        // A failed compression leaves the rotated file as it is.
      }
      if (tracker) tracker->finished();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the rotated file stays uncompressed and is pruned later.
  }
}

void compress_rotated_logs(const fs::path& rotated, const fs::path& dir,
                           const LogEnvironment& environment) {
  // When the rotated file cannot be opened only the compression is skipped; pruning below still
  // runs.
  const int source = ::open(rotated.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (source >= 0) {
    // The copy gets its name only once it is whole, and the rotated file goes only after that: a
    // kill meanwhile leaves the rotated file as it was.
    auto directory = platform::Directory::open(dir.string());
    const auto compress = [source](int target) { return gzip_copy(source, target) ? 0 : EIO; };
    if (directory && platform::replace_file_in_with(
                         *directory, gzip_twin(rotated).filename().string(), compress, 0600)) {
      ::unlink(rotated.c_str());
    }
    ::close(source);
  }
  prune_rotated_logs(dir, environment);
}

void prune_rotated_logs(const fs::path& dir, const LogEnvironment& environment) {
  const std::uint64_t days =
      env_u64(environment.env, "QUILLMOX_LOG_RETAIN_DAYS").value_or(kDefaultLogRetainDays);
  // Seven days give 604800 seconds. A number of days too large to convert becomes the maximum, so
  // no file is too old and only the count limit applies.
  const std::uint64_t age_limit = days > UINT64_MAX / 86400 ? UINT64_MAX : days * 86400;
  if (auto directory = platform::Directory::open(dir.string())) {
    platform::remove_stale_temporaries(
        *directory, [](std::string_view target) { return is_rotated_name(std::string(target)); });
  }
  struct Entry {
    fs::path path;
    std::int64_t mtime;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const auto& entry : it) {
    if (!is_rotated_name(entry.path().filename().string())) continue;
    struct stat info {};
    // A file that vanished since it was listed, for example pruned by another process, is skipped.
    if (::lstat(entry.path().c_str(), &info) != 0) continue;
    // A compressed copy gets its name only when whole: the rotated file it was made from is
    // left over from a compression stopped just before it removed it.
    if (entry.path().extension() == ".log" && name_taken(gzip_twin(entry.path()))) {
      ::unlink(entry.path().c_str());
      continue;
    }
    entries.push_back({entry.path(), static_cast<std::int64_t>(info.st_mtime)});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.mtime > b.mtime; });
  const std::int64_t now = now_seconds(environment);
  // Entries are sorted newest first, so positions 0 to 9 are the ten kept by count. With the
  // default limit a file exactly 604800 seconds old stays and one a second older goes; a
  // modification time in the future counts as age 0.
  for (std::size_t position = 0; position < entries.size(); ++position) {
    const std::int64_t age = std::max<std::int64_t>(now - entries[position].mtime, 0);
    if (position >= kLogKeepFiles || static_cast<std::uint64_t>(age) > age_limit) {
      ::unlink(entries[position].path.c_str());
    }
  }
}

namespace {

// Read again at each use. An unset or malformed value gives the default, while 0 is accepted and
// makes every size reach the limit.
std::uint64_t log_limit(const LogEnvironment& environment) {
  return env_u64(environment.env, "QUILLMOX_LOG_MAX_BYTES").value_or(kDefaultLogMaxBytes);
}

// The log's directory made when missing and opened without following a link (a cloned project
// may ship `.quillmox` or `cli.log` as one), a log already above the limit rotated, then the log
// opened.
base::Result<int> open_cli_log(const fs::path& path, const LogEnvironment& environment,
                               const std::shared_ptr<CompressionTracker>& tracker) {
  QM_TRY_ASSIGN(const platform::Directory dir, platform::open_directory_of(path.string()));
  struct stat info {};
  // The name is looked up in the directory already opened, not through the path again. It has to
  // match the last component of the path that init builds.
  const bool exists = ::fstatat(dir.fd(), "cli.log", &info, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && S_ISLNK(info.st_mode))
    return base::fail(path.string() + " is a symbolic link, which is not followed");
  const std::uint64_t size = exists ? static_cast<std::uint64_t>(info.st_size) : 0;
  if (size >= log_limit(environment)) rotate_cli_log(path, environment, tracker);
  const int fd = open_log(path);
  // open_log returns straight after a failed open, so errno still holds that failure.
  if (fd < 0) return base::fail_errno(errno);
  return fd;
}

}  // namespace

SessionLog::SessionLog(LogEnvironment environment) : environment_(std::move(environment)) {}

SessionLog::~SessionLog() {
  // The descriptor is -1 until init succeeds, so a log that was never opened closes nothing.
  if (auto state = state_.lock(); state && (*state)->fd >= 0) ::close((*state)->fd);
}

std::uint64_t SessionLog::limit() const { return log_limit(environment_); }

// Holds the state lock through the whole opening, so two callers at once cannot both open the
// file. The byte count starts at the file's present size, so what earlier runs wrote counts toward
// the limit. After a failure the state stays closed and a later call may try again.
std::optional<fs::path> SessionLog::init(const fs::path& project_dir) {
  auto state = state_.lock();
  if (!state || (*state)->open) return std::nullopt;
  const fs::path path = project_dir / ".quillmox" / "cli.log";
  auto opened = open_cli_log(path, environment_, tracker_);
  if (!opened) {
    // Said once: a session without its log should not look like one with it.
    const std::string notice = "quillmox: logging is off: " + opened.error().full_text() + "\n";
    // A closed stderr leaves no one to tell.
    (void)!::write(STDERR_FILENO, notice.data(), notice.size());
    return std::nullopt;
  }
  **state = LogState{true, path, *opened, size_of_fd(*opened)};
  return path;
}

void SessionLog::log_message(std::string_view level, std::string_view message) {
  if (level == "DEBUG" && !debug_logging_enabled(environment_.env)) return;
  write_line(level, message);
}

void SessionLog::log_static_message(std::string_view level, std::string_view message) {
  write_line(level, message);
}

void SessionLog::write_line(std::string_view level, std::string_view message) {
  const std::string seconds = std::to_string(now_seconds(environment_));
  std::string line;
  // The fixed parts take 15 bytes, so 16 covers them; escapes can make the line longer, which only
  // costs a reallocation.
  line.reserve(seconds.size() + level.size() + message.size() + 16);
  line += '[';
  line += seconds;
  line += "] ";
  line += level;
  line += " quillmox: ";
  line += escape_log_message(base::mask_url_passwords(message));
  line += '\n';
  auto state = state_.lock();
  if (!state || !(*state)->open) return;
  LogState& s = **state;
  // The limit is checked before the line is added, so a file can pass it by one line: at 5242879
  // of 5242880 bytes a 100-byte line still goes in, and the next one rotates.
  if (s.written >= limit()) {
    rotate_cli_log(s.path, environment_, tracker_);
    const int fd = open_log(s.path);
    // The old descriptor is closed only once the new one is open. If opening fails, lines keep
    // going to the old file, and as the count stays at the limit the next line tries again.
    if (fd >= 0) {
      ::close(s.fd);
      s.fd = fd;
      s.written = 0;
    }
  }
  // One write per line: O_APPEND keeps lines of several processes whole.
  (void)::write(s.fd, line.data(), line.size());
  s.written += line.size();
}

SessionLog& process_log() {
  // Never destroyed: threads may log while the process exits.
  static SessionLog* log = new SessionLog();
  return *log;
}

std::optional<fs::path> init_cli_log(const fs::path& project_dir) {
  return process_log().init(project_dir);
}
void log_message(std::string_view level, std::string_view message) {
  process_log().log_message(level, message);
}
void log_static_message(std::string_view level, std::string_view message) {
  process_log().log_static_message(level, message);
}

}  // namespace quillmox::relay_child
