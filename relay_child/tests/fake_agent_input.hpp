#pragma once
// Stand-ins for the agent's input in tests: a recording input that writes at once (the pumps'
// and the sequencing's tests), and a pseudo-terminal whose reader can stop and resume, for the
// real queue between them.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "relay_child/common/agent_input.hpp"

namespace quillmox::relay_child::testing {

// Each push is written at once and its callback run before `push` returns, so a test sees the
// writes in the order of its own steps. `fail` makes every push fail with that error; `full`
// refuses it as a full queue would.
class RecordingAgentInput final : public AgentInput {
 public:
  InputPush push(std::string bytes, Written written = {}) override;
  bool refusing() const override;
  std::optional<base::Error> failure() const override;

  // "write <bytes>" per entry with bytes, in order.
  std::vector<std::string> writes() const;
  void set_failure(std::optional<std::string> error);
  void set_full(bool full);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> writes_;
  std::optional<std::string> failure_;
  bool full_ = false;
  bool refused_ = false;
};

// A pseudo-terminal's input side whose reader can stop: while it reads, every write is taken at
// once; while it does not, nothing is (as once the kernel's buffers are full). While held, a wait
// for room does not end (short of half a minute), so the queue notices no stall until the test
// lets it.
class FakeTerminal final : public platform::InputDestination {
 public:
  struct Shared {
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool reading = true;
    bool held = false;
    std::string received;
  };
  explicit FakeTerminal(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  base::Result<std::size_t> write_now(std::string_view bytes) override;
  base::Result<bool> wait_for_room(std::chrono::milliseconds timeout) override;

  static void set_reading(Shared& shared, bool reading);
  static void set_held(Shared& shared, bool held);
  static std::string received(const Shared& shared);
  // Whether `text` has arrived within the limit.
  static bool wait_for_received(Shared& shared, const std::string& text,
                                std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace quillmox::relay_child::testing
