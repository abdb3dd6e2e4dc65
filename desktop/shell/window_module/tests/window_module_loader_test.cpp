#include "desktop/shell/window_module/window_module_loader.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "desktop/config/app_version.hpp"
#include "platform/tests/temp_dir.hpp"

namespace quillmox::desktop::shell::window_module {
namespace {

namespace fs = std::filesystem;

const Expected kThisProgram{kInterfaceVersion, config::kAppVersion};

// A folder holding the module file as the executable's folder would.
struct ModuleFolder {
  platform::testing::TempDir dir{"qm-window-module"};
  fs::path folder() const { return dir.path() / "bin"; }
  fs::path module() const { return folder() / kFileName; }
  ModuleFolder() { fs::create_directory(folder()); }
  void install(const char* built) const { fs::copy_file(built, module()); }
};

std::string refusal(const fs::path& module, const std::string& reason) {
  return "could not load the window module " + module.string() + ": " + reason;
}

struct Refusal {
  const char* name;
  std::function<void(const ModuleFolder&)> arrange;
  // The reason after the common prefix; a loader text is matched by its end.
  std::function<std::string(const ModuleFolder&)> reason;
  bool loader_text = false;
};

TEST(WindowModuleLoader, RefusesWhatCouldBeForeignOrStale) {
  const std::vector<Refusal> cases = {
      {"missing file", [](const ModuleFolder&) {},
       [](const ModuleFolder&) { return std::string("No such file or directory"); }},
      {"not a shared object",
       [](const ModuleFolder& f) { std::ofstream(f.module()) << std::string(4096, 'x'); },
       [](const ModuleFolder&) { return std::string("invalid ELF header"); }, true},
      {"symbolic link",
       [](const ModuleFolder& f) { fs::create_symlink(FAKE_MODULE_GOOD, f.module()); },
       [](const ModuleFolder&) { return std::string("not a regular file"); }},
      {"file writable by the group",
       [](const ModuleFolder& f) {
         f.install(FAKE_MODULE_GOOD);
         fs::permissions(f.module(), fs::perms::group_write, fs::perm_options::add);
       },
       [](const ModuleFolder&) { return std::string("the file is writable by group or others"); }},
      {"file writable by others",
       [](const ModuleFolder& f) {
         f.install(FAKE_MODULE_GOOD);
         fs::permissions(f.module(), fs::perms::others_write, fs::perm_options::add);
       },
       [](const ModuleFolder&) { return std::string("the file is writable by group or others"); }},
      {"folder writable by others",
       [](const ModuleFolder& f) {
         f.install(FAKE_MODULE_GOOD);
         fs::permissions(f.folder(), fs::perms::others_write, fs::perm_options::add);
       },
       [](const ModuleFolder& f) {
         return "its folder " + f.folder().string() + " is writable by group or others";
       }},
      {"no entry", [](const ModuleFolder& f) { f.install(FAKE_MODULE_NO_ENTRY); },
       [](const ModuleFolder&) { return std::string("undefined symbol: quillmox_window_module"); },
       true},
      {"other interface", [](const ModuleFolder& f) { f.install(FAKE_MODULE_INTERFACE); },
       [](const ModuleFolder&) {
         return "it was built for another version of QuillMox (module interface " +
                std::to_string(kInterfaceVersion + 1) + ", version " +
                std::string(config::kAppVersion) + "; this program has interface " +
                std::to_string(kInterfaceVersion) + ", version " +
                std::string(config::kAppVersion) + ")";
       }},
      {"other version", [](const ModuleFolder& f) { f.install(FAKE_MODULE_VERSION); },
       [](const ModuleFolder&) {
         return "it was built for another version of QuillMox (module interface " +
                std::to_string(kInterfaceVersion) + ", version 0.0.1; this program has interface " +
                std::to_string(kInterfaceVersion) + ", version " +
                std::string(config::kAppVersion) + ")";
       }},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    ModuleFolder f;
    c.arrange(f);
    auto loaded = load_module(f.module(), kThisProgram);
    ASSERT_FALSE(loaded);
    const std::string text = loaded.error().message();
    if (c.loader_text) {
      EXPECT_TRUE(text.starts_with(refusal(f.module(), ""))) << text;
      EXPECT_TRUE(text.ends_with(c.reason(f))) << text;
    } else {
      EXPECT_EQ(text, refusal(f.module(), c.reason(f)));
    }
  }
}

TEST(WindowModuleLoader, RefusesAFileOwnedByAnotherUser) {
  ModuleFolder f;
  f.install(FAKE_MODULE_GOOD);
  if (::chown(f.module().c_str(), 65534, static_cast<gid_t>(-1)) != 0) {
    GTEST_SKIP() << "giving a file away needs root";
  }
  auto loaded = load_module(f.module(), kThisProgram);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(),
            refusal(f.module(), "the file is owned by another user (uid 65534)"));
}

TEST(WindowModuleLoader, HandsBackTheFactoryOfAModuleBuiltForThisProgram) {
  ModuleFolder f;
  f.install(FAKE_MODULE_GOOD);
  auto loaded = load_module(f.module(), kThisProgram);
  ASSERT_TRUE(loaded) << loaded.error().message();
  Dl_info where{};
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(*loaded), &where), 0);
  EXPECT_EQ(fs::path(where.dli_fname), f.module());
}

TEST(WindowModuleLoader, LooksBesideTheRunningExecutable) {
  auto path = module_path_beside_executable();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, fs::read_symlink("/proc/self/exe").parent_path() / kFileName);
}

}  // namespace
}  // namespace quillmox::desktop::shell::window_module
