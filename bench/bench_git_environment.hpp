#pragma once
// The environment the git benchmarks run git under: no global or system configuration, HOME in
// the benchmark's folder, fixed names.
#include <filesystem>

#include "platform/environment.hpp"

namespace quillmox::bench {

inline platform::Environment isolated_git_environment(const std::filesystem::path& home) {
  platform::Environment env;
  env.set("PATH", "/usr/bin:/bin");
  env.set("HOME", home.string());
  env.set("GIT_CONFIG_GLOBAL", "/dev/null");
  env.set("GIT_CONFIG_NOSYSTEM", "1");
  env.set("GIT_AUTHOR_NAME", "Bench");
  env.set("GIT_AUTHOR_EMAIL", "bench@example.com");
  env.set("GIT_COMMITTER_NAME", "Bench");
  env.set("GIT_COMMITTER_EMAIL", "bench@example.com");
  return env;
}

}  // namespace quillmox::bench
