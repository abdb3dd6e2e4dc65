#pragma once
// What a child process runs, shared by the pseudo-terminal and the pipe spawns: program,
// arguments, working directory and the environment, given as a base (this process's environment
// unless replaced) with set and remove edits applied in order.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/environment.hpp"

namespace quillmox::platform {

class ChildCommand {
 public:
  explicit ChildCommand(std::string program);

  ChildCommand& arg(std::string value);
  // What the child sees as its own name (argv[0]) when that is not the program run: a program
  // found by a search of our own is run by its path under the name it was asked by.
  ChildCommand& name_shown(std::string name);
  ChildCommand& args(const std::vector<std::string>& values);
  ChildCommand& cwd(std::string directory);
  ChildCommand& env(std::string name, std::string value);
  ChildCommand& env_remove(std::string name);
  ChildCommand& base_environment(Environment environment);
  // Lets the QUILLMOX_GUI_* bridge variables through. Only the relay child, whose credentials
  // they are, is started this way; every other child loses them.
  ChildCommand& keep_gui_bridge_variables();

  const std::string& program() const noexcept { return program_; }
  const std::vector<std::string>& arguments() const noexcept { return args_; }
  const std::string& shown_name() const noexcept { return name_shown_ ? *name_shown_ : program_; }
  const std::optional<std::string>& working_directory() const noexcept { return cwd_; }
  // The environment the child gets: the base, the edits in order, then the bridge variables
  // stripped unless they are kept, and the desktop host variables stripped always (both last,
  // whatever the edits say).
  Environment final_environment() const;

 private:
  struct Edit {
    std::string name;
    std::optional<std::string> value;  // absent: remove
  };
  std::string program_;
  std::vector<std::string> args_;
  std::optional<std::string> name_shown_;
  std::optional<std::string> cwd_;
  std::optional<Environment> base_;
  std::vector<Edit> edits_;
  bool keep_bridge_variables_ = false;
};

// The search path of a child whose environment has no PATH.
inline constexpr std::string_view kDefaultSearchPath = "/bin:/usr/bin";

// The executable `program` names on `search_path` (entries split at ":", an empty entry is the
// current directory): the first regular, executable file. A program with "/" is returned as is.
std::optional<std::string> find_executable(std::string_view program, std::string_view search_path);

// The same search with the reason of a miss: ENOENT, or EACCES when a regular file of that name
// exists on the path but none may be run (as a shell reports it).
base::Result<std::string> resolve_program(std::string_view program, std::string_view search_path);

}  // namespace quillmox::platform
