#pragma once
// Test helpers: project trees made on disk, and the output of reference commands.
#include <string>
#include <string_view>

#include "workspace/project_root.hpp"

namespace quillmox::workspace::testing {

// Creates the file (parents must exist) with `contents`.
void write_file(const std::string& path, std::string_view contents = "");
void make_directory(const std::string& path);
void make_symlink(const std::string& target, const std::string& link);
// `count` empty files named `{prefix}{i}` in `directory`.
void make_files(const std::string& directory, std::string_view prefix, std::size_t count);

// The project at `directory`; fails the current test when it does not resolve.
ProjectRoot project_at(const std::string& directory);

// The standard output of `command` run by /bin/sh.
std::string command_output(const std::string& command);
// `text` quoted for /bin/sh.
std::string shell_quote(std::string_view text);

}  // namespace quillmox::workspace::testing
