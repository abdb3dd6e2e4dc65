#pragma once
// Test helpers: a directory of its own per test, removed with everything in it, and whole-file
// reads.
#include <filesystem>
#include <string>
#include <string_view>

namespace quillmox::platform::testing {

class TempDir {
 public:
  // A fresh directory under the system's temporary directory, named `{prefix}-XXXXXX`.
  explicit TempDir(std::string_view prefix = "qm-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace quillmox::platform::testing
