#include "platform/default_shell.hpp"

#include "base/utf8.hpp"

namespace quillmox::platform {

// The file's existence isn't checked: "/opt/zsh" is returned as it stands, while a bare "zsh"
// gives /bin/sh.
std::string default_shell(const base::EnvLookup& env) {
  std::optional<std::string> shell = env("SHELL");
  if (shell && !shell->empty() && shell->front() == '/' && base::is_valid_utf8(*shell)) {
    return *shell;
  }
  return "/bin/sh";
}

}  // namespace quillmox::platform
