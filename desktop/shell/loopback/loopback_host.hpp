#pragma once
// The loopback host (QUILLMOX_DESKTOP_HOST=loopback): the page in any browser, served over HTTP
// and a WebSocket on 127.0.0.1, with the same calls, replies and event batches as the window
// host. The launch URL is the one line on standard output. The socket on which a page is open
// is window "main"; a newer page takes it over and the older socket is closed.
//
// Seams of this host alone: dialog answers from QUILLMOX_LOOPBACK_DIALOGS, and every facility
// use (message dialogs, clipboard images, opened URLs, window operations) appended as a JSON line
// to QUILLMOX_LOOPBACK_RECORD, never shown or opened; SIGUSR1 is the window's close request.
// There is no tray. Only when started with
// QUILLMOX_LOOPBACK_TEST_PAGE=<folder> does it serve the page files of that folder (the page's
// test bundle, with its test hooks) in place of the embedded page; the file names stay the
// embedded table's, read once at start.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/env.hpp"
#include "base/result.hpp"
#include "desktop/page_assets/page_assets.hpp"
#include "desktop/shell/shell_host.hpp"

namespace quillmox::desktop::shell::loopback {

// A socket message (a 2 MiB paste is at most 12 MiB of JSON) is refused above this.
inline constexpr std::size_t kMessageLimit = 32 * 1024 * 1024;

struct LoopbackOptions {
  std::optional<std::uint16_t> port;         // none: any free port
  std::optional<std::string> dialog_script;  // the answers' file
  std::optional<std::string> record_file;    // where facility uses are appended
  std::optional<std::string> test_page_dir;  // served in place of the embedded page
};

// QUILLMOX_LOOPBACK_PORT, QUILLMOX_LOOPBACK_DIALOGS, QUILLMOX_LOOPBACK_RECORD and
// QUILLMOX_LOOPBACK_TEST_PAGE. A port that is not a number from 1 to 65535 is an error.
base::Result<LoopbackOptions> loopback_options_from(const base::EnvLookup& env);

// Binds 127.0.0.1, reads the dialog script and the test page's files, if any. A test page folder
// that lacks one of the embedded table's files is an error. `assets` must outlive the host.
base::Result<std::unique_ptr<ShellHost>> make_loopback_host(const page_assets::PageAssets& assets,
                                                            LoopbackOptions options);

}  // namespace quillmox::desktop::shell::loopback
