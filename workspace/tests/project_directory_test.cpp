// Paths opened beneath the project's descriptor, by the kernel and by the walk alike: links
// inside followed, links that leave (even to come back) refused, and a directory swapped for a
// link to the outside while reads run never yielding a byte from outside.
#include "workspace/project_directory.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/tests/temp_dir.hpp"
#include "workspace/directory_listing.hpp"
#include "workspace/tests/project_tree.hpp"

namespace quillmox::workspace {
namespace {

using Resolver = ProjectDirectory::Resolver;
using testing::make_directory;
using testing::make_symlink;
using testing::write_file;

std::string read_all(int fd) {
  std::string out;
  char buffer[256];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<std::size_t>(got));
  return out;
}

class ConfinedOpen : public ::testing::TestWithParam<Resolver> {
 protected:
  ConfinedOpen() {
    const std::string base = base_path();
    root_ = base + "/proj";
    make_directory(root_);
    make_directory(base + "/outside");
    write_file(base + "/outside/secret.txt", "outside");
    make_directory(root_ + "/src");
    write_file(root_ + "/src/a.txt", "inside");
    make_symlink("src", root_ + "/inner");
    make_symlink(root_ + "/src", root_ + "/absolute");
    make_symlink("src/a.txt", root_ + "/file_link");
    make_symlink("../src/a.txt", root_ + "/src/up");
    make_symlink(base + "/outside", root_ + "/out");
    make_symlink("../outside", root_ + "/relative_out");
    make_symlink("../proj/src", root_ + "/back_in");
    make_symlink("loop", root_ + "/loop");
    make_symlink("missing", root_ + "/dangling");
    project_ = testing::project_at(root_);
  }

  std::string base_path() const { return std::filesystem::canonical(dir_.path()).string(); }

  platform::testing::TempDir dir_{"qm-confined"};
  std::string root_;
  ProjectRoot project_;
};

TEST_P(ConfinedOpen, FollowsLinksInsideAndRefusesEveryWayOut) {
  const auto directory = ProjectDirectory::open(project_, GetParam());
  ASSERT_TRUE(directory.has_value());
  struct Case {
    const char* path;
    std::errc error;  // errc{} for a path that opens
    const char* final_name;
  };
  const Case cases[] = {
      {"src/a.txt", {}, "a.txt"},
      {"src\\a.txt", {}, "a.txt"},
      {"./src//a.txt", {}, "a.txt"},
      {"inner/a.txt", {}, "a.txt"},
      {"absolute/a.txt", {}, "a.txt"},
      {"file_link", {}, "a.txt"},
      {"src/up", {}, "a.txt"},
      {"out/secret.txt", std::errc::cross_device_link, ""},
      {"relative_out/secret.txt", std::errc::cross_device_link, ""},
      // Out and back in: canonicalisation would accept it, but the walk never steps outside.
      {"back_in/a.txt", std::errc::cross_device_link, ""},
      {"../outside/secret.txt", std::errc::cross_device_link, ""},
      {"/etc/hostname", std::errc::cross_device_link, ""},
      {"loop", std::errc::too_many_symbolic_link_levels, ""},
      {"dangling", std::errc::no_such_file_or_directory, ""},
      {"missing.txt", std::errc::no_such_file_or_directory, ""},
      {"src/a.txt/x", std::errc::not_a_directory, ""},
  };
  for (const Case& c : cases) {
    auto opened = directory->open_request_path(c.path, O_RDONLY);
    if (c.error == std::errc{}) {
      ASSERT_TRUE(opened.has_value()) << c.path << ": " << opened.error().message();
      EXPECT_EQ(read_all(opened->fd.get()), "inside") << c.path;
      EXPECT_EQ(opened->final_name, c.final_name) << c.path;
    } else {
      ASSERT_FALSE(opened.has_value()) << c.path;
      EXPECT_EQ(opened.error(), c.error) << c.path << ": " << opened.error().message();
    }
  }
  auto root = directory->open_request_path("", O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(identity_of(root->fd.get()), identity_of(directory->descriptor()));
  auto through_link = directory->open_request_path("inner", O_PATH);
  ASSERT_TRUE(through_link.has_value());
  EXPECT_EQ(through_link->final_name, "src");
}

// A process in the project (an agent, a build) flips `d` between a directory and a link to the
// outside for as long as the reads run; every read opens d/f.txt and lists d. Nothing read or
// listed may come from outside.
TEST_P(ConfinedOpen, SwappedDirectoryNeverLeaksTheOutside) {
  const std::string base = base_path();
  make_directory(root_ + "/d");
  write_file(root_ + "/d/f.txt", "inside");
  write_file(base + "/outside/f.txt", "outside");
  make_symlink(base + "/outside", root_ + "/swap");
  const auto directory = ProjectDirectory::open(project_, GetParam());
  ASSERT_TRUE(directory.has_value());

  std::jthread swapper([this](std::stop_token stop) {
    const std::string d = root_ + "/d";
    const std::string swap = root_ + "/swap";
    while (!stop.stop_requested())
      ::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
  });
  int reads = 0;
  int leaks = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until) {
    if (auto opened = directory->open_request_path("d/f.txt", O_RDONLY)) {
      ++reads;
      if (read_all(opened->fd.get()) != "inside") ++leaks;
    }
    if (auto page = list_project_directory(project_, "d", 0, 100)) {
      for (const auto& entry : page->entries) leaks += entry.name == "secret.txt" ? 1 : 0;
    }
  }
  swapper.request_stop();
  swapper.join();
  EXPECT_GT(reads, 0);
  EXPECT_EQ(leaks, 0);
}

INSTANTIATE_TEST_SUITE_P(Resolvers, ConfinedOpen,
                         ::testing::Values(Resolver::kKernelFirst, Resolver::kWalkOnly),
                         [](const auto& info) {
                           return info.param == Resolver::kKernelFirst ? "Kernel" : "Walk";
                         });

}  // namespace
}  // namespace quillmox::workspace
