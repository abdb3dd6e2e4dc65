#pragma once
// A session's output as the pump reads it: the pseudo-terminal's reader for a local session, the
// relay child's standard output for a relay session.
#include <cstddef>
#include <span>
#include <utility>

#include "base/result.hpp"

namespace quillmox::desktop::sessions {

class OutputReader {
 public:
  virtual ~OutputReader() = default;
  // Blocks for output; 0 is the end.
  virtual base::Result<std::size_t> read(std::span<char> buffer) = 0;
};

// Any reader with the same read operation (platform::PtyReader, platform::PipeReader).
template <class Reader>
class OutputReaderOf final : public OutputReader {
 public:
  explicit OutputReaderOf(Reader reader) : reader_(std::move(reader)) {}
  base::Result<std::size_t> read(std::span<char> buffer) override { return reader_.read(buffer); }

 private:
  Reader reader_;
};

}  // namespace quillmox::desktop::sessions
