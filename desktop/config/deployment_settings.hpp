#pragma once
// Every host, address and key that depends on where QuillMox is deployed, in one place. The values
// here are placeholders under the reserved ".example" domain; a deployment replaces them here (and
// the updater key through the CMake cache variable QUILLMOX_UPDATER_PUBKEY).
#include <array>
#include <string_view>

namespace quillmox::desktop::config {

// The maker's two web domains, the web server under each, the download host and the code-hosting
// site with the repository page.
inline constexpr std::string_view kMakerDomain = "quillmox.example";
inline constexpr std::string_view kSecondMakerDomain = "quillmox-app.example";
inline constexpr std::string_view kWebHost = "www.quillmox.example";
inline constexpr std::string_view kSecondWebHost = "www.quillmox-app.example";
inline constexpr std::string_view kDownloadHost = "download.quillmox.example";
inline constexpr std::string_view kCodeHostingSite = "code.example";
inline constexpr std::string_view kRepositoryPage = "https://code.example/quillmox/quillmox";

// What the page shows and opens besides those hosts; the page's settings module is generated from
// this header at build time. The page joins the download host and the fallback path, and appends
// the percent-encoded link to the QR-image address. The App Store listing is only shown as a QR
// code; the QR-image service is an outside one that only draws pictures.
inline constexpr std::string_view kAppStoreListing = "https://apps.store.example/app/quillmox";
inline constexpr std::string_view kAndroidFallbackPath = "/android/quillmox-0.1.7.apk";
inline constexpr std::string_view kQrImageService =
    "https://qr-images.example/v1/create-qr-code/?size=216x216&data=";
inline constexpr std::string_view kPublicRelayUrl = "wss://relay.quillmox.example";
inline constexpr std::string_view kSampleRelayUrl = "wss://relay.example.com";

// The application identifier: the web view keeps the page's stored data in a folder of this name.
inline constexpr std::string_view kAppIdentifier = "app.quillmox.desktop";

// The update hosts, in the order they are asked: the first domain's web server, then the second
// domain. The open-link allow-list holds the same hosts.
inline constexpr std::array<std::string_view, 2> kUpdateHosts = {kWebHost, kSecondMakerDomain};
// The path of the desktop update manifest on each update host.
inline constexpr std::string_view kDesktopUpdateManifestPath = "/update/gui.json";
// The path of the Android app's update manifest on each update host.
inline constexpr std::string_view kAndroidUpdateManifestPath = "/update/android.json";

// The hosts of the maker's own sites, to which the page may open links.
inline constexpr std::array<std::string_view, 5> kMakerSiteHosts = {
    kMakerDomain, kSecondMakerDomain, kWebHost, kSecondWebHost, kDownloadHost};

// The updater's public key: the Base64 text of a minisign public-key file (a comment line naming
// the key id, then the key line). Its secret key is kept outside the repository.
#ifdef QUILLMOX_UPDATER_PUBKEY
inline constexpr std::string_view kUpdaterPublicKey = QUILLMOX_UPDATER_PUBKEY;
#else
inline constexpr std::string_view kUpdaterPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRjJCQTBENjRDOUYyMzY5QwpSV1NjTnZMSlpBMjY4"
    "dFRrb05PUTNNUjdTMUlkZC9sRTVBTEtLSGVudzcrMnZxaHppclE3SG4wbQo=";
#endif

}  // namespace quillmox::desktop::config
