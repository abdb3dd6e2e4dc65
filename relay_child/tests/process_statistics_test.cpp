#include "relay_child/agent/process_statistics.hpp"

#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/pty.hpp"
#include "platform/tests/manual_clock.hpp"
#include "relay_child/agent/process_statistics_tasks.hpp"

namespace quillmox::relay_child {
namespace {

TEST(CpuTenths, RoundsHalfAwayFromZeroAndClamps) {
  struct Case {
    double percent;
    std::uint16_t tenths;
  } cases[] = {{0.25, 3},       {0.24, 2},       {0.0, 0},      {-3.0, 0},         {80.0, 800},
               {6553.4, 65534}, {6553.5, 65535}, {1e12, 65535}, {std::nan(""), 0}, {99.95, 1000}};
  for (const auto& c : cases) EXPECT_EQ(cpu_percent_to_tenths(c.percent), c.tenths) << c.percent;
}

ProcessRecord record(std::uint32_t pid, std::uint32_t parent, std::uint16_t cpu,
                     std::uint64_t memory = 1) {
  return ProcessRecord{memory, pid, parent, cpu};
}

TEST(SessionSums, TwoBusyProcessesAndSaturation) {
  EXPECT_EQ(sum_session_processes({record(100, 1, 800, 10), record(200, 100, 700, 20)}, 100, 200),
            (ProcessTotals{1500, 30}));
  EXPECT_EQ(sum_session_processes({record(100, 1, 40000), record(200, 1, 40000)}, 100, 200)
                .cpu_percent_x10,
            65535);
  const auto max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(sum_session_processes({record(100, 1, 0, max - 1), record(200, 1, 0, 5)}, 100, 200)
                .memory_bytes,
            max);
  EXPECT_EQ(sum_session_processes({}, 100, 200), (ProcessTotals{0, 0}));
  std::vector<ProcessRecord> many;
  for (std::uint32_t pid = 300; pid < 70300; ++pid) many.push_back(record(pid, 200, 65535));
  EXPECT_EQ(sum_session_processes(many, 100, 200).cpu_percent_x10, 65535) << "the u32 sum sticks";
}

TEST(SessionSums, TreeWalkAndItsStopRules) {
  // own 100 (child of 1); agent 200 with child 300 and grandchild 400; 500 is another child of
  // the relay child (outside the agent's tree); 600 <-> 700 form a cycle; 800 is its own parent;
  // 900's parent is not in the table; 1000 has no known parent.
  const std::vector<ProcessRecord> records = {
      record(100, 1, 1, 1),         record(200, 100, 10, 10),     record(300, 200, 100, 100),
      record(400, 300, 1000, 1000), record(500, 100, 5000, 5000), record(600, 700, 7, 7),
      record(700, 600, 7, 7),       record(800, 800, 7, 7),       record(900, 950, 7, 7),
      record(1000, 0, 7, 7),
  };
  EXPECT_EQ(sum_session_processes(records, 100, 200), (ProcessTotals{1111, 1111}));
  EXPECT_EQ(sum_session_processes(records, 100, std::nullopt), (ProcessTotals{1, 1}))
      << "only self";
  EXPECT_EQ(sum_session_processes(records, 100, 999), (ProcessTotals{1, 1})) << "agent gone";
}

TEST(SessionSums, RecordsFromUsage) {
  const auto records = process_records({{42, -1, 4096, 12.34}, {43, 42, 0, 0.05}});
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].parent_pid, 0u);
  EXPECT_EQ(records[0].cpu_percent_x10, 123);
  EXPECT_EQ(records[0].memory_bytes, 4096u);
  EXPECT_EQ(records[1].cpu_percent_x10, 1);
}

TEST(UnixMillis, ZeroBefore1970) {
  using namespace std::chrono;
  EXPECT_EQ(unix_millis(system_clock::time_point(milliseconds(1234567))), 1234567u);
  EXPECT_EQ(unix_millis(system_clock::time_point(-milliseconds(5))), 0u);
}

struct Agent {
  platform::PtyMaster master;
  platform::PtyChild child;
};

// Starts `script` and waits for its "started" line.
Agent start_agent(const std::string& script) {
  auto pair = platform::open_pty({80, 24});
  EXPECT_TRUE(pair);
  auto child = pair->slave.spawn(platform::PtyCommand("sh").args({"-c", script}));
  EXPECT_TRUE(child);
  { platform::PtySlave released = std::move(pair->slave); }
  auto reader = pair->master.try_clone_reader();
  std::string output;
  std::array<char, 256> buffer;
  while (output.find("started") == std::string::npos) {
    auto got = reader->read(buffer);
    if (!got || *got == 0) break;
    output.append(buffer.data(), *got);
  }
  return Agent{std::move(pair->master), std::move(*child)};
}

// One sample, its gap waited on a runtime of its own.
protocol::CliStatus take_sample(std::string name, std::uint32_t agent_pid) {
  boost::asio::io_context io;
  std::optional<protocol::CliStatus> sample;
  boost::asio::co_spawn(io, sample_process_statistics(std::move(name), agent_pid),
                        [&](const std::exception_ptr& error, protocol::CliStatus taken) {
                          if (error) std::rethrow_exception(error);
                          sample = std::move(taken);
                        });
  io.run();
  return sample.value_or(protocol::CliStatus{});
}

