#pragma once
// A session's child, local or relay, behind one interface. Both kinds may be used from any thread
// (the page commands and the output pump).
#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/poison_cell.hpp"
#include "base/result.hpp"
#include "agent_process/pty_spawn.hpp"
#include "platform/pty.hpp"

namespace quillmox::desktop::sessions {

class SessionChild {
 public:
  virtual ~SessionChild() = default;
  virtual base::Status resize(std::uint16_t rows, std::uint16_t cols) = 0;
  virtual base::Status kill() = 0;
  // The exit code once the child has ended; none while it runs or when that cannot be told.
  // Never blocks, never fails.
  virtual std::optional<std::uint32_t> try_wait() = 0;
};

// A local session: its tool on a pseudo-terminal inside this process. The input writer and the
// output reader are taken from the master before the child is made.
class PtyChild final : public SessionChild {
 public:
  explicit PtyChild(agent_process::PtySpawn spawn) : spawn_(std::move(spawn)) {}
  // At least 1 in each dimension: "failed to resize PTY".
  base::Status resize(std::uint16_t rows, std::uint16_t cols) override;
  // "failed to kill child process".
  base::Status kill() override;
  std::optional<std::uint32_t> try_wait() override;

  base::PoisonCell<agent_process::PtySpawn>& cell_for_test() { return spawn_; }

 private:
  base::PoisonCell<agent_process::PtySpawn> spawn_;
};

// A relay session: this executable as a relay child, its size passed through the resize file.
// The process handle is the platform's child handle, so the child is reaped in one place.
class RelayChild final : public SessionChild {
 public:
  RelayChild(platform::PtyChild process, std::filesystem::path resize_file)
      : process_(std::move(process)), resize_file_(std::move(resize_file)) {}
  // `publish_resize_file` with the values unchanged (the child ignores a size with a zero).
  base::Status resize(std::uint16_t rows, std::uint16_t cols) override;
  // A child already reaped is no failure; otherwise "failed to kill relay child".
  base::Status kill() override;
  std::optional<std::uint32_t> try_wait() override;

  base::PoisonCell<platform::PtyChild>& cell_for_test() { return process_; }

 private:
  base::PoisonCell<platform::PtyChild> process_;
  std::filesystem::path resize_file_;
};

// The sibling a resize file is written to first: its extension replaced by "tmp".
std::filesystem::path resize_temporary_path(const std::filesystem::path& resize_file);

// Writes "{cols} {rows}" (no line end) to the path with its extension replaced by "tmp", then
// renames it over the resize file: "failed to write resize file", "failed to publish resize
// file" (the temporary file is then left in place).
base::Status publish_resize_file(const std::filesystem::path& path, std::uint16_t rows,
                                 std::uint16_t cols);

}  // namespace quillmox::desktop::sessions
