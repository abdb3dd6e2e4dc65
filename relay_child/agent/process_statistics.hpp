#pragma once
// The session's processor and memory figures for the app: the relay child and the agent's tree.
// The task that samples them periodically is in process_statistics_tasks.hpp.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/asio_fwd.hpp"
#include "platform/process_usage.hpp"
#include "protocol/session_records.hpp"

namespace quillmox::relay_child {

struct ProcessRecord {
  std::uint64_t memory_bytes = 0;
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;  // 0: no known parent
  std::uint16_t cpu_percent_x10 = 0;
};

// Percent × 10, rounded half away from zero, clamped to 0 … 65535.
std::uint16_t cpu_percent_to_tenths(double percent) noexcept;

std::vector<ProcessRecord> process_records(const std::vector<platform::ProcessUsage>& processes);

struct ProcessTotals {
  std::uint16_t cpu_percent_x10 = 0;
  std::uint64_t memory_bytes = 0;
  friend bool operator==(const ProcessTotals&, const ProcessTotals&) = default;
};

// Sums the relay child itself and, when `agent_pid` is known, every process whose ancestry
// reaches it. Processor use saturates at 65535, memory at the u64 maximum.
ProcessTotals sum_session_processes(const std::vector<ProcessRecord>& records,
                                    std::uint32_t own_pid, std::optional<std::uint32_t> agent_pid);

// Unix milliseconds of `now`, 0 before 1970.
std::uint64_t unix_millis(std::chrono::system_clock::time_point now) noexcept;

// Two refreshes `gap` apart (200 ms in the session), then the sums. The gap is waited on the
// task's own timer, so no thread blocks for it.
platform::Awaitable<protocol::CliStatus> sample_process_statistics(
    std::string process_name, std::optional<std::uint32_t> agent_pid,
    std::chrono::milliseconds gap = std::chrono::milliseconds(200));

using ProcessSampler = std::function<platform::Awaitable<protocol::CliStatus>(
    std::string process_name, std::optional<std::uint32_t> agent_pid,
    std::chrono::milliseconds gap)>;

struct CliStatisticsSettings {
  std::chrono::milliseconds period{3000};
  std::chrono::milliseconds gap{200};
  ProcessSampler sample = [](std::string name, std::optional<std::uint32_t> pid,
                             std::chrono::milliseconds gap) {
    return sample_process_statistics(std::move(name), pid, gap);
  };
};

}  // namespace quillmox::relay_child
