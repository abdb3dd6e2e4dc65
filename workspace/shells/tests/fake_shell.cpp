/*
 * Plays an interpreter from memory, so that a test can decide when output arrives, when it ends
 * and what fails. The four parts given out by a start all point back to one FakeShell, whose mutex
 * guards the whole script and record. A blocked read or wait sleeps on the shared condition
 * variable until the test, or another part, changes the state and notifies. The launcher keeps
 * each launch and each started shell in a state of its own, where the test finds them again.
 */
#include "workspace/shells/tests/fake_shell.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace quillmox::workspace::testing {

class FakeShell::Output final : public ShellOutputSource {
 public:
  explicit Output(std::shared_ptr<FakeShell> shell) : shell_(std::move(shell)) {}
  base::Result<std::size_t> read(std::span<char> buffer) override {
    std::unique_lock lock(shell_->mutex_);
    // Counted before the wait and under the lock, so once a test sees the count rise, that read
    // has already blocked or finished.
    ++shell_->reads_;
    shell_->changed_.notify_all();
    shell_->changed_.wait(lock, [&] {
      return !shell_->chunks_.empty() || shell_->output_ended_ || shell_->read_fails_ ||
             shell_->released_;
    });
    // Checked before the chunks, so a scripted failure overtakes output that was fed but not yet
    // read.
    if (shell_->read_fails_) return base::fail(base::Error("scripted read failure"));
    // Woken with no chunk left, so the output ended or the console was released. Chunks still
    // queued at that point are handed out first, as the release promises.
    if (shell_->chunks_.empty()) return std::size_t{0};
    std::string& front = shell_->chunks_.front();
    // One read never joins chunks, and a chunk larger than the buffer is spread over several:
    // "hello" with room for 3 gives "hel", then "lo". An empty chunk gives 0 bytes, which a reader
    // takes for the end.
    const std::size_t n = std::min(front.size(), buffer.size());
    std::memcpy(buffer.data(), front.data(), n);
    front.erase(0, n);
    if (front.empty()) shell_->chunks_.pop_front();
    return n;
  }

 private:
  std::shared_ptr<FakeShell> shell_;
};

class FakeShell::Input final : public ShellInputWriter {
 public:
  explicit Input(std::shared_ptr<FakeShell> shell) : shell_(std::move(shell)) {}
  base::Status write_all(std::string_view bytes) override {
    std::lock_guard lock(shell_->mutex_);
    // A refused write leaves no trace in the recorded input. The failure stays set, so later
    // writes are refused too.
    if (shell_->input_failure_) return base::fail(base::Error(*shell_->input_failure_));
    shell_->input_.append(bytes);
    return {};
  }
  base::Status flush() override { return {}; }

 private:
  std::shared_ptr<FakeShell> shell_;
};

class FakeShell::Console final : public ShellConsole {
 public:
  explicit Console(std::shared_ptr<FakeShell> shell) : shell_(std::move(shell)) {}
  base::Status resize(base::TerminalGrid size) override {
    std::lock_guard lock(shell_->mutex_);
    if (shell_->resize_failure_) return base::fail(base::Error(*shell_->resize_failure_));
    shell_->resizes_.push_back(size);
    return {};
  }
  void release() noexcept override {
    std::lock_guard lock(shell_->mutex_);
    shell_->released_ = true;
    shell_->changed_.notify_all();
  }

 private:
  std::shared_ptr<FakeShell> shell_;
};

class FakeShell::Process final : public ShellProcess {
 public:
  explicit Process(std::shared_ptr<FakeShell> shell) : shell_(std::move(shell)) {}
  // Ends the process but not its output: a blocked read goes on waiting until the release or the
  // scripted end.
  base::Status terminate() override {
    std::lock_guard lock(shell_->mutex_);
    shell_->terminated_ = true;
    shell_->process_ended_ = true;
    shell_->changed_.notify_all();
    return {};
  }
  void wait_for_end() override {
    std::unique_lock lock(shell_->mutex_);
    shell_->changed_.wait(lock, [&] { return shell_->process_ended_; });
  }

 private:
  std::shared_ptr<FakeShell> shell_;
};

void FakeShell::feed(std::string chunk) {
  std::lock_guard lock(mutex_);
  chunks_.push_back(std::move(chunk));
  // Readers and the process waiter share one condition variable, so all are woken and each checks
  // its own condition; waking just one could pick the wrong thread.
  changed_.notify_all();
}
void FakeShell::end_output() {
  std::lock_guard lock(mutex_);
  output_ended_ = true;
  changed_.notify_all();
}
void FakeShell::fail_next_read() {
  std::lock_guard lock(mutex_);
  read_fails_ = true;
  changed_.notify_all();
}
// Leaves terminated_ alone, so a test can tell an interpreter that ended by itself from one that
// was killed.
void FakeShell::end_process() {
  std::lock_guard lock(mutex_);
  process_ended_ = true;
  changed_.notify_all();
}
std::string FakeShell::input() const {
  std::lock_guard lock(mutex_);
  return input_;
}
std::vector<base::TerminalGrid> FakeShell::resizes() const {
  std::lock_guard lock(mutex_);
  return resizes_;
}
bool FakeShell::terminated() const {
  std::lock_guard lock(mutex_);
  return terminated_;
}
bool FakeShell::released() const {
  std::lock_guard lock(mutex_);
  return released_;
}
std::size_t FakeShell::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}
void FakeShell::fail_resize(std::string text) {
  std::lock_guard lock(mutex_);
  resize_failure_ = std::move(text);
}
void FakeShell::fail_input(std::string text) {
  std::lock_guard lock(mutex_);
  input_failure_ = std::move(text);
}

// The shell must already be owned by a shared_ptr, or shared_from_this throws. Each part then
// holds a share, which keeps the script alive for threads still blocked in it.
StartedShell FakeShell::start() {
  std::shared_ptr<FakeShell> self = shared_from_this();
  return StartedShell{std::make_unique<Output>(self), std::make_unique<Input>(self),
                      std::make_unique<Console>(self), std::make_shared<Process>(self)};
}

ShellLauncher FakeLauncher::launcher() {
  // Captures the shared state and not this, so the launcher stays usable after the FakeLauncher is
  // gone.
  return [shared = shared_](const ShellLaunch& launch) -> WorkspaceResult<StartedShell> {
    std::lock_guard lock(shared->mutex);
    shared->launches.push_back(launch);
    if (shared->failure) {
      // Taking the text also clears it, so only one launch fails. That launch is recorded but adds
      // no shell: after one failure and one success, launches() is 2 and shell(0) is the second
      // launch's.
      const std::string text = *std::exchange(shared->failure, std::nullopt);
      return tl::unexpected(workspace_error_from_pty(base::Error(text)));
    }
    auto shell = std::make_shared<FakeShell>();
    shared->shells.push_back(shell);
    return shell->start();
  };
}
void FakeLauncher::fail_next(std::string text) {
  std::lock_guard lock(shared_->mutex);
  shared_->failure = std::move(text);
}
std::size_t FakeLauncher::launches() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->launches.size();
}
std::shared_ptr<FakeShell> FakeLauncher::shell(std::size_t index) const {
  std::lock_guard lock(shared_->mutex);
  return shared_->shells.at(index);
}
// Needs at least one launch that succeeded, since back() on an empty vector is undefined; shell()
// throws for a bad index instead.
std::shared_ptr<FakeShell> FakeLauncher::last() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->shells.back();
}
std::vector<ShellLaunch> FakeLauncher::seen() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->launches;
}

}  // namespace quillmox::workspace::testing
