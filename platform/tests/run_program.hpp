#pragma once
// Test helper: runs a program to its end with chosen arguments and environment changes and
// collects its standard output, standard error and exit status.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillmox::platform::testing {

struct ProgramRun {
  int status = -1;  // exit status, or 1000 + signal
  std::string out;
  std::string err;
};

// `env` sets (a value) or removes (none) variables on top of this process's environment.
ProgramRun run_program(const std::string& path, const std::vector<std::string>& args,
                       const std::map<std::string, std::optional<std::string>>& env = {});

}  // namespace quillmox::platform::testing
