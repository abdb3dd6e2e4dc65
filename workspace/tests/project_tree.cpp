/*
 * Builds small trees for the workspace tests with direct system calls and runs shell commands
 * whose output serves as a reference. Parents are not created, so callers build from the top down.
 * A failed assertion ends only the helper it is in: the calling test is marked as failed but
 * carries on.
 */
#include "workspace/tests/project_tree.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace quillmox::workspace::testing {

void write_file(const std::string& path, std::string_view contents) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  const ssize_t written = ::write(fd, contents.data(), contents.size());
  ::close(fd);
  ASSERT_EQ(written, static_cast<ssize_t>(contents.size())) << path;
}

void make_directory(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; }

// The target need not exist, and a relative one is read from the directory that holds the link.
void make_symlink(const std::string& target, const std::string& link) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

void make_files(const std::string& directory, std::string_view prefix, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    write_file(directory + "/" + std::string(prefix) + std::to_string(i));
  }
}

ProjectRoot project_at(const std::string& directory) {
  auto project = resolve_project_root(directory);
  EXPECT_TRUE(project.has_value()) << directory;
  // After a failure the caller goes on with an empty ProjectRoot.
  return project.value_or(ProjectRoot{});
}

std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

std::string shell_quote(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quoting closes, adds an escaped quote
      // and reopens: a'b becomes 'a'\''b'.
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  return quoted + "'";
}

}  // namespace quillmox::workspace::testing
