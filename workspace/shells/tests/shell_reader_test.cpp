// The reader thread's body against a scripted terminal and a real pipe: chunk sizes and counts,
// the 64-chunk back-pressure, the end of output and the silent ends.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <thread>

#include "workspace/shells/tests/fake_shell.hpp"
#include "workspace/shells/workspace_shell.hpp"

namespace quillmox::workspace {
namespace {

using testing::FakeShell;

// Owns the descriptor and closes it when destroyed. A read of 0 means that the write end is closed
// and the pipe is drained, which the reader takes as the end of output.
class PipeSource final : public ShellOutputSource {
 public:
  explicit PipeSource(int fd) : fd_(fd) {}
  ~PipeSource() override { ::close(fd_); }
  base::Result<std::size_t> read(std::span<char> buffer) override {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n < 0) return base::fail_errno(errno);
    return static_cast<std::size_t>(n);
  }

 private:
  int fd_;
};

// Gives the condition up to ten seconds, yielding between tries so that the reader thread can run.
template <class Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Takes a copy under the lock; value() needs a cell that is not poisoned.
ShellDescriptor read_descriptor(base::PoisonCell<ShellDescriptor>& cell) {
  return cell.with([](const ShellDescriptor& d) { return d; }).value();
}

TEST(ShellReader, AHundredThousandBytesComeAsChunksCountedOneEach) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::thread writer([fd = fds[1]] {
    const std::string bytes(100000, 'y');
    std::size_t written = 0;
    // A pipe write may take only part of the bytes, so the loop goes on from where the last one
    // stopped. It has its own thread because 100000 bytes exceed a default pipe's capacity and the
    // write blocks until the reader drains it.
    while (written < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  PipeSource source(fds[0]);
  base::PoisonCell<ShellDescriptor> descriptor;
  ShellChunkQueue queue = ShellChunkQueue::bounded(kShellOutputQueueChunks);
  std::thread reader([&] { read_shell_output(source, std::move(queue.sender), descriptor); });
  std::size_t chunks = 0, bytes = 0;
  for (;;) {
    platform::TryReceiveResult<ShellChunk> got = queue.receiver.try_receive();
    // The queue closes once the reader returns and drops its sender, and waiting chunks are
    // received first, so none are missed by leaving here.
    if (got.status == platform::ReceiveStatus::kClosed) break;
    if (got.status == platform::ReceiveStatus::kEmpty) {
      std::this_thread::yield();
      continue;
    }
    EXPECT_GE(got.value->size(), 1u);
    EXPECT_LE(got.value->size(), kShellReadBufferBytes);
    ++chunks;
    bytes += got.value->size();
  }
  writer.join();
  reader.join();
  EXPECT_EQ(bytes, 100000u);
  EXPECT_GE(chunks, 4u);  // 100000 bytes cannot fit in three reads of 32768
  const ShellDescriptor end = read_descriptor(descriptor);
  // The count goes up by one for each chunk, whatever its size, so it must match the number
  // received.
  EXPECT_EQ(end.last_output_seq, chunks);
  EXPECT_TRUE(end.exited);
}

// Runs the reader against a scripted terminal. start() is separate so that a test can feed or
// change the descriptor first, and it can be called only once because it moves the sender away.
struct ScriptedRun {
  std::shared_ptr<FakeShell> fake = std::make_shared<FakeShell>();
  StartedShell parts = fake->start();
  base::PoisonCell<ShellDescriptor> descriptor;
  ShellChunkQueue queue = ShellChunkQueue::bounded(kShellOutputQueueChunks);
  std::thread reader;

  void start() {
    reader = std::thread([this, sender = std::move(queue.sender)]() mutable {
      read_shell_output(*parts.output, std::move(sender), descriptor);
    });
  }
  // A joinable thread must be joined before it is destroyed. Ending the output wakes a reader
  // waiting in a read, and closing the receiver frees one blocked in a send; without both, the
  // join could hang.
  ~ScriptedRun() {
    if (reader.joinable()) {
      fake->end_output();
      queue.receiver.close();
      reader.join();
    }
  }
};

TEST(ShellReader, SixtyFourWaitingChunksStopTheReads) {
  ScriptedRun run;
  for (int i = 0; i < 100; ++i) run.fake->feed("x");
  run.start();
  // 64 queued and the 65th read, waiting in its send; no 66th read while nobody takes one.
  ASSERT_TRUE(eventually([&] { return read_descriptor(run.descriptor).last_output_seq == 65; }));
  // The count is raised before the send, so the blocked 65th chunk is already included.
  EXPECT_EQ(run.fake->reads(), 65u);
  // Taking one chunk frees one place: the 65th moves into the queue and the reader can read the
  // 66th, which then blocks in its turn.
  ASSERT_EQ(run.queue.receiver.try_receive().status, platform::ReceiveStatus::kReceived);
  // The count follows the read, so wait for the count: the read alone may be seen before it.
  ASSERT_TRUE(eventually([&] { return read_descriptor(run.descriptor).last_output_seq == 66u; }));
  EXPECT_EQ(run.fake->reads(), 66u);
}

TEST(ShellReader, EndsAndFailuresTable) {
  struct Case {
    const char* what;
    void (*script)(ScriptedRun&);
    bool exited;
    std::uint64_t seq;
  };
  const Case cases[] = {
      {"end of output with nothing read", [](ScriptedRun& r) { r.fake->end_output(); }, true, 0},
      {"end after two chunks",
       [](ScriptedRun& r) {
         r.fake->feed("a");
         r.fake->feed("b");
         r.fake->end_output();
       },
       true, 2},
      {"a read failure counts as the end", [](ScriptedRun& r) { r.fake->fail_next_read(); }, true,
       0},
      {"a dropped receiver ends it with exited untouched",
       [](ScriptedRun& r) {
         // Closed before the feed, so the send is sure to fail. The chunk was counted by then,
         // which is why the row expects 1.
         r.queue.receiver.close();
         r.fake->feed("lost");
       },
       false, 1},
      {"a poisoned descriptor ends it silently",
       [](ScriptedRun& r) {
         // Poisoned before the feed, while the reader has nothing to read, so counting the chunk
         // fails and it is never sent.
         r.descriptor.poison_for_test();
         r.fake->feed("lost");
       },
       false, 0},
  };
  for (const Case& c : cases) {
    ScriptedRun run;
    run.start();
    c.script(run);
    run.reader.join();
    base::PoisonCell<ShellDescriptor>& cell = run.descriptor;
    // A poisoned cell cannot be read back, so this row's exited and seq go unchecked and only the
    // queue is looked at.
    if (cell.is_poisoned()) {  // the chunk went nowhere
      EXPECT_NE(run.queue.receiver.try_receive().status, platform::ReceiveStatus::kReceived);
      continue;
    }
    const ShellDescriptor end = read_descriptor(cell);
    EXPECT_EQ(end.exited, c.exited) << c.what;
    EXPECT_EQ(end.last_output_seq, c.seq) << c.what;
  }
}

TEST(ShellReader, TheCountStaysAtItsLargestValue) {
  ScriptedRun run;
  // Nothing under the lock throws.
  (void)run.descriptor.with(
      [](ShellDescriptor& d) { d.last_output_seq = std::numeric_limits<std::uint64_t>::max(); });
  run.fake->feed("a");
  run.fake->end_output();
  run.start();
  run.reader.join();
  EXPECT_EQ(read_descriptor(run.descriptor).last_output_seq,
            std::numeric_limits<std::uint64_t>::max());
  // The count stops at its limit instead of wrapping to 0, and the chunk is still delivered.
  EXPECT_EQ(run.queue.receiver.try_receive().value, ShellChunk{'a'});
}

}  // namespace
}  // namespace quillmox::workspace
