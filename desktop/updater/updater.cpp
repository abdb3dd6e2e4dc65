/*
 * Finds a newer release, checks who signed it and puts it in place of the target executable.
 * check_for_update asks the endpoints in order, parses each manifest and compares it with the
 * release named in the signed comment. download_and_install repeats those checks, streams the
 * artifact into a temporary file while hashing it, and renames it over the target only after the
 * signature matches the hash. The rest turns progress and found updates into JSON and keeps
 * manifests under numeric ids behind a mutex.
 */
#include "desktop/updater/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/base64.hpp"
#include "base/json/reader.hpp"
#include "base/json/table.hpp"
#include "desktop/updater/minisign.hpp"
#include "platform/files.hpp"
#include "platform/http_get.hpp"

namespace quillmox::desktop::updater {
namespace {

using base::json::Type;
using base::json::Value;

constexpr std::size_t kMaxManifestBytes = 1024 * 1024;

// A missing member and one of another type give the same error. An `object` that is not a JSON
// object ends here too, as a member not found.
base::Result<std::string> text_member(const Value& object, std::string_view key) {
  const Value* v = object.find(key);
  if (!v || v->type() != Type::kString)
    return base::fail("`" + std::string(key) + "` is not a text");
  return v->as_string();
}

// A value of the wrong type counts as absent, so a bad optional member does not cost the whole
// manifest.
std::optional<std::string> optional_text(const Value& object, std::string_view key) {
  const Value* v = object.find(key);
  if (v && v->type() == Type::kString) return v->as_string();
  return std::nullopt;
}

bool is_https(std::string_view url) { return url.starts_with("https://"); }

base::Result<Manifest> fetch_manifest(const std::string& endpoint) {
  // Refused before any request is made.
  if (!is_https(endpoint)) return base::fail("only https addresses are used");
  platform::HttpGetLimits limits;
  limits.timeout = std::chrono::seconds(30);
  limits.max_body_bytes = kMaxManifestBytes;
  QM_TRY_ASSIGN(platform::HttpResponse response, platform::http_get(endpoint, limits));
  // Only 2xx answers are parsed; an error page would otherwise be reported as an invalid manifest.
  if (response.status < 200 || response.status > 299) {
    return base::fail("HTTP status " + std::to_string(response.status));
  }
  auto manifest = parse_manifest(response.body);
  if (!manifest) return base::fail("invalid update manifest", std::move(manifest).error());
  return manifest;
}

// A file of our own, beside the executable, that nobody else opens.
class TemporarySibling {
 public:
  static base::Result<TemporarySibling> create(const std::string& target) {
    // The file must share the target's folder, because rename works only within one file system.
    // Without a parent the working directory is used, and an empty parent stands for the root.
    const std::string folder = platform::parent_directory(target).value_or(".");
    std::string path = (folder.empty() ? std::string("/") : folder) + "/.quillmox-update-XXXXXX";
    // mkostemp writes the chosen name over the X's in `path`, so the string holds the real file
    // name afterwards. It creates the file anew, readable and writable by its owner only.
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return base::fail("cannot replace " + target, base::Error::from_errno(errno));
    return TemporarySibling(std::move(path), fd);
  }
  TemporarySibling(TemporarySibling&& other) noexcept
      : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {
    // A moved-from string may keep its text, so it is cleared; otherwise the source's destructor
    // would remove the file that now belongs to this object.
    other.path_.clear();
  }
  TemporarySibling& operator=(TemporarySibling&&) = delete;
  // Removes the file on every path that did not reach a successful `replace`, so a failed download
  // leaves nothing beside the executable.
  ~TemporarySibling() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  base::Status write_all(std::span<const std::uint8_t> bytes) {
    // One write may take only part of the data: if 4 of 10 bytes are accepted, the loop goes on
    // with the remaining 6. An interrupted call is simply repeated.
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::fail("cannot write " + path_, base::Error::from_errno(errno));
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }

