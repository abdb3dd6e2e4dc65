// Hostile but ordinary files, as a new user's project may hold them, through both callers of the
// workspace's reads: the phone's service (a read_file or list_directory request) and the desktop's
// panel (its preview and listing). Each preview keeps within the memory bound it is given, and a
// directory swapped for a link to the outside while both read never shows a byte from outside.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <algorithm>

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
  // The phone asks for an image's thumbnail; the panel always shows the file itself.
  virtual Answer preview(const std::string& path) = 0;
  virtual Answer list(const std::string& path) = 0;
  // Only the phone searches; the panel answers none.
  virtual std::optional<Answer> search(const std::string&) { return std::nullopt; }
};

class PhoneService final : public Side {
 public:
  explicit PhoneService(const workspace::ProjectRoot& project)
      : service_(workspace::new_workspace_service(project.root, project.project_id)),
        project_id_(project.project_id) {}

  Answer preview(const std::string& path) override {
    const auto result = run(op::ReadFile{path, 4294967295u, protocol::ImageVariant::kThumbnail});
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
  std::optional<Answer> search(const std::string& query) override {
    const auto result = run(op::SearchFiles{query, 100});
    Answer answer;
    if (const auto* error = std::get_if<protocol::WorkspaceError>(&result)) {
      answer.error = error->message;
    } else {
      const auto page = *protocol::workspace_payload<protocol::WorkspaceResponseKind::kFileSearch>(
          std::get<protocol::WorkspaceResponse>(result));
      for (const auto& entry : page.entries) answer.names.push_back(entry.path);
    }
    return answer;
  }

  protocol::WorkspaceResult run(protocol::WorkspaceRequest operation,
                                std::optional<std::string> key = std::nullopt) {
    return service_
        ->handle_workspace_request(workspace::RequestEnvelope{"r", project_id_, 4'000'000'000'000,
                                                              std::move(key), std::move(operation)})
        .result;
  }

 private:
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
  // The first reading may already hold what grew since the reset, and a later one less.
  const std::uint64_t after = platform::own_peak_resident_bytes().value_or(0);
  return after > before ? after - before : 0;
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

// How long one call took and the resident peak it added, as the test's output shows them.
struct Cost {
  double seconds = 0;
  std::uint64_t peak = 0;
};

Cost cost_of(const std::function<void()>& call) {
  Cost cost;
  const auto start = std::chrono::steady_clock::now();
  cost.peak = peak_added_by(call);
  cost.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return cost;
}

void report(const std::string& side, const std::string& what, const Cost& cost) {
  std::printf("[ cost ] %s %s: %.2f s, +%.1f MiB\n", side.c_str(), what.c_str(), cost.seconds,
              static_cast<double>(cost.peak) / (1 << 20));
}

// What the preview of a hostile file answers on each side: a kind and a MIME type or format, or
// a failure's text.
struct Expected {
  const char* path;
  const char* phone_kind;  // "error" for a failure
  const char* phone_detail;
  const char* panel_kind;
  const char* panel_detail;
};

// Each file costs what it declares only if a reader believes it: the images decode to their
// thumbnail (or, refused, are sent as they are), the database with the huge statement is over
// the bounds, the one of many large statements is listed within SQLite's heap limit, the 7z with
// only a link lists nothing and says so, the gzip whose name never ends and the 7z declaring
// millions of folders, plainly or inside its encoded header, cannot be read.
TEST_P(HostileFiles, HostileFilesCostWhatTheyShowNotWhatTheyDeclare) {
  const Expected cases[] = {
      {"hostile/bomb.png", "image", "image/jpeg", "image", "image/png"},
      {"hostile/screen.gif", "image", "image/jpeg", "image", "image/gif"},
      {"hostile/frame.gif", "image", "image/gif", "image", "image/gif"},
      {"hostile/lossless.webp", "image", "image/webp", "image", "image/webp"},
      {"hostile/canvas.webp", "image", "image/jpeg", "image", "image/webp"},
      {"hostile/frame.webp", "image", "image/webp", "image", "image/webp"},
      {"hostile/control.png", "image", "image/jpeg", "image", "image/png"},
      {"hostile/schema.db", "too_large", "", "too_large", ""},
      {"hostile/schemas.db", "database", "sqlite", "database", "sqlite"},
      {"hostile/only-link.7z", "archive", "7z", "archive", "7z"},
      {"hostile/endless.gz", "error", "archive could not be read", "error",
       "archive could not be read"},
      {"hostile/folders.7z", "error", "archive could not be read", "error",
       "archive could not be read"},
      {"hostile/encoded-folders.7z", "error", "archive could not be read", "error",
       "archive could not be read"},
  };
  const bool phone = GetParam();
  for (const Expected& c : cases) {
    Answer got;
    const Cost cost = cost_of([&] { got = side_->preview(c.path); });
    report(phone ? "phone" : "panel", c.path, cost);
    const std::string kind = got.preview ? got.preview->kind : "error";
    const std::string detail = got.preview ? got.preview->mime_type.value_or("") : got.error;
    EXPECT_EQ(kind, phone ? c.phone_kind : c.panel_kind) << c.path << ": " << got.error;
    EXPECT_EQ(detail, phone ? c.phone_detail : c.panel_detail) << c.path;
    if (kind == "archive") {
      EXPECT_EQ(got.preview->content, "") << c.path;
    }
    if (kPeakIsThePreviews) {
      EXPECT_LT(cost.peak, std::uint64_t{64} << 20) << c.path;
    }
    if (kPeakIsThePreviews && kind == "too_large") {
      EXPECT_LT(cost.seconds, 3.5) << c.path;
    }
  }
}

// Six thumbnails of the 8192x8192 screen at once stay within four single previews' bound.
TEST_P(HostileFiles, SixHostileThumbnailsAtOnce) {
  std::vector<Answer> answers(6);
  const Cost cost = cost_of([&] {
    std::vector<std::jthread> threads;
    for (Answer& answer : answers) {
      threads.emplace_back([&] { answer = side_->preview("hostile/screen.gif"); });
    }
  });
  report(GetParam() ? "phone" : "panel", "six screen.gif at once", cost);
  for (const Answer& answer : answers) {
    ASSERT_TRUE(answer.preview.has_value()) << answer.error;
    EXPECT_EQ(answer.preview->kind, "image");
  }
  if (kPeakIsThePreviews) {
    EXPECT_LT(cost.peak, std::uint64_t{256} << 20);
  }
}

// Root ignores mode bits, so the unreadable directory is read by a child that drops to nobody;
// its exit status says whether every check held.
bool as_nobody(const std::function<bool()>& check) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// A directory nested deeper than PATH_MAX and one that cannot be opened: the search passes over
// both and still finds the file at the root, and their parents list them.
TEST_P(HostileFiles, ASearchPassesOverWhatItCannotRead) {
  std::ofstream(root_ / "top.txt") << "top";
  // 17 levels of 250-byte names: 4272 bytes, past PATH_MAX; made level by level from each
  // directory's descriptor, as no single path may name the last ones.
  const std::string level(250, 'n');
  int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string parent_of_deepest = "deep";
  ASSERT_EQ(::mkdirat(fd, "deep", 0755), 0);
  for (int i = 0; i <= 17; ++i) {
    const char* name = i == 0 ? "deep" : level.c_str();
    if (i > 0) {
      ASSERT_EQ(::mkdirat(fd, name, 0755), 0);
    }
    const int next = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(fd = next, 0);
    if (i > 0 && i < 17) parent_of_deepest += "/" + level;
  }
  ::close(::openat(fd, "deep-top.txt", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  ::close(fd);
  fs::create_directories(root_ / "locked" / "inner");
  std::ofstream(root_ / "locked" / "inner" / "top-secret.txt") << "x";
  ASSERT_EQ(::chmod(base_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((root_ / "locked").c_str(), 0), 0);

  const bool found = as_nobody([&] {
    const auto hits = side_->search("top");
    const bool search_ok =
        !hits || (hits->error.empty() && hits->names == std::vector<std::string>{"top.txt"});
    const Answer root = side_->list("");
    const Answer deep_parent = side_->list(parent_of_deepest);
    const auto has = [](const Answer& answer, const std::string& name) {
      return std::ranges::find(answer.names, name) != answer.names.end();
    };
    return search_ok && root.error.empty() && has(root, "locked") && has(root, "top.txt") &&
           deep_parent.error.empty() && deep_parent.names == std::vector<std::string>{level};
  });
  EXPECT_TRUE(found);
  ASSERT_EQ(::chmod((root_ / "locked").c_str(), 0755), 0);
  (void)platform::testing::run_program("/bin/rm", {"-rf", (root_ / "deep").string()});
}

// The phone's retries are answered from kept answers; 300 different keys for a 1 MiB image keep
// no more than the cache's byte bound. The panel keeps no answers.
TEST(KeptAnswers, ThreeHundredKeyedReadsOfAMegabyteImageKeepTheByteBound) {
  platform::testing::TempDir dir("qm-kept");
  const fs::path root = fs::canonical(dir.path());
  std::string image = "\x89PNG\r\n\x1a\n";
  image += std::string("\0\0\0\rIHDR\0\0\0\x10\0\0\0\x10", 16);
  image.resize(1 << 20, 'p');
  std::ofstream(root / "big.png", std::ios::binary) << image;
  PhoneService phone(workspace::resolve_project_root(root.string()).value());
  std::size_t whole = 0;
  const Cost cost = cost_of([&] {
    for (int i = 0; i < 300; ++i) {
      const auto result =
          phone.run(op::ReadFile{"big.png", 4294967295u, protocol::ImageVariant::kThumbnail},
                    "key-" + std::to_string(i));
      const auto* response = std::get_if<protocol::WorkspaceResponse>(&result);
      const auto* file =
          response ? protocol::workspace_payload<protocol::WorkspaceResponseKind::kFile>(*response)
                   : nullptr;
      const auto* shown = file ? std::get_if<protocol::FilePreviewImage>(file) : nullptr;
      whole += shown != nullptr && shown->bytes.size() == image.size() ? 1 : 0;
    }
  });
  report("phone", "300 keyed reads of a 1 MiB image", cost);
  EXPECT_EQ(whole, 300u);
  if (kPeakIsThePreviews) {
    EXPECT_LT(cost.peak, std::uint64_t{64} << 20);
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
