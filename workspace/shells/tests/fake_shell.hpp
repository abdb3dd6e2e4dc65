#pragma once
// A scripted interpreter for the shell manager's tests: the test feeds output and ends it, and
// reads back the input, the resizes and whether it was terminated or released. Reads block like
// a terminal's until output, the end or the release.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "workspace/shells/shell_pty.hpp"

namespace quillmox::workspace::testing {

class FakeShell : public std::enable_shared_from_this<FakeShell> {
 public:
  void feed(std::string chunk);
  void end_output();      // the reader gets 0 once what is fed has been read
  void fail_next_read();  // the reader gets an error
  void end_process();     // the interpreter ends: the waiter releases the console

  std::string input() const;
  std::vector<base::TerminalGrid> resizes() const;
  bool terminated() const;
  bool released() const;
  std::size_t reads() const;
  void fail_resize(std::string text);
  void fail_input(std::string text);

  // The parts handed to the manager.
  StartedShell start();

 private:
  class Output;
  class Input;
  class Console;
  class Process;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> chunks_;
  bool output_ended_ = false;
  bool read_fails_ = false;
  bool process_ended_ = false;
  bool terminated_ = false;
  bool released_ = false;
  std::size_t reads_ = 0;
  std::string input_;
  std::vector<base::TerminalGrid> resizes_;
  std::optional<std::string> resize_failure_;
  std::optional<std::string> input_failure_;
};

// Starts a new FakeShell per launch, or fails the next launch with a pty text.
class FakeLauncher {
 public:
  ShellLauncher launcher();
  void fail_next(std::string text);
  std::size_t launches() const;
  std::shared_ptr<FakeShell> shell(std::size_t index) const;
  std::shared_ptr<FakeShell> last() const;
  std::vector<ShellLaunch> seen() const;

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<FakeShell>> shells;
    std::vector<ShellLaunch> launches;
    std::optional<std::string> failure;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace quillmox::workspace::testing
