// Hostile but ordinary files, as a new user's project may hold them, through both callers of the
// workspace's reads: the phone's service (a read_file or list_directory request) and the desktop's
// panel (its preview and listing). Each preview keeps within the memory bound it is given, and a
// directory swapped for a link to the outside while both read never shows a byte from outside.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdio.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "desktop/panel/workspace_files.hpp"
#include "platform/process_usage.hpp"
#include "protocol/workspace/response.hpp"
#include "platform/tests/run_program.hpp"
#include "platform/tests/temp_dir.hpp"
#include "workspace/executor/workspace_executor.hpp"
#include "workspace/project_root.hpp"

namespace quillmox::desktop::panel {
namespace {

namespace fs = std::filesystem;
namespace op = protocol::workspace_op;

// What either side answered, in the panel's flattened form, or the failure's text.
struct Answer {
  std::optional<FilePreviewDto> preview;
  std::vector<std::string> names;
  std::string error;
};

class Side {
 public:
  virtual ~Side() = default;
  virtual Answer preview(const std::string& path) = 0;
  virtual Answer list(const std::string& path) = 0;
};

class PhoneService final : public Side {
 public:
  explicit PhoneService(const workspace::ProjectRoot& project)
      : service_(workspace::new_workspace_service(project.root, project.project_id)),
        project_id_(project.project_id) {}

  Answer preview(const std::string& path) override {
    const auto result = run(op::ReadFile{path, 4294967295u, protocol::ImageVariant::kOriginal});
    Answer answer;
    if (const auto* error = std::get_if<protocol::WorkspaceError>(&result)) {
      answer.error = error->message;
    } else {
      answer.preview =
          flatten_file_preview(*protocol::workspace_payload<protocol::WorkspaceResponseKind::kFile>(
              std::get<protocol::WorkspaceResponse>(result)));
    }
    return answer;
  }
  Answer list(const std::string& path) override {
    const auto result = run(op::ListDirectory{path, 0, 100});
    Answer answer;
    if (const auto* error = std::get_if<protocol::WorkspaceError>(&result)) {
      answer.error = error->message;
    } else {
      const auto page = *protocol::workspace_payload<protocol::WorkspaceResponseKind::kDirectory>(
          std::get<protocol::WorkspaceResponse>(result));
      for (const auto& entry : page.entries) answer.names.push_back(entry.name);
    }
    return answer;
  }

 private:
  protocol::WorkspaceResult run(protocol::WorkspaceRequest operation) {
    return service_
        ->handle_workspace_request(workspace::RequestEnvelope{"r", project_id_, 4'000'000'000'000,
                                                              std::nullopt, std::move(operation)})
        .result;
  }

  std::shared_ptr<workspace::WorkspaceService> service_;
  std::string project_id_;
};

class DesktopPanel final : public Side {
 public:
  explicit DesktopPanel(std::string root) : root_(std::move(root)) {}

  Answer preview(const std::string& path) override {
    auto got = read_workspace_file_preview(setup_, root_, path, 20971520);
    Answer answer;
    if (got) answer.preview = std::move(*got);
    if (!got) answer.error = got.error();
    return answer;
  }
  Answer list(const std::string& path) override {
    auto got = list_workspace_page(setup_, root_, path, 0, 100);
    Answer answer;
    if (!got) answer.error = got.error();
    if (got) {
      for (const auto& entry : got->entries) answer.names.push_back(entry.name);
    }
    return answer;
  }

 private:
  GitSetup setup_;
  std::string root_;
};

class HostileFiles : public ::testing::TestWithParam<bool> {
 protected:
  HostileFiles() : base_(fs::canonical(dir_.path())), root_(base_ / "proj") {
    fs::create_directories(root_ / "hostile");
    fs::create_directories(base_ / "outside");
    const auto made = platform::testing::run_program(
        "/usr/bin/python3", {std::string(std::getenv("QUILLMOX_SOURCE_DIR")) +
                                 "/workspace/preview/tests/make_hostile_files.py",
                             (root_ / "hostile").string(), "1"});
    EXPECT_EQ(made.status, 0) << made.err;
    project_ = workspace::resolve_project_root(root_.string()).value();
    if (GetParam()) {
      side_ = std::make_unique<PhoneService>(project_);
    } else {
      side_ = std::make_unique<DesktopPanel>(root_.string());
    }
  }

