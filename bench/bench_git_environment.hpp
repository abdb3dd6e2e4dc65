#pragma once
// The environment the git benchmarks run git under: no global or system configuration, HOME in
// the benchmark's folder, fixed names, and no automatic gc: a repack started by the set-up's
// commit would run in the background beside the first measurements. Like the tests' fixtures,
// the set-up runs the git CLI itself, plainly, as the user would.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/child_command.hpp"
#include "platform/environment.hpp"
#include "platform/piped_child.hpp"

namespace quillmox::bench {

inline platform::Environment isolated_git_environment(const std::filesystem::path& home) {
  platform::Environment env;
  env.set("PATH", "/usr/bin:/bin");
  env.set("HOME", home.string());
  env.set("GIT_CONFIG_GLOBAL", "/dev/null");
  env.set("GIT_CONFIG_NOSYSTEM", "1");
  env.set("GIT_CONFIG_COUNT", "2");
  env.set("GIT_CONFIG_KEY_0", "gc.auto");
  env.set("GIT_CONFIG_VALUE_0", "0");
  env.set("GIT_CONFIG_KEY_1", "maintenance.auto");
  env.set("GIT_CONFIG_VALUE_1", "false");
  env.set("GIT_AUTHOR_NAME", "Bench");
  env.set("GIT_AUTHOR_EMAIL", "bench@example.com");
  env.set("GIT_COMMITTER_NAME", "Bench");
  env.set("GIT_COMMITTER_EMAIL", "bench@example.com");
  return env;
}

// The git CLI in `cwd` under `env`; throws when it fails.
inline platform::CapturedRun run_git_cli(const std::filesystem::path& cwd,
                                         const std::vector<std::string>& args,
                                         const platform::Environment& env) {
  platform::ChildCommand git("git");
  git.args(args).cwd(cwd.string()).base_environment(env);
  git.env("GIT_TERMINAL_PROMPT", "0").env("GCM_INTERACTIVE", "Never");
  auto done = platform::run_captured(git);
  if (!done || done->status.code != 0) throw std::runtime_error("git failed");
  return std::move(*done);
}

}  // namespace quillmox::bench
