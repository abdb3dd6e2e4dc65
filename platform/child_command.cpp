/*
 * Gathers what a child is to run through chained setters that only store their values, so nothing
 * is checked until it is used. Sets and removes share one ordered list, which final_environment
 * replays on a copy of the base. The program search stands apart from the class: resolve_program
 * walks the path, and find_executable wraps it, dropping the reason of a miss.
 */
#include "platform/child_command.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/child_environment.hpp"

namespace quillmox::platform {

ChildCommand::ChildCommand(std::string program) : program_(std::move(program)) {}

ChildCommand& ChildCommand::arg(std::string value) {
  args_.push_back(std::move(value));
  return *this;
}

ChildCommand& ChildCommand::name_shown(std::string name) {
  name_shown_ = std::move(name);
  return *this;
}

ChildCommand& ChildCommand::args(const std::vector<std::string>& values) {
  args_.insert(args_.end(), values.begin(), values.end());
  return *this;
}

ChildCommand& ChildCommand::cwd(std::string directory) {
  cwd_ = std::move(directory);
  return *this;
}

ChildCommand& ChildCommand::env(std::string name, std::string value) {
  edits_.push_back(Edit{std::move(name), std::move(value)});
  return *this;
}

ChildCommand& ChildCommand::env_remove(std::string name) {
  edits_.push_back(Edit{std::move(name), std::nullopt});
  return *this;
}

ChildCommand& ChildCommand::base_environment(Environment environment) {
  base_ = std::move(environment);
  return *this;
}

ChildCommand& ChildCommand::keep_gui_bridge_variables() {
  keep_bridge_variables_ = true;
  return *this;
}

Environment ChildCommand::final_environment() const {
  // Without a base, the process environment is read at this call, not when the command was built.
  Environment environment = base_ ? *base_ : Environment::of_current_process();
  // The last edit of a name wins: setting A and then removing it leaves A absent.
  for (const auto& edit : edits_) {
    if (edit.value) {
      environment.set(edit.name, *edit.value);
    } else {
      environment.remove(edit.name);
    }
  }
  if (!keep_bridge_variables_) strip_gui_bridge_variables(environment);
  strip_desktop_host_variables(environment);
  return environment;
}

base::Result<std::string> resolve_program(std::string_view program, std::string_view search_path) {
  if (program.empty()) return base::fail_errno(ENOENT);
  if (program.find('/') != std::string_view::npos) return std::string(program);
  bool refused = false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = search_path.find(':', start);
    // With no colon left the count is huge and substr cuts it at the end. "/bin::/usr" yields
    // "/bin", "" and "/usr"; an empty path yields one empty entry.
    std::string_view directory = search_path.substr(start, colon - start);
    std::string candidate = directory.empty() ? std::string(".") : std::string(directory);
    candidate.append("/").append(program);
    struct stat info {};
    if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
      // Remembered rather than returned, since a later directory may still hold a file that can be
      // run.
      refused = true;
    }
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return base::fail_errno(refused ? EACCES : ENOENT);
}

std::optional<std::string> find_executable(std::string_view program, std::string_view search_path) {
  auto found = resolve_program(program, search_path);
  if (!found) return std::nullopt;
  return std::move(*found);
}

}  // namespace quillmox::platform
