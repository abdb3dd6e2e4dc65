#pragma once
// What a workspace shell needs of its pseudo-terminal, behind a seam so tests can script the
// output, its end and the failures: a started interpreter gives an output reader, an input
// writer, the console (resize, release) and the process (terminate, wait).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/result.hpp"
#include "platform/child_command.hpp"
#include "platform/environment.hpp"
#include "platform/pty.hpp"
#include "workspace/workspace_error.hpp"

namespace quillmox::workspace {

class ShellOutputSource {
 public:
  virtual ~ShellOutputSource() = default;
  // Blocks for output; 0 bytes is the end.
  virtual base::Result<std::size_t> read(std::span<char> buffer) = 0;
};

class ShellInputWriter {
 public:
  virtual ~ShellInputWriter() = default;
  virtual base::Status write_all(std::string_view bytes) = 0;
  virtual base::Status flush() = 0;
};

class ShellConsole {
 public:
  virtual ~ShellConsole() = default;
  virtual base::Status resize(base::TerminalGrid size) = 0;
  // Ends every reader once what is buffered has been read; idempotent.
  virtual void release() noexcept = 0;
};

class ShellProcess {
 public:
  virtual ~ShellProcess() = default;
  // Kills the interpreter and every process group of its session (its background jobs); a failure
  // is the caller's to ignore.
  virtual base::Status terminate() = 0;
  // Blocks until the interpreter has ended and been reaped; what it left running in its session
  // ends with it.
  virtual void wait_for_end() = 0;
};

struct StartedShell {
  std::unique_ptr<ShellOutputSource> output;
  std::unique_ptr<ShellInputWriter> input;
  std::unique_ptr<ShellConsole> console;
  std::shared_ptr<ShellProcess> process;
};

struct ShellLaunch {
  std::string root;  // the working directory
  base::TerminalGrid size;
  // The environment the interpreter starts from; absent: this process's.
  std::optional<platform::Environment> environment;
};

// Starts an interpreter; every failure is already a workspace error.
using ShellLauncher = std::function<WorkspaceResult<StartedShell>(const ShellLaunch&)>;

// internal with the pseudo-terminal layer's own text, retryable.
protocol::WorkspaceError workspace_error_from_pty(const base::Error& error);

// The interpreter: the user's shell with no arguments in the project root, told it runs in a
// 256-colour terminal, with no stale COLUMNS or LINES, and a UTF-8 locale when none is chosen.
platform::ChildCommand workspace_shell_command(const ShellLaunch& launch);

// The launcher on the real pseudo-terminal.
ShellLauncher pty_shell_launcher();

}  // namespace quillmox::workspace
