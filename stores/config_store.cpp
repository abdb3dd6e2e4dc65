/*
 * Locates, loads and replaces the launcher's JSON configuration. Loading turns a missing file into
 * defaults, while an oversized or malformed one becomes an error that names the path. Saving
 * encodes the whole Config in memory before the file is replaced, so an encoding error leaves the
 * old contents alone. The variant that keeps unreadable files does a trial load first and, if that
 * fails, must finish a copy before the normal save may run.
 */
#include "stores/config_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "stores/store_files.hpp"
#include "platform/files.hpp"

namespace quillmox::stores {
namespace json = base::json;

namespace {

using StoreTable = ConfigTable<kStoreConfigNames>;

base::Result<std::string> encode_config(const Config& config) {
  QM_TRY_ASSIGN(std::string text,
                json::table_text(StoreTable::kTable, config, json::Style::kPretty));
  text.push_back('\n');
  return text;
}

// "20261218T031500Z".
std::string utc_stamp(std::chrono::system_clock::time_point now) {
  // Whole seconds only, so two copies within one second get the same stamp; `keep_copy_beside`
  // tells them apart by a suffix.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

// A new file beside `path` holding its bytes with its permission bits; an earlier copy of the
// same second keeps its name.
base::Result<std::filesystem::path> keep_copy_beside(const std::filesystem::path& path,
                                                     std::chrono::system_clock::time_point now) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return base::fail_errno(errno);
  QM_TRY_ASSIGN(std::optional<std::string> bytes, platform::read_whole_file(path.native()));
  // The file can disappear between `stat` and the read, which then succeeds without contents.
  if (!bytes) return base::fail_errno(ENOENT);
  const std::string base_name = path.native() + ".unreadable-" + utc_stamp(now);
  // The first try uses the plain name, the next ones append "-2", "-3" and so on until a name is
  // free.
  for (int attempt = 1;; ++attempt) {
    const std::string name = attempt == 1 ? base_name : base_name + "-" + std::to_string(attempt);
    // `O_EXCL` makes the open fail if the name exists, so an earlier copy is never overwritten.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                          status.st_mode & 07777);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return base::fail_errno(errno);
    // The umask does not apply: the copy has the very mode of the file.
    int failure = ::fchmod(fd, status.st_mode & 07777) == 0 ? 0 : errno;
    std::string_view rest = *bytes;
    // `write` may accept only part of the data, so the loop drops what was written and goes on
    // with the rest.
    while (failure == 0 && !rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failure = errno;
      else rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Flushed to disk before success is reported, because the caller replaces the original next.
    if (failure == 0 && ::fsync(fd) != 0) failure = errno;
    // Closes on failure too, but keeps the first error as the one reported.
    if (::close(fd) != 0 && failure == 0) failure = errno;
    if (failure != 0) {
      ::unlink(name.c_str());
      return base::fail_errno(failure);
    }
    return std::filesystem::path(name);
  }
}

}  // namespace

// Appends `leaf` as plain text. The `/` operator of `std::filesystem::path` would instead drop
// `base` when `leaf` is absolute.
std::filesystem::path join_path(const std::filesystem::path& base, std::string_view leaf) {
  std::string text = base.native();
  if (!text.empty() && text.back() != '/' && text.back() != '\\') text.push_back('/');
  text.append(leaf);
  return text;
}

// The first variable found decides and the rest are not consulted. With only HOME=/home/u set, the
// result is /home/u/.config/quillmox.
base::Result<std::filesystem::path> config_dir(const base::EnvLookup& env) {
  std::optional<std::filesystem::path> root;
  if (auto xdg = env("XDG_CONFIG_HOME")) {
    root = *xdg;
  } else if (auto appdata = env("APPDATA")) {
    root = *appdata;
  } else if (auto profile = env("USERPROFILE")) {
    root = join_path(join_path(*profile, "AppData"), "Roaming");
  } else if (auto home = env("HOME")) {
    root = join_path(*home, ".config");
  } else {
    return base::fail("APPDATA, USERPROFILE, and HOME are not set");
  }
  return join_path(*root, "quillmox");
}

base::Result<std::filesystem::path> config_file_path(const base::EnvLookup& env) {
  QM_TRY_ASSIGN(auto dir, config_dir(env));
  return join_path(dir, "config.json");
}

base::Result<Config> load_config(const std::filesystem::path& path) {
  auto bytes = platform::read_whole_file(path.native(), kMaxConfigBytes);
  if (!bytes && bytes.error().os_code() == EFBIG) {
    std::error_code unknown;
    // The size is looked up only for the message. The `error_code` overload does not throw, and if
    // the lookup fails the text says "more" instead of a number.
    const std::uintmax_t size = std::filesystem::file_size(path, unknown);
    const std::string holds = unknown ? "more" : std::to_string(size);
    return base::fail(
        "failed to read " + path.native(),
        base::Error("the file holds " + holds + " bytes, above the limit of " +
                    std::to_string(kMaxConfigBytes) + ", far more than a configuration holds"));
  }
  if (!bytes) return base::fail("failed to read " + path.native(), std::move(bytes).error());
  // The read succeeded but found no file, which is distinct from the read error handled above.
  if (!*bytes) return Config{};
  auto config = json::read_table_text(**bytes, StoreTable::kTable);
  if (!config) return base::fail("failed to parse " + path.native(), std::move(config).error());
  return config;
}

base::Result<std::optional<std::filesystem::path>> write_config_keeping_unreadable(
    const Config& config, const std::filesystem::path& path,
    std::chrono::system_clock::time_point now) {
  std::optional<std::filesystem::path> kept;
  // A missing file loads as defaults, so a first save makes no copy.
  if (!load_config(path)) {
    auto copy = keep_copy_beside(path, now);
    if (!copy) return base::fail("failed to keep the unreadable " + path.native(), copy.error());
    kept = std::move(*copy);
  }
  QM_TRY(write_config(config, path));
  return kept;
}

base::Status write_config(const Config& config, const std::filesystem::path& path) {
  QM_TRY(create_parent_directory(path));
  auto text = encode_config(config);
  if (!text) return base::fail("failed to encode quillmox config", std::move(text).error());
  return replace_store_file(path, *text);
}

}  // namespace quillmox::stores
