/*
 * Implements two test doubles for the agent's input. The recording input settles a push under its
 * mutex and then runs the callback; the fake terminal keeps its state in a shared block, so a test
 * can stop, hold or resume the reader while a queue owns the terminal. Changes that a waiter may
 * depend on are made under the block's mutex and followed by a notify.
 */
#include "relay_child/tests/fake_agent_input.hpp"

namespace quillmox::relay_child::testing {

InputPush RecordingAgentInput::push(std::string bytes, Written written) {
  {
    std::lock_guard lock(mutex_);
    // Failure is tested before fullness, so an input set to both reports kFailed and records no
    // refusal.
    if (failure_) return InputPush::kFailed;
    if (full_) {
      refused_ = true;
      return InputPush::kFull;
    }
    // An empty push leaves no entry, but its callback still runs.
    if (!bytes.empty()) writes_.push_back("write " + bytes);
  }
  // Called after the lock is released, so the callback may use this object again; the mutex is not
  // recursive.
  if (written) written();
  return InputPush::kQueued;
}

bool RecordingAgentInput::refusing() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

std::optional<base::Error> RecordingAgentInput::failure() const {
  std::lock_guard lock(mutex_);
  if (!failure_) return std::nullopt;
  return base::Error(*failure_);
}

std::vector<std::string> RecordingAgentInput::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

void RecordingAgentInput::set_failure(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

void RecordingAgentInput::set_full(bool full) {
  std::lock_guard lock(mutex_);
  full_ = full;
  if (!full) refused_ = false;  // as the queue does once it has emptied
}

base::Result<std::size_t> FakeTerminal::write_now(std::string_view bytes) {
  std::lock_guard lock(shared_->mutex);
  // A stopped reader is a success of zero bytes, not an error.
  if (!shared_->reading) return std::size_t{0};
  shared_->received.append(bytes);
  shared_->changed.notify_all();
  return bytes.size();
}

base::Result<bool> FakeTerminal::wait_for_room(std::chrono::milliseconds timeout) {
  std::unique_lock lock(shared_->mutex);
  // Bounded, so that a test that fails while holding ends rather than hangs.
  shared_->changed.wait_for(lock, std::chrono::seconds(30), [&] { return !shared_->held; });
  return shared_->changed.wait_for(lock, timeout, [&] { return shared_->reading; });
}

void FakeTerminal::set_reading(Shared& shared, bool reading) {
  std::lock_guard lock(shared.mutex);
  shared.reading = reading;
  shared.changed.notify_all();
}

void FakeTerminal::set_held(Shared& shared, bool held) {
  std::lock_guard lock(shared.mutex);
  shared.held = held;
  shared.changed.notify_all();
}

std::string FakeTerminal::received(const Shared& shared) {
  std::lock_guard lock(shared.mutex);
  return shared.received;
}

bool FakeTerminal::wait_for_received(Shared& shared, const std::string& text,
                                     std::chrono::milliseconds limit) {
  std::unique_lock lock(shared.mutex);
  // Compares the whole text received so far, so surplus bytes make this time out.
  return shared.changed.wait_for(lock, limit, [&] { return shared.received == text; });
}

}  // namespace quillmox::relay_child::testing
