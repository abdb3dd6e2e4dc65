#pragma once
// A session's child, local or relay, behind one interface. Both kinds may be used from any thread
// (the page commands and the output pump).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/poison_cell.hpp"
#include "base/result.hpp"
#include "agent_process/pty_spawn.hpp"
#include "platform/pty.hpp"
#include "platform/watchdog.hpp"

namespace quillmox::desktop::sessions {

// How long a closed session's tool has to end after its hang-up. A relay child passes the hang-up
// on to its agent, gives it the watchdog's grace and then tells the phone how it ended, so it is
// given that grace and time to send.
inline constexpr std::chrono::milliseconds kLocalHangUpGrace{2000};
inline constexpr std::chrono::milliseconds kRelayHangUpGrace =
    platform::kHangUpGrace + std::chrono::seconds(3);

class SessionChild {
 public:
  virtual ~SessionChild() = default;
  virtual base::Status resize(std::uint16_t rows, std::uint16_t cols) = 0;
  virtual base::Status kill() = 0;
  // The exit code once the child has ended; none while it runs or when that cannot be told.
  // Never blocks, never fails.
  virtual std::optional<std::uint32_t> try_wait() = 0;

  // What closing does first: SIGHUP, as a terminal that goes away; nothing for a child without
  // one. The child then has `hang_up_grace` to end before `kill`.
  virtual base::Status hang_up() { return {}; }
  virtual std::chrono::milliseconds hang_up_grace() const { return {}; }
  // Ended, without taking the exit status (so `kill` still finds what it left running).
  virtual bool has_ended() { return try_wait().has_value(); }
  // The files the session kept in the project for its own use, removed when it is closed.
  virtual void remove_session_files() {}
};

// Closes a session's child as a terminal closes: its files go, it is hung up, and what is left of
// it once it has had its grace is killed, on a thread of its own so the caller does not wait.
void close_session_child(std::shared_ptr<SessionChild> child);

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
  // SIGHUP to the tool's process group.
  base::Status hang_up() override;
  std::chrono::milliseconds hang_up_grace() const override { return kLocalHangUpGrace; }
  bool has_ended() override;

  base::PoisonCell<agent_process::PtySpawn>& cell_for_test() { return spawn_; }

 private:
  base::PoisonCell<agent_process::PtySpawn> spawn_;
};

// A relay session: this executable as a relay child, its size passed through the resize file.
// The process handle is the platform's child handle, so the child is reaped in one place.
class RelayChild final : public SessionChild {
 public:
  RelayChild(platform::PtyChild process, std::filesystem::path resize_file,
             std::filesystem::path pairing_link_file)
      : process_(std::move(process)),
        resize_file_(std::move(resize_file)),
        pairing_link_file_(std::move(pairing_link_file)) {}
  // `publish_resize_file` with the values unchanged (the child ignores a size with a zero).
  base::Status resize(std::uint16_t rows, std::uint16_t cols) override;
  // A child already reaped is no failure; otherwise "failed to kill relay child".
  base::Status kill() override;
  std::optional<std::uint32_t> try_wait() override;
  // SIGHUP to the relay child, which hangs up its agent in turn.
  base::Status hang_up() override;
  std::chrono::milliseconds hang_up_grace() const override { return kRelayHangUpGrace; }
  bool has_ended() override;
  // The pairing link and the resize file with their temporaries; the pairing record stays.
  void remove_session_files() override;

  base::PoisonCell<platform::PtyChild>& cell_for_test() { return process_; }

 private:
  base::PoisonCell<platform::PtyChild> process_;
  std::filesystem::path resize_file_;
  std::filesystem::path pairing_link_file_;
};

// Removes a relay session's pairing link and its resize file with the resize file's temporary; a
// file that is not there is no failure.
void remove_relay_session_files(const std::filesystem::path& pairing_link_file,
                                const std::filesystem::path& resize_file);

// The sibling a resize file is written to first: its extension replaced by "tmp".
std::filesystem::path resize_temporary_path(const std::filesystem::path& resize_file);

// Writes "{cols} {rows}" (no line end) to the path with its extension replaced by "tmp", then
// renames it over the resize file: "failed to write resize file", "failed to publish resize
// file" (the temporary file is then left in place).
base::Status publish_resize_file(const std::filesystem::path& path, std::uint16_t rows,
                                 std::uint16_t cols);

}  // namespace quillmox::desktop::sessions