  // Synced, executable, closed and renamed to `target`; afterwards nothing is left to remove.
  base::Status replace(const std::string& target) {
    auto failed = [&](int error) {
      return base::fail("cannot replace " + target, base::Error::from_errno(error));
    };
    // The content is synced before the rename, so that after a crash the target's name does not
    // lead to data that never reached the disk. The mode must be widened because mkostemp gives no
    // execute permission.
    if (::fsync(fd_) != 0 || ::fchmod(fd_, 0755) != 0) return failed(errno);
    // The descriptor is given up before closing, so the destructor does not close the same number
    // again if close reports an error.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return failed(errno);
    // The rename swaps the name in one step: whoever opens the target gets the old file or the new
    // one, never a part. A process running the old file keeps it.
    if (::rename(path_.c_str(), target.c_str()) != 0) return failed(errno);
    // The temporary name no longer belongs to this object, so the destructor must not unlink it.
    path_.clear();
    const std::string folder = platform::parent_directory(target).value_or(".");
    if (const int dir = ::open(folder.empty() ? "/" : folder.c_str(), O_RDONLY | O_CLOEXEC);
        dir >= 0) {
      ::fsync(dir);  // the rename itself lasts; a failure here changes nothing already done
      ::close(dir);
    }
    return {};
  }

