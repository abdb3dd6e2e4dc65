#pragma once
// A session's input: the pseudo-terminal's writer for a local session, the relay child's standard
// input for a relay session.
#include <memory>
#include <string_view>

#include "base/result.hpp"
#include "platform/pty.hpp"

namespace quillmox::desktop::sessions {

class SessionInput {
 public:
  virtual ~SessionInput() = default;
  // Every byte, or the OS error.
  virtual base::Status write_all(std::string_view bytes) = 0;
  virtual base::Status flush() = 0;
};

// Any writer with the same operations (platform::PipeWriter for the relay child's input).
template <class Writer>
class InputOf final : public SessionInput {
 public:
  explicit InputOf(Writer writer) : writer_(std::move(writer)) {}
  base::Status write_all(std::string_view bytes) override { return writer_.write_all(bytes); }
  base::Status flush() override { return writer_.flush(); }

 private:
  Writer writer_;
};

using PtyInput = InputOf<platform::PtyWriter>;

// The write end of a pipe, owned and closed with this object.
class PipeInput final : public SessionInput {
 public:
  explicit PipeInput(int fd) : fd_(fd) {}
  PipeInput(const PipeInput&) = delete;
  PipeInput& operator=(const PipeInput&) = delete;
  ~PipeInput() override;
  base::Status write_all(std::string_view bytes) override;
  // Pipe writes are not buffered here.
  base::Status flush() override { return {}; }

 private:
  int fd_;
};

}  // namespace quillmox::desktop::sessions
