// The input queue on a real pseudo-terminal whose reader (cat, into a file) is stopped with
// SIGSTOP and continued: nobody who pushes waits, the stall is reported once each way, an entry
// beyond the bound is refused, and every queued byte arrives once, in order.
#include "platform/input_queue.hpp"

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tests/temp_dir.hpp"

namespace quillmox::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the queue reported and which entries it finished, in order.
struct Journal {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;

  void add(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
    changed.notify_all();
  }
  bool wait_for(const std::string& event, std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] {
      for (const std::string& e : events)
        if (e == event) return true;
      return false;
    });
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return events;
  }
};

InputQueue::StallObserver journal_stalls(Journal& journal) {
  return [&journal](const InputStall& stall) {
    if (stall.phase == InputStall::Phase::kBegan) {
      journal.add(stall.refusing ? "stall refusing" : "stall");
    } else {
      journal.add("resumed refused=" + std::to_string(stall.refused));
    }
  };
}

// The mode the reader sets on its terminal before it reads.
enum class ReaderMode : std::uint8_t {
  // Raw and without echo, so what arrives is exactly what was written and no output piles up.
  kRaw,
  // The terminal's own default: canonical, with echo.
  kLine,
};

struct CatOnPty {
  explicit CatOnPty(const std::filesystem::path& out, ReaderMode mode = ReaderMode::kRaw) {
    auto pair = open_pty({80, 24});
    EXPECT_TRUE(pair) << pair.error().full_text();
    PtyCommand command("sh");
    const std::string setup = mode == ReaderMode::kRaw ? "stty raw -echo && " : "";
    command.args({"-c", setup + "exec cat > '" + out.string() + "'"});
    auto spawned = pair->slave.spawn(command);
    EXPECT_TRUE(spawned) << spawned.error().full_text();
    child.emplace(std::move(*spawned));
    { PtySlave released = std::move(pair->slave); }
    auto taken = pair->master.take_writer();
    EXPECT_TRUE(taken);
    writer.emplace(std::move(*taken));
    master.emplace(std::move(pair->master));
  }
  ~CatOnPty() {
    if (child) {
      // Clean-up: the child may have ended already.
      (void)::kill(child->pid(), SIGCONT);
      (void)child->kill();
      (void)child->wait();
    }
  }
  std::optional<PtyMaster> master;
  std::optional<PtyWriter> writer;
  std::optional<PtyChild> child;
};

