// Bounded reads from an open descriptor: the bytes asked for, and one buffer sized by what the
// file holds (a large preview must not be copied from buffer to buffer while it is read).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "platform/tests/temp_dir.hpp"
#include "workspace/preview/file_reads.hpp"

namespace quillmox::workspace::preview {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;

std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return bytes;
}

struct ReadCase {
  std::uint64_t file_size;
  std::uint64_t offset;
  std::uint64_t count;
};

TEST(FileReadsTest, ReadAtMostGivesTheAskedBytesInOneBufferNoLargerThanTheFileHoldsPlusOne) {
  platform::testing::TempDir dir;
  const ReadCase cases[] = {
      {0, 0, 10},          {1, 0, 1},
      {1, 0, 2},           {kMiB - 1, 0, 64 * kMiB},
      {kMiB, 0, kMiB},     {kMiB, 0, kMiB + 1},
      {kMiB + 1, 0, kMiB}, {3 * kMiB, 0, 512 * kMiB},
      {3 * kMiB, 5, kMiB}, {3 * kMiB, kMiB + 7, 64 * kMiB},
      {100, 200, 50},      {2 * kMiB, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.file_size) + " offset " + std::to_string(c.offset) +
                 " count " + std::to_string(c.count));
    const std::string content = patterned(c.file_size);
    const std::string path = (dir.path() / "file").string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto got = read_at_most(fd, c.offset, c.count);
    ::close(fd);
    ASSERT_TRUE(got.has_value());
    const std::uint64_t there = c.file_size > c.offset ? c.file_size - c.offset : 0;
    const std::uint64_t expected = std::min(there, c.count);
    ASSERT_EQ(got->size(), expected);
    EXPECT_TRUE(std::string(got->begin(), got->end()) ==
                content.substr(std::min(c.offset, c.file_size), expected));
    // One reservation: a buffer that had grown by doubling would exceed this.
    EXPECT_LE(got->capacity(), std::min(there + 1, c.count));
  }
}

}  // namespace
}  // namespace quillmox::workspace::preview
