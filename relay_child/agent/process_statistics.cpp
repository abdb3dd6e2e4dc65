/*
 * Measures the processor and memory use of this process and the agent's process tree.
 * sample_process_statistics() refreshes a usage table twice with a timed wait between,
 * process_records() turns its rows into fixed-width records, and sum_session_processes() adds up
 * those that belong to the session. Sums that would overflow stop at the maximum instead of
 * wrapping.
 */
#include "relay_child/agent/process_statistics.hpp"

#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace quillmox::relay_child {

std::uint16_t cpu_percent_to_tenths(double percent) noexcept {
  const double tenths = std::round(percent * 10.0);  // halves away from zero
  if (!(tenths > 0)) return 0;                       // negatives and NaN
  // Checked before the cast, since converting a double outside the target's range is undefined.
  // 12.34 percent becomes 123; 7000 percent becomes 65535.
  if (tenths >= 65535.0) return 65535;
  return static_cast<std::uint16_t>(tenths);
}

std::vector<ProcessRecord> process_records(const std::vector<platform::ProcessUsage>& processes) {
  std::vector<ProcessRecord> records;
  records.reserve(processes.size());
  for (const auto& process : processes) {
    // A negative parent becomes 0, the mark for no known parent; a plain cast would turn -1 into
    // 4294967295.
    records.push_back(ProcessRecord{process.resident_bytes, static_cast<std::uint32_t>(process.pid),
                                    static_cast<std::uint32_t>(std::max(process.parent, 0)),
                                    cpu_percent_to_tenths(process.cpu_percent)});
  }
  return records;
}

namespace {

// Walks up from `record` at most `records.size()` steps; stops at 0, a self-parent or a
// parent that is not in the table.
bool descends_from(const ProcessRecord& record, std::uint32_t agent_pid,
                   const std::unordered_map<std::uint32_t, const ProcessRecord*>& by_pid,
                   std::size_t step_bound) {
  std::uint32_t looked_at = record.pid;
  std::uint32_t parent = record.parent_pid;
  // The bound ends the walk when parents form a loop, such as 5 under 6 and 6 under 5, which the
  // self-parent test does not catch.
  for (std::size_t step = 0; step < step_bound; ++step) {
    // Tested before the lookup, so a child of the agent counts even when the agent itself has no
    // record.
    if (parent == agent_pid) return true;
    if (parent == 0 || parent == looked_at) return false;
    const auto found = by_pid.find(parent);
    if (found == by_pid.end()) return false;
    looked_at = parent;
    parent = found->second->parent_pid;
  }
  return false;
}

}  // namespace

ProcessTotals sum_session_processes(const std::vector<ProcessRecord>& records,
                                    std::uint32_t own_pid, std::optional<std::uint32_t> agent_pid) {
  std::unordered_map<std::uint32_t, const ProcessRecord*> by_pid;
  // The map points into `records`, which must stay unchanged while it is used. For a repeated pid
  // the first record is kept for the walk.
  for (const auto& record : records) by_pid.emplace(record.pid, &record);
  std::uint32_t cpu = 0;
  std::uint64_t memory = 0;
  for (const auto& record : records) {
    // One condition for all cases, so a record that meets several of them is still added once.
    const bool counted = record.pid == own_pid ||
                         (agent_pid && (record.pid == *agent_pid ||
                                        descends_from(record, *agent_pid, by_pid, records.size())));
    if (!counted) continue;
    // Compares with the room left before adding, so the sum cannot wrap. The cut to 16 bits comes
    // at the end: 40000 + 30000 gives 65535.
    cpu = std::numeric_limits<std::uint32_t>::max() - cpu < record.cpu_percent_x10
              ? std::numeric_limits<std::uint32_t>::max()
              : cpu + record.cpu_percent_x10;
    memory = std::numeric_limits<std::uint64_t>::max() - memory < record.memory_bytes
                 ? std::numeric_limits<std::uint64_t>::max()
                 : memory + record.memory_bytes;
  }
  return ProcessTotals{static_cast<std::uint16_t>(std::min<std::uint32_t>(cpu, 65535)), memory};
}

std::uint64_t unix_millis(std::chrono::system_clock::time_point now) noexcept {
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return millis > 0 ? static_cast<std::uint64_t>(millis) : 0;
}

// The parameters are taken by value because the coroutine suspends at the timer, and a reference
// could dangle by the time it resumes.
platform::Awaitable<protocol::CliStatus> sample_process_statistics(
    std::string process_name, std::optional<std::uint32_t> agent_pid,
    std::chrono::milliseconds gap) {
  const auto own_pid = static_cast<std::uint32_t>(getpid());
  ProcessTotals totals;
  {
    // The session's figures are the child's and its agent's tree: the rest of the machine is not
    // read, which takes a few small reads.
    platform::ProcessUsageTable table({.tree_root = static_cast<pid_t>(own_pid)});
    table.refresh();
    boost::asio::steady_timer between(co_await boost::asio::this_coro::executor, gap);
    co_await between.async_wait(boost::asio::use_awaitable);
    table.refresh();
    totals = sum_session_processes(process_records(table.processes()), own_pid, agent_pid);
  }
  co_return protocol::CliStatus{totals.cpu_percent_x10,
                                totals.memory_bytes,
                                0,
                                0,
                                std::move(process_name),
                                unix_millis(std::chrono::system_clock::now())};
}

}  // namespace quillmox::relay_child