  platform::testing::TempDir dir_{"qm-hostile"};
  fs::path base_;
  fs::path root_;
  workspace::ProjectRoot project_;
  std::unique_ptr<Side> side_;
};

// The peak resident memory one call adds, in bytes.
std::uint64_t peak_added_by(const std::function<void()>& call) {
  ::malloc_trim(0);  // what earlier cases freed is given back, so it does not hide this one's peak
  EXPECT_TRUE(platform::reset_own_peak_resident());
  const std::uint64_t before = platform::own_peak_resident_bytes().value_or(0);
  call();
  return platform::own_peak_resident_bytes().value_or(0) - before;
}

// Under the address sanitizer the resident peak is its allocator's, not the preview's: freed blocks
// wait in its quarantine (256 MiB) and every block carries red zones and shadow. The bounds are
// checked in the regular build; the sanitizer build checks every answer.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPeakIsThePreviews = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kPeakIsThePreviews = false;
#else
constexpr bool kPeakIsThePreviews = true;
#endif
#else
constexpr bool kPeakIsThePreviews = true;
#endif

TEST_P(HostileFiles, EachPreviewAnswersWithinItsMemoryBound) {
  struct Case {
    const char* path;
    std::string content;  // the flattened listing
    std::uint64_t bound;
  };
  std::string zip_listing;
  for (int i = 0; i < 50; ++i) {
    char line[32];
    std::snprintf(line, sizeof line, "0 B\td/%07d\n", i);
    zip_listing += line;
  }
  const Case cases[] = {
      // Listed up to the link, whose 128 MiB target is never read whole.
      {"hostile/link.7z",
       "4 B\tone.txt\n4 B\ttwo.txt\n6 B\tthree.txt\n… Showing the first 50 items", 64 << 20},
      // A name without an end is read to its cap only: the entry is named by the file's stem.
      {"hostile/endless.gz", "1852730990 B\tendless", 8 << 20},
      // 200,000 entries: the central directory is walked, only the kept 50 are held.
      {"hostile/many.zip", zip_listing + "… Showing the first 50 items", 16 << 20},
  };
  for (const Case& c : cases) {
    Answer got;
    const std::uint64_t added = peak_added_by([&] { got = side_->preview(c.path); });
    ASSERT_TRUE(got.preview.has_value()) << c.path << ": " << got.error;
    EXPECT_EQ(got.preview->kind, "archive") << c.path;
    EXPECT_EQ(got.preview->content, c.content) << c.path;
    if (kPeakIsThePreviews) {
      EXPECT_LT(added, c.bound) << c.path;
    }
  }
}

// A process in the project flips `d` between a directory and a link to the outside while the
// side reads d/f.txt and lists d, for two seconds; nothing from outside may show.
TEST_P(HostileFiles, ASwappedDirectoryShowsNothingFromOutside) {
  fs::create_directories(root_ / "d");
  std::ofstream(root_ / "d" / "f.txt") << "inside";
  std::ofstream(base_ / "outside" / "f.txt") << "outside";
  std::ofstream(base_ / "outside" / "secret.txt") << "outside";
  fs::create_directory_symlink(base_ / "outside", root_ / "swap");
  std::jthread swapper(
      [d = (root_ / "d").string(), swap = (root_ / "swap").string()](std::stop_token stop) {
        while (!stop.stop_requested())
          ::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
      });
  int answered = 0;
  int leaks = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until) {
    const Answer read = side_->preview("d/f.txt");
    if (read.preview) {
      ++answered;
      if (read.preview->content != "inside") ++leaks;
    }
    for (const std::string& name : side_->list("d").names) leaks += name == "secret.txt" ? 1 : 0;
  }
  swapper.request_stop();
  swapper.join();
  EXPECT_GT(answered, 0);
  EXPECT_EQ(leaks, 0);
}

INSTANTIATE_TEST_SUITE_P(Sides, HostileFiles, ::testing::Bool(), [](const auto& info) {
  return info.param ? "PhoneService" : "DesktopPanel";
});

}  // namespace
}  // namespace quillmox::desktop::panel
