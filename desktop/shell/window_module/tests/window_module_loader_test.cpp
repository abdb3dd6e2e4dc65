/*
 * Feeds load_module empty, malformed and fake module images and checks its refusals and the
 * factory it returns. Refusals are compared by their text: whole where the loader code words the
 * reason, by start and end where the dynamic loader does. The last test loads the good variant and
 * asks dladdr which file the returned function was mapped from. The factory itself is not called,
 * because the fake one aborts.
 */
#include "desktop/shell/window_module/window_module_loader.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/config/app_version.hpp"
#include "platform/tests/temp_dir.hpp"

namespace quillmox::desktop::shell::window_module {
namespace {

const Expected kThisProgram{kInterfaceVersion, config::kAppVersion};

std::vector<unsigned char> image_of(const char* built) {
  const std::string bytes = platform::testing::read_file(built);
  return {bytes.begin(), bytes.end()};
}

std::string refusal(const std::string& reason) {
  return "could not load the window module: " + reason;
}

// The arguments describe the module, the constants this program. An interface one too high
// therefore reads "module interface 2" against "this program has interface 1".
std::string other_version_text(std::uint32_t interface, std::string_view version) {
  return "it was built for another version of QuillMox (module interface " +
         std::to_string(interface) + ", version " + std::string(version) +
         "; this program has interface " + std::to_string(kInterfaceVersion) + ", version " +
         std::string(config::kAppVersion) + ")";
}

TEST(WindowModuleLoader, RefusesWhatIsNoModuleOfThisProgram) {
  struct Case {
    const char* name;
    std::vector<unsigned char> image;
    std::string reason;
    bool loader_text;  // the reason is the end of the loader's own text
  };
  // The cases follow the order of checks in load_module: empty image, dlopen, dlsym, then the
  // record. The two version cases differ in one field each, so either mismatch alone must refuse.
  const std::vector<Case> cases = {
      {"nothing carried", {}, "the executable carries no module", false},
      {"not a shared object", std::vector<unsigned char>(4096, 'x'), "invalid ELF header", true},
      {"no entry", image_of(FAKE_MODULE_NO_ENTRY), "undefined symbol: quillmox_window_module",
       true},
      {"other interface", image_of(FAKE_MODULE_INTERFACE),
       other_version_text(kInterfaceVersion + 1, config::kAppVersion), false},
      {"other version", image_of(FAKE_MODULE_VERSION),
       other_version_text(kInterfaceVersion, "0.0.1"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = load_module(c.image, kThisProgram);
    ASSERT_FALSE(loaded);
    const std::string text = loaded.error().message();
    // The dynamic loader puts the file's path, with its descriptor number, before the reason, so
    // only the two ends of the text are predictable.
    if (c.loader_text) {
      EXPECT_TRUE(text.starts_with(refusal(""))) << text;
      EXPECT_TRUE(text.ends_with(c.reason)) << text;
    } else {
      EXPECT_EQ(text, refusal(c.reason));
    }
  }
}

TEST(WindowModuleLoader, HandsBackTheFactoryOfAModuleBuiltForThisProgramFromMemory) {
  const auto image = image_of(FAKE_MODULE_GOOD);
  auto loaded = load_module(image, kThisProgram);
  ASSERT_TRUE(loaded) << loaded.error().message();
  Dl_info where{};
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(*loaded), &where), 0);
  // Loaded from the anonymous file, not from the fake module's path on disk.
  EXPECT_TRUE(std::string(where.dli_fname).starts_with("/proc/self/fd/")) << where.dli_fname;
}

}  // namespace
}  // namespace quillmox::desktop::shell::window_module