bool file_reaches(const std::filesystem::path& path, std::size_t size) {
  const auto deadline = Clock::now() + 20s;
  while (Clock::now() < deadline) {
    if (testing::read_file(path).size() >= size) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(InputQueueOnPty, AStoppedReaderHoldsNoWriterAndLosesNothing) {
  testing::TempDir dir("qm-input-queue");
  const auto out = dir.path() / "received";
  CatOnPty pty(out);
  ASSERT_TRUE(pty.writer);
  // The reader has set its terminal's mode once "ready" has come through.
  auto destination = pty_input_destination(std::move(*pty.writer));
  ASSERT_TRUE(destination) << destination.error().full_text();
  Journal journal;
  // Only the refusal may begin this stall: the writer waits for room while the entries are
  // pushed, and on a loaded machine that could outlast any short time-based stall (which the
  // next test covers).
  auto queue = InputQueue::start(
      std::move(*destination),
      InputQueueOptions{.max_pending_bytes = 256 * 1024, .stall_after = 1h, .wait_slice = 20ms},
      journal_stalls(journal));
  ASSERT_TRUE(queue) << queue.error().full_text();

  ASSERT_EQ((*queue)->push("ready\n", [&] { journal.add("written ready"); }), InputPush::kQueued);
  ASSERT_TRUE(file_reaches(out, 6));
  ASSERT_EQ(::kill(pty.child->pid(), SIGSTOP), 0);

  // Far more than the terminal holds: every push returns at once.
  std::string expected = "ready\n";
  const auto pushing = Clock::now();
  std::size_t queued = 0;
  for (int i = 0; i < 600; ++i) {
    std::string line = "entry " + std::to_string(i) + " " + std::string(1000, 'x') + "\n";
    const InputPush pushed =
        (*queue)->push(line, [&journal, i] { journal.add("written " + std::to_string(i)); });
    if (pushed == InputPush::kFull) break;
    ASSERT_EQ(pushed, InputPush::kQueued);
    expected += line;
    ++queued;
  }
  EXPECT_LT(Clock::now() - pushing, 5s);
  EXPECT_GT(queued, 100u);
  EXPECT_LT(queued, 600u) << "the bound refused the rest";
  EXPECT_TRUE((*queue)->refusing());
  ASSERT_TRUE(journal.wait_for("stall refusing"));

  ASSERT_EQ(::kill(pty.child->pid(), SIGCONT), 0);
  ASSERT_TRUE(journal.wait_for("resumed refused=1"));
  ASSERT_TRUE(file_reaches(out, expected.size()));
  EXPECT_EQ(testing::read_file(out), expected);
  EXPECT_FALSE((*queue)->refusing());

  // Each entry finished once, in order; the stall reported once each way.
  std::vector<std::string> written{"written ready"};
  for (std::size_t i = 0; i < queued; ++i) written.push_back("written " + std::to_string(i));
  std::vector<std::string> got_written, got_stalls;
  for (const std::string& event : journal.taken())
    (event.rfind("written", 0) == 0 ? got_written : got_stalls).push_back(event);
  EXPECT_EQ(got_written, written);
  EXPECT_EQ(got_stalls, (std::vector<std::string>{"stall refusing", "resumed refused=1"}));
}

TEST(InputQueueOnPty, AStallWithoutRefusalIsReportedAfterItsTime) {
  testing::TempDir dir("qm-input-queue");
  const auto out = dir.path() / "received";
  CatOnPty pty(out);
  auto destination = pty_input_destination(std::move(*pty.writer));
  ASSERT_TRUE(destination);
  Journal journal;
  auto queue = InputQueue::start(std::move(*destination),
                                 InputQueueOptions{.stall_after = 300ms, .wait_slice = 20ms},
                                 journal_stalls(journal));
  ASSERT_TRUE(queue);
  ASSERT_EQ((*queue)->push("ready\n"), InputPush::kQueued);
  ASSERT_TRUE(file_reaches(out, 6));
  ASSERT_EQ(::kill(pty.child->pid(), SIGSTOP), 0);
  const std::string paste(64 * 1024, 'p');  // a paste larger than the terminal's buffers
  ASSERT_EQ((*queue)->push(paste), InputPush::kQueued);
  ASSERT_TRUE(journal.wait_for("stall"));
  ASSERT_EQ(::kill(pty.child->pid(), SIGCONT), 0);
  ASSERT_TRUE(journal.wait_for("resumed refused=0"));
  ASSERT_TRUE(file_reaches(out, 6 + paste.size()));
  EXPECT_EQ(testing::read_file(out), "ready\n" + paste);
  EXPECT_EQ(journal.taken(), (std::vector<std::string>{"stall", "resumed refused=0"}));
}

// Once the reader has ended, the master reports a hang-up, but what it does with input depends
// on the mode the reader left: raw, the closed side's buffers fill within some kilobytes and the
// master refuses more; in line mode with no line pending, the closed side's line discipline
// discards what comes without end, so the master keeps taking it. Either way the writer fails
// with EIO at its next write, and from then on pushes fail with that error.
TEST(InputQueueOnPty, AnEndedTerminalFailsLaterPushes) {
  for (const ReaderMode mode : {ReaderMode::kRaw, ReaderMode::kLine}) {
    for (const bool paste_first : {true, false}) {
      SCOPED_TRACE(std::string(mode == ReaderMode::kRaw ? "raw" : "line mode") +
                   (paste_first ? ", a paste then keys" : ", keys"));
      testing::TempDir dir("qm-input-queue");
      const auto out = dir.path() / "received";
      CatOnPty ended(out, mode);
      auto destination = pty_input_destination(std::move(*ended.writer));
      ASSERT_TRUE(destination);
      auto queue = InputQueue::start(std::move(*destination));
      ASSERT_TRUE(queue);
      // The reader has set its terminal's mode once "ready" has come through.
      ASSERT_EQ((*queue)->push("ready\n"), InputPush::kQueued);
      ASSERT_TRUE(file_reaches(out, 6));
      ASSERT_TRUE(ended.child->kill());
      (void)ended.child->wait();  // only reaped
      // A paste larger than the terminal's buffers, then keys a few milliseconds apart.
      if (paste_first) {
        ASSERT_EQ((*queue)->push(std::string(64 * 1024, 'x')), InputPush::kQueued);
      }
      const auto deadline = Clock::now() + 20s;
      while ((*queue)->push("x") != InputPush::kFailed && Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
      ASSERT_EQ((*queue)->push("x"), InputPush::kFailed);
      ASSERT_TRUE((*queue)->failure());
      EXPECT_EQ((*queue)->failure()->message(), "Input/output error (os error 5)");
    }
  }
}

// A destination that never has room, and tells when it is released.
class NoRoom final : public InputDestination {
 public:
  explicit NoRoom(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  ~NoRoom() override { journal_->add("released"); }
  base::Result<std::size_t> write_now(std::string_view) override { return std::size_t{0}; }
  base::Result<bool> wait_for_room(std::chrono::milliseconds timeout) override {
    std::this_thread::sleep_for(timeout);
    return false;
  }

 private:
  std::shared_ptr<Journal> journal_;
};

TEST(InputQueue, CloseStopsAWriterWaitingForRoom) {
  auto journal = std::make_shared<Journal>();
  auto queue =
      InputQueue::start(std::make_unique<NoRoom>(journal), InputQueueOptions{.wait_slice = 10ms});
  ASSERT_TRUE(queue);
  ASSERT_EQ((*queue)->push("never written", [&] { journal->add("written"); }), InputPush::kQueued);
  (*queue)->close();
  EXPECT_EQ((*queue)->push("later"), InputPush::kFailed);
  EXPECT_EQ((*queue)->failure()->message(), "the input queue is closed");
  queue->reset();
  ASSERT_TRUE(journal->wait_for("released"));
  EXPECT_EQ(journal->taken(), std::vector<std::string>{"released"});
}

}  // namespace
}  // namespace quillmox::platform
