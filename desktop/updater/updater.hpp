#pragma once
// The self-update of the desktop on Linux: a manifest of our own format, fetched from each
// update endpoint in turn, names the new executable and its minisign signature; the download is
// verified before it replaces the running file, which an atomic rename does.
//
// Manifest: {"version": SEMVER, "pub_date": TEXT, "notes": TEXT,
//            "platforms": {"linux-x86_64": {"url": HTTPS-URL, "signature": BASE64}}}
// where `signature` is the Base64 of a minisign signature file of the executable. The manifest
// itself is not signed: the signature's trusted comment is, and it must name the release among its
// blank-separated fields, beside minisign's own:
//   timestamp:1766000000 file:quillmox-0.3.0 version:0.3.0 platform:linux-x86_64
// An update is offered and installed only when that version is the manifest's and newer than the
// running one, and that platform is ours, so an older build cannot be served as a newer one.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/semver.hpp"

namespace quillmox::desktop::updater {

inline constexpr std::string_view kPlatform = "linux-x86_64";
inline constexpr std::uint64_t kMaxArtifactBytes = 256ull * 1024 * 1024;

struct Manifest {
  std::string version;  // as written
  base::SemVer semver;
  std::optional<std::string> pub_date;
  std::optional<std::string> notes;
  std::string url;             // https
  std::string signature_file;  // the decoded signature file
  std::string raw_json;        // the manifest as fetched
};

base::Result<Manifest> parse_manifest(std::string_view text);

// The release a signature's trusted comment names: its `version:` (a semantic version) and
// `platform:` fields, each once.
struct SignedRelease {
  std::string version;  // as written
  base::SemVer semver;
  std::string platform;
};
base::Result<SignedRelease> parse_signed_release(std::string_view trusted_comment);

// Succeeds when the manifest's signature is the key's, and the release its trusted comment names is
// the manifest's version, for this platform, and newer than `current`; otherwise says which.
base::Status check_signed_release(const Manifest& manifest, std::string_view pubkey,
                                  const base::SemVer& current);

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // the Base64 of a minisign public-key file
  std::string current_version;
};

// The first endpoint that answers 2xx with a valid manifest decides: none when its version is not
// greater than the current one, else its manifest when its signed release agrees
// (check_signed_release); one that does not counts as that endpoint's failure. When every
// endpoint fails, the error joins each endpoint's failure with "; ".
base::Result<std::optional<Manifest>> check_for_update(const UpdaterSettings& settings);

// One progress message of a download, as the page's channel gets it:
// {"event":"Started","data":{"contentLength":N}} (no member when the length is not announced),
// {"event":"Progress","data":{"chunkLength":N}}, {"event":"Finished"}.
using ProgressSink = std::function<void(std::string message_json)>;

// Checks the signed release against the running version first (check_signed_release), then
// streams the manifest's executable into a temporary sibling of `target`, checks its signature
// against `pubkey`, then syncs it, makes it 0755 and renames it over `target`. On any failure
// `target` is untouched and the temporary file removed. "Finished" comes once the download is
// complete, before the check.
base::Status download_and_install(const Manifest& manifest, std::string_view pubkey,
                                  std::string_view current_version, const std::string& target,
                                  const ProgressSink& progress);

// {"rid":R,"currentVersion":…,"version":…,"date":…|null,"body":…|null,"rawJson":{…}}
std::string update_object_json(std::uint64_t rid, std::string_view current_version,
                               const Manifest& manifest);

// The updates a page was told about, by resource id.
class UpdateTable {
 public:
  std::uint64_t add(Manifest manifest);
  std::optional<Manifest> find(std::uint64_t rid) const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t next_rid_ = 1;                 // guarded by mutex_
  std::map<std::uint64_t, Manifest> updates_;  // guarded by mutex_
};

}  // namespace quillmox::desktop::updater
