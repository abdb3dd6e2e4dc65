#pragma once
// How a session's program name becomes the program that is started.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"

namespace quillmox::agent_process {

struct ResolvedCommand {
  std::string program;
  std::vector<std::string> args;
  friend bool operator==(const ResolvedCommand&, const ResolvedCommand&) = default;
};

// The program and arguments unchanged: on this platform the spawn itself searches PATH, and no
// script needs a wrapper.
ResolvedCommand resolve_program_path(std::string program, std::vector<std::string> args);

// True when `path` names an existing regular file (links followed).
using RegularFileTest = std::function<bool(const std::string& path)>;

// The Windows rule, kept as a pure function over an injected environment and file test: a
// program found (on PATH with PATHEXT, or as a given path) as a .bat or .cmd file runs as
// `ComSpec` "/d" "/c" program args...; everything else, and every lookup failure, is unchanged.
ResolvedCommand resolve_windows_program_path(std::string_view program,
                                             const std::vector<std::string>& args,
                                             const base::EnvLookup& env,
                                             const RegularFileTest& is_regular_file);

}  // namespace quillmox::agent_process