 private:
  TemporarySibling(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
};

// {"event":EVENT} or {"event":EVENT,"data":{KEY:VALUE}}, the data empty without a value.
std::string progress_json(std::string_view event, std::string_view key,
                          std::optional<std::uint64_t> value) {
  base::json::Writer w;
  w.begin_object();
  w.key("event");
  w.string(event);
  if (!key.empty()) {
    w.key("data");
    w.begin_object();
    if (value) {
      w.key(key);
      w.u64(*value);
    }
    w.end_object();
  }
  w.end_object();
  return std::move(w).text();  // names of our own, all ASCII
}

}  // namespace

// Checks run from the outside in and stop at the first failure, so the error names the first
// member that does not fit. The signature is only decoded here; whether it is genuine is decided
// in check_signed_release.
base::Result<Manifest> parse_manifest(std::string_view text) {
  QM_TRY_ASSIGN(Value root, base::json::parse(text));
  if (root.type() != Type::kObject) return base::fail("the manifest is not an object");
  Manifest manifest;
  QM_TRY_ASSIGN(manifest.version, text_member(root, "version"));
  std::optional<base::SemVer> semver = base::parse_semver(manifest.version);
  if (!semver) return base::fail("`version` is not a semantic version: " + manifest.version);
  manifest.semver = *semver;
  manifest.pub_date = optional_text(root, "pub_date");
  manifest.notes = optional_text(root, "notes");
  const Value* platforms = root.find("platforms");
  // Only this platform's entry is looked up, so mistakes in the entries of others do not matter. A
  // `platforms` that is not an object yields no entry either.
  const Value* entry = platforms ? platforms->find(kPlatform) : nullptr;
  if (!entry) return base::fail("no `platforms` entry for " + std::string(kPlatform));
  QM_TRY_ASSIGN(manifest.url, text_member(*entry, "url"));
  if (!is_https(manifest.url))
    return base::fail("the update's `url` is not https: " + manifest.url);
  QM_TRY_ASSIGN(std::string signature, text_member(*entry, "signature"));
  auto decoded = base::base64_decode(signature);
  if (!decoded) return base::fail("the update's `signature` is not Base64", decoded.error());
  manifest.signature_file.assign(decoded->begin(), decoded->end());
  // The text is kept as received, so that update_object_json can pass on members that are not read
  // here.
  manifest.raw_json = std::string(text);
  return manifest;
}

base::Result<SignedRelease> parse_signed_release(std::string_view trusted_comment) {
  std::optional<std::string> version;
  std::optional<std::string> platform;
  std::size_t at = 0;
  while (at < trusted_comment.size()) {
    // Without a further blank the search gives npos, which the minimum turns into the end of the
    // text.
    const std::size_t end =
        std::min(trusted_comment.find_first_of(" \t", at), trusted_comment.size());
    const std::string_view field = trusted_comment.substr(at, end - at);
    // Steps over the blank; after the last field this passes the end and stops the loop. Two
    // blanks in a row give an empty field, which has no colon and is skipped.
    at = end + 1;
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = field.substr(0, colon);
    std::optional<std::string>* slot = name == "version"    ? &version
                                       : name == "platform" ? &platform
                                                            : nullptr;
    if (slot == nullptr) continue;
    // A second value is refused rather than ignored, so there is no doubt about which one was
    // meant.
    if (*slot) return base::fail("the signed comment names its " + std::string(name) + " twice");
    *slot = std::string(field.substr(colon + 1));
  }
  if (!version || !platform) {
    return base::fail(
        "the signed comment does not name the release (version:<semver> "
        "platform:<os>-<arch>): " +
        std::string(trusted_comment));
  }
  std::optional<base::SemVer> semver = base::parse_semver(*version);
  if (!semver) return base::fail("the signed version is not a semantic version: " + *version);
  return SignedRelease{std::move(*version), std::move(*semver), std::move(*platform)};
}

// The manifest itself carries no signature, so its claims are held against the signed comment. If
// it offers 0.3.0 while the comment says version:0.2.0, the update is refused, although the
// signature is genuine.
base::Status check_signed_release(const Manifest& manifest, std::string_view pubkey,
                                  const base::SemVer& current) {
  auto key = parse_public_key_base64(pubkey);
  if (!key) return base::fail("the updater's public key cannot be used", std::move(key).error());
  auto signature = parse_signature(manifest.signature_file);
  if (!signature) {
    return base::fail("the update's signature cannot be read", std::move(signature).error());
  }
  // Must come before the comment is parsed: until it verifies, its fields are just text from the
  // server.
  QM_TRY(verify_trusted_comment(*key, *signature));
  QM_TRY_ASSIGN(const SignedRelease release, parse_signed_release(signature->trusted_comment));
  if (base::compare_semver(release.semver, manifest.semver) != std::strong_ordering::equal) {
    return base::fail("the update is signed as version " + release.version +
                      ", not the manifest's " + manifest.version);
  }
  if (release.platform != kPlatform) {
    return base::fail("the update is signed for " + release.platform + ", not " +
                      std::string(kPlatform));
  }
  // An equal version is refused as well: 0.2.0 signed for a running 0.2.0 is no update.
  if (base::compare_semver(release.semver, current) != std::strong_ordering::greater) {
    return base::fail("the update's version " + release.version +
                      " is not newer than the running one");
  }
  return {};
}

// An empty optional means that there is no update, an error that no endpoint gave a usable answer.
// The first endpoint whose manifest can be read and is not newer ends the search, even if an
// earlier one failed or a later one might offer more.
base::Result<std::optional<Manifest>> check_for_update(const UpdaterSettings& settings) {
  const std::optional<base::SemVer> current = base::parse_semver(settings.current_version);
  if (!current) return base::fail("the current version is not a semantic version");
  std::string failures;
  for (const std::string& endpoint : settings.endpoints) {
    auto manifest = fetch_manifest(endpoint);
    if (!manifest) {
      if (!failures.empty()) failures += "; ";
      failures += endpoint + ": " + manifest.error().full_text(": ");
      continue;
    }
    if (base::compare_semver(manifest->semver, *current) != std::strong_ordering::greater) {
      return std::optional<Manifest>();
    }
    if (auto agreed = check_signed_release(*manifest, settings.pubkey, *current); !agreed) {
      if (!failures.empty()) failures += "; ";
      failures += endpoint + ": the update was refused: " + agreed.error().full_text(": ");
      // A refused update counts like an unreachable endpoint, so the next one still gets its
      // chance.
      continue;
    }
    return std::optional<Manifest>(std::move(*manifest));
  }
  // Each pass through the loop either returns or adds a text, so this is empty only when the list
  // of endpoints was.
  if (failures.empty()) return base::fail("no update endpoint is configured");
  return base::fail(std::move(failures));
}

base::Status download_and_install(const Manifest& manifest, std::string_view pubkey,
                                  std::string_view current_version, const std::string& target,
                                  const ProgressSink& progress) {
  // Everything that can be checked before the download is.
  const std::optional<base::SemVer> current = base::parse_semver(current_version);
  if (!current) return base::fail("the current version is not a semantic version");
  // Repeated here so that installing does not depend on the caller having obtained the manifest
  // from check_for_update.
  if (auto agreed = check_signed_release(manifest, pubkey, *current); !agreed) {
    return base::fail("the update was not installed", std::move(agreed).error());
  }
  auto key = parse_public_key_base64(pubkey);
  if (!key) return base::fail("the updater's public key cannot be used", std::move(key).error());
  auto signature = parse_signature(manifest.signature_file);
  if (!signature) {
    return base::fail("the update's signature cannot be read", std::move(signature).error());
  }
  // Created before the download, so a folder that cannot be written to fails before any data is
  // fetched. Every early return below removes the file through its destructor.
  QM_TRY_ASSIGN(TemporarySibling file, TemporarySibling::create(target));
  Blake2bHasher hasher;
  platform::DownloadSink sink;
  sink.started = [&](std::optional<std::uint64_t> length) -> base::Status {
    if (progress) progress(progress_json("Started", "contentLength", length));
    return {};
  };
  sink.chunk = [&](std::span<const std::uint8_t> bytes) -> base::Status {
    // The bytes are written and then hashed, piece by piece, so the hash covers what went into the
    // file and the artifact is never held in memory as a whole.
    QM_TRY(file.write_all(bytes));
    hasher.update(bytes);
    // Reports the size of this piece, not the total: pieces of 4096 and 1000 bytes give 4096 and
    // then 1000, and the receiver has to add them up.
    if (progress) progress(progress_json("Progress", "chunkLength", bytes.size()));
    return {};
  };
  platform::HttpDownloadLimits limits;
  limits.max_body_bytes = kMaxArtifactBytes;
  if (auto downloaded = platform::http_download(manifest.url, limits, sink); !downloaded) {
    return base::fail("the update could not be downloaded", std::move(downloaded).error());
  }
  // Says only that the download is over. The signature check and the replacement follow and can
  // still fail, so success is told by the returned status.
  if (progress) progress(progress_json("Finished", "", std::nullopt));
  if (auto verified = verify_signature(*key, *signature, hasher.finish()); !verified) {
    return base::fail("the update was not installed", std::move(verified).error());
  }
  // The target is touched here for the first time, after the signature has matched the downloaded
  // bytes.
  return file.replace(target);
}

namespace {

// What the page is told of an available update.
struct UpdateObject {
  std::uint64_t rid = 0;
  std::string current_version;
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  std::optional<Value> raw_json;  // null when the manifest no longer parses
};
using U = UpdateObject;
// These names are what the page reads; renaming a struct member leaves them as they are, but
// changing a text here changes the output.
constexpr base::json::Field<U> kUpdateFields[] = {
    base::json::field<&U::rid>("rid"),
    base::json::field<&U::current_version>("currentVersion"),
    base::json::field<&U::version>("version"),
    base::json::field<&U::date>("date"),
    base::json::field<&U::body>("body"),
    base::json::field<&U::raw_json>("rawJson"),
};
constexpr base::json::Table<U> kUpdateTable{"struct UpdateObject", kUpdateFields, 3};

}  // namespace

std::string update_object_json(std::uint64_t rid, std::string_view current_version,
                               const Manifest& manifest) {
  // Parsed again so that `rawJson` is nested as JSON rather than as one quoted string.
  auto raw = base::json::parse(manifest.raw_json);
  // The values are matched to the struct's fields by position, so a reordered field needs the same
  // change here.
  const UpdateObject update{rid,
                            std::string(current_version),
                            manifest.version,
                            manifest.pub_date,
                            manifest.notes,
                            raw ? std::optional<Value>(std::move(*raw)) : std::nullopt};
  auto text = base::json::table_text(kUpdateTable, update);
  return text ? *text : "null";
}

std::uint64_t UpdateTable::add(Manifest manifest) {
  // The id is taken and the manifest stored under one lock, so concurrent calls cannot get the
  // same id.
  std::lock_guard lock(mutex_);
  const std::uint64_t rid = next_rid_++;
  updates_.emplace(rid, std::move(manifest));
  return rid;
}

std::optional<Manifest> UpdateTable::find(std::uint64_t rid) const {
  std::lock_guard lock(mutex_);
  auto found = updates_.find(rid);
  if (found == updates_.end()) return std::nullopt;
  // Returns a copy made under the lock, so the caller holds nothing that points into the table.
  return found->second;
}

}  // namespace quillmox::desktop::updater