TEST(SampleProcessStatistics, CountsTheAgentsBusyTreeButNotABusyStranger) {
  Agent busy_tree = start_agent("yes >/dev/null & yes >/dev/null & echo started; wait");
  Agent stranger = start_agent("echo started; exec yes >/dev/null");
  Agent idle = start_agent("echo started; exec sleep 30");

  const auto tree = take_sample("claude", static_cast<std::uint32_t>(busy_tree.child.pid()));
  const auto idle_agent = take_sample("claude", static_cast<std::uint32_t>(idle.child.pid()));
  for (auto* agent : {&busy_tree, &stranger, &idle}) {
    ASSERT_TRUE(agent->child.kill());
    ASSERT_TRUE(agent->child.wait());
  }

  // The busy tree's share depends on how loaded the machine is (parallel tests): only its
  // presence is certain, and that it outweighs the idle agent.
  EXPECT_GT(tree.cpu_percent_x10, 0);
  EXPECT_GT(tree.cpu_percent_x10, idle_agent.cpu_percent_x10);
  EXPECT_GT(tree.memory_bytes, 0u);
  EXPECT_LT(idle_agent.cpu_percent_x10, 500) << "the stranger's yes is not in the tree";
  EXPECT_EQ(tree.process_name, "claude");
  EXPECT_EQ(tree.rx_bytes_per_sec, 0u);
  EXPECT_EQ(tree.tx_bytes_per_sec, 0u);
  EXPECT_GT(tree.collected_at_unix_ms, 1'600'000'000'000u);
}

using platform::testing::ManualClock;
using platform::testing::ManualWaitTraits;
using namespace std::chrono_literals;

// A sampler that notes the hand clock at each call and can be told to throw or to take time.
struct ScriptedSampler {
  std::mutex mutex;
  std::vector<ManualClock::time_point> calls;
  std::vector<std::chrono::milliseconds> late_by;  // per call: how far it moves the clock
  std::size_t throw_on = SIZE_MAX;

  protocol::CliStatus sample(std::string name) {
    std::lock_guard lock(mutex);
    const std::size_t index = calls.size();
    calls.push_back(ManualClock::now());
    if (index < late_by.size()) ManualClock::advance(late_by[index]);
    if (index == throw_on) throw std::runtime_error("sampling failed");
    return protocol::CliStatus{static_cast<std::uint16_t>(index), 0, 0, 0, std::move(name), 0};
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
};

struct StatisticsTask {
  platform::AsyncQueue<protocol::CliStatus> queue =
      platform::AsyncQueue<protocol::CliStatus>::bounded(1);
  std::atomic<bool> ended{false};
  ScriptedSampler sampler;
  // Last: it goes first, and with it the task and its references to the members above.
  std::unique_ptr<platform::Runtime> runtime =
      std::move(*platform::Runtime::build({.workers = 1, .blocking_threads = 1}));

  void start() {
    CliStatisticsSettings settings;
    settings.sample =
        [this](std::string name, std::optional<std::uint32_t>,
               std::chrono::milliseconds gap) -> platform::Awaitable<protocol::CliStatus> {
      EXPECT_EQ(gap, 200ms);
      co_return sampler.sample(std::move(name));
    };
    boost::asio::co_spawn(
        runtime->io(),
        run_cli_statistics<ManualClock, ManualWaitTraits>("codex", 7, queue.sender, settings),
        [this](std::exception_ptr) { ended = true; });
    // The task keeps the only sender now.
    platform::QueueSender<protocol::CliStatus> dropped = std::move(queue.sender);
  }

  // The next sample handed over, waiting (in real time) as long as the deadline allows.
  std::optional<protocol::CliStatus> next() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto got = queue.receiver.try_receive();
      if (got.status == platform::ReceiveStatus::kReceived) return got.value;
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }
};

TEST(RunCliStatistics, ALateTickIsFollowedByOneAtOnceThenAPeriodLater) {
  StatisticsTask task;
  const ManualClock::time_point start = ManualClock::now();
  task.sampler.late_by = {5s};
  task.start();
  ASSERT_TRUE(task.next());  // the first sample at once; it took 5 s
  ASSERT_TRUE(task.next());  // the late tick, at once
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(task.sampler.count(), 2u);  // no burst of the missed ticks
  ManualClock::set(start + 8s);
  auto third = task.next();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->cpu_percent_x10, 2);
  EXPECT_EQ(task.sampler.calls, (std::vector{start, start + 5s, start + 8s}));
  EXPECT_EQ(third->process_name, "codex");
}

TEST(RunCliStatistics, AFailedSampleSkipsItsTickAndAClosedQueueEndsTheTask) {
  StatisticsTask task;
  const ManualClock::time_point start = ManualClock::now();
  task.sampler.throw_on = 0;
  task.start();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (task.sampler.count() < 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ManualClock::set(start + 3s);
  auto second = task.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->cpu_percent_x10, 1);  // the failed first one sent nothing

  task.queue.receiver.close();
  ManualClock::set(start + 6s);
  while (!task.ended && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(task.ended);
}

}  // namespace
}  // namespace quillmox::relay_child
