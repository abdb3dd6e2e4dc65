// The updater with endpoints, key and target given on the command line, for the tests, which
// serve their own manifests over https with keys of their own. The product's settings come from
// the application context only.
//
//   updater_probe check   --endpoint URL... --pubkey BASE64
//   updater_probe install --endpoint URL... --pubkey BASE64 --target PATH
//
// `check` prints the update object (rid 1) or null; `install` checks, then prints each progress
// message and last {"installed":true}. A failure prints {"error":TEXT} and exits with 1.
#include <cstdio>
#include <string>
#include <vector>

#include "base/json/writer.hpp"
#include "desktop/updater/updater.hpp"

namespace {

using namespace quillmox::desktop::updater;

void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int fail(const std::string& text) {
  std::string line = "{\"error\":";
  quillmox::base::json::append_escaped(line, text);
  print_line(line + "}");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail("usage: updater_probe check|install --endpoint URL --pubkey KEY");
  const std::string mode = argv[1];
  UpdaterSettings settings;
  settings.current_version = "0.1.8";
  std::string target;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--endpoint") settings.endpoints.push_back(argv[i + 1]);
    else if (option == "--pubkey") settings.pubkey = argv[i + 1];
    else if (option == "--target") target = argv[i + 1];
    else return fail("unknown option " + option);
  }
  auto found = check_for_update(settings);
  if (!found) return fail(found.error().full_text(": "));
  if (mode == "check") {
    print_line(*found ? update_object_json(1, settings.current_version, **found) : "null");
    return 0;
  }
  if (mode != "install") return fail("unknown mode " + mode);
  if (!*found) return fail("no update");
  auto installed =
      download_and_install(**found, settings.pubkey, settings.current_version, target, print_line);
  if (!installed) return fail(installed.error().full_text(": "));
  print_line("{\"installed\":true}");
  return 0;
}
