// The shell table and the poll on scripted terminals: event order, removal, closing, the failure
// rows and every poisoned lock.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "workspace/shells/shell_manager.hpp"
#include "workspace/shells/tests/fake_shell.hpp"

namespace quillmox::workspace {
namespace {

using protocol::WorkspaceError;
using protocol::WorkspaceErrorCode;
using testing::FakeLauncher;
using testing::FakeShell;
using Events = std::vector<ShellEvent>;

// Tests compare the whole error, so a changed message or flag fails them just as a changed code
// does.
const WorkspaceError kBusy{WorkspaceErrorCode::kBusy, "workspace is busy", true};
const WorkspaceError kNotFound{WorkspaceErrorCode::kNotFound, "shell was not found", false};

// The reader marks its progress on a thread of its own, so the tests poll for a state instead of
// assuming it. The condition is tried before the clock, so one that turns true late still counts;
// after ten seconds of false the answer is false.
template <class Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Flattens an event into one line, so a whole sequence can be compared as strings, such as "output
// shell-3 a". The last line takes whatever is neither Started nor Output to be an Exit; std::get
// throws for anything else.
std::string kind_of(const ShellEvent& event) {
  if (const auto* started = std::get_if<shell_event::Started>(&event))
    return "started " + started->descriptor.shell_id;
  if (const auto* output = std::get_if<shell_event::Output>(&event))
    return "output " + output->shell_id + " " +
           std::string(output->bytes.begin(), output->bytes.end());
  return "exit " + std::get<shell_event::Exit>(event).shell_id;
}

std::vector<std::string> kinds(const Events& events) {
  std::vector<std::string> out;
  for (const ShellEvent& event : events) out.push_back(kind_of(event));
  return out;
}

// The manager takes its launcher from the fake, so the fake must be declared first; it is then
// also destroyed after the manager.
class ShellPoll : public ::testing::Test {
 protected:
  FakeLauncher fake;
  ShellManager manager{ShellManagerOptions{"/project", "id", fake.launcher(), std::nullopt}};

  // A failed spawn is recorded without stopping the test, and the empty id then stands for no
  // shell.
  std::string spawn(std::uint16_t cols = 80, std::uint16_t rows = 24) {
    WorkspaceResult<ShellSnapshot> snapshot = manager.spawn_workspace_shell(cols, rows);
    EXPECT_TRUE(snapshot) << snapshot.error().message;
    return snapshot ? snapshot->descriptor.shell_id : std::string();
  }
  // Copies the descriptor out under its lock. Both value() calls need success: the shell must
  // still be in the table and its descriptor must not be poisoned.
  ShellDescriptor descriptor(const std::string& id) {
    return manager.find_shell(id).value()->descriptor.with([](auto& d) { return d; }).value();
  }
  // Waits for exactly this count, so call it before feeding more: a count already past seq would
  // only run into the timeout. A failed ASSERT leaves this helper, not the calling test.
  void wait_seq(const std::string& id, std::uint64_t seq) {
    ASSERT_TRUE(eventually([&] { return descriptor(id).last_output_seq == seq; }));
  }
  void wait_exited(const std::string& id) {
    ASSERT_TRUE(eventually([&] { return descriptor(id).exited; }));
  }
};

TEST_F(ShellPoll, NothingGivesNothing) { EXPECT_TRUE(manager.poll_shell_events().empty()); }

TEST_F(ShellPoll, ANewShellIsStartedOnceWithItsSnapshot) {
  // A size of 0 by 0 is raised to 1 by 1, and the descriptor shows the raised size.
  const std::string id = spawn(0, 0);
  const ShellDescriptor d = descriptor(id);
  EXPECT_EQ(d.title, "Shell 1");
  EXPECT_EQ(d.cols, 1);
  EXPECT_EQ(d.rows, 1);
  EXPECT_EQ(fake.seen().at(0).root, "/project");
  EXPECT_EQ(kinds(manager.poll_shell_events()), std::vector<std::string>{"started " + id});
  EXPECT_TRUE(manager.poll_shell_events().empty());
}

TEST_F(ShellPoll, ThreeChunksBeforeTheFirstPoll) {
  const std::string id = spawn();
  fake.last()->feed("a");
  wait_seq(id, 1);
  fake.last()->feed("b");
  wait_seq(id, 2);
  fake.last()->feed("c");
  wait_seq(id, 3);
  const Events events = manager.poll_shell_events();
  EXPECT_EQ(kinds(events),
            (std::vector<std::string>{"started " + id, "output " + id + " a", "output " + id + " b",
                                      "output " + id + " c"}));
  // Started carries the descriptor as it stands at the poll, not at the spawn: the count is
  // already 3, although the event comes ahead of the three outputs.
  EXPECT_EQ(std::get<shell_event::Started>(events[0]).descriptor.last_output_seq, 3u);
}

TEST_F(ShellPoll, AnEndedShellComesBeforeANewOneAndLeavesTheTable) {
  const std::string first = spawn();
  // Takes the start's events; the ones after are checked.
  (void)manager.poll_shell_events();
  fake.last()->feed("bye");
  fake.last()->end_output();
  // The end is marked by the reader thread, so without this wait the list and the spawn below
  // could still meet a running shell.
  wait_exited(first);
  EXPECT_TRUE(manager.list_shells().empty());  // ended shells are not listed
  const std::string second = spawn();          // an ended shell does not make a spawn busy
  EXPECT_EQ(
      kinds(manager.poll_shell_events()),
      (std::vector<std::string>{"output " + first + " bye", "exit " + first, "started " + second}));
  // The poll that handed out the exit also took the shell out of the table, so only the second one
  // is left to list.
  EXPECT_EQ(manager.find_shell(first).error(), kNotFound);
  EXPECT_EQ(manager.list_shells().size(), 1u);
}

TEST_F(ShellPoll, ASpawnWhileOneRunsIsBusyAndCreateAnswersTheRunningShell) {
  const std::string id = spawn(100, 30);
  fake.last()->feed("x");
  wait_seq(id, 1);
  EXPECT_EQ(manager.spawn_workspace_shell(80, 24).error(), kBusy);
  // Unlike spawn, create succeeds while a shell runs and ignores the size asked for: the answer
  // keeps 100 columns, not 10.
  WorkspaceResult<ShellSnapshot> again = manager.create_workspace_shell(10, 10);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->descriptor.shell_id, id);
  EXPECT_EQ(again->descriptor.cols, 100);
  // The one counted chunk gives 1 for both ends of the range, yet the snapshot carries no bytes
  // and does not claim a complete screen.
  EXPECT_EQ(again->first_output_seq, 1u);
  EXPECT_EQ(again->last_output_seq, 1u);
  EXPECT_TRUE(again->bytes.empty());
  EXPECT_FALSE(again->complete_screen);
  // Neither the refused spawn nor the repeated create reached the launcher.
  EXPECT_EQ(fake.launches(), 1u);
}

TEST_F(ShellPoll, ClosingQueuesTheExitFirstAndHandsOutNothingElse) {
  const std::string id = spawn();
  // Takes the start's events; the ones after are checked.
  (void)manager.poll_shell_events();
  fake.last()->feed("queued but never handed out");
  // The chunk must be counted before the close; otherwise its absence below could just mean that
  // it was never read.
  wait_seq(id, 1);
  // Held across the close, so that the fake's flags can still be read once the manager has let go
  // of the shell.
  std::shared_ptr<FakeShell> shell = fake.last();
  ASSERT_TRUE(manager.close_shell(id));
  EXPECT_TRUE(shell->terminated());
  EXPECT_TRUE(shell->released());
  const Events events = manager.poll_shell_events();
  EXPECT_EQ(kinds(events), std::vector<std::string>{"exit " + id});
  EXPECT_FALSE(std::get<shell_event::Exit>(events[0]).code.has_value());
  EXPECT_TRUE(manager.poll_shell_events().empty());
  EXPECT_EQ(manager.close_shell(id).error(), kNotFound);
}

TEST_F(ShellPoll, ACloseRacingTheEndGivesOneExit) {
  for (int round = 0; round < 20; ++round) {
    const std::string id = spawn();
    // From here the reader may mark the end at any moment, so either the poll or the close can be
    // the one to report the exit.
    fake.last()->end_output();
    // The close only has to run alongside the poll.
    std::thread closer([&] { (void)manager.close_shell(id); });
    Events events;
    // These polls overlap the closing thread; the results are only gathered here, since their
    // split between rounds of polling depends on timing.
    for (int i = 0; i < 5; ++i) {
      Events more = manager.poll_shell_events();
      events.insert(events.end(), more.begin(), more.end());
    }
    // The join comes before the last poll, so an exit queued by a late close is still collected in
    // this round. It also keeps id alive while the thread refers to it.
    closer.join();
    Events rest = manager.poll_shell_events();
    events.insert(events.end(), rest.begin(), rest.end());
    int exits = 0;
    for (const ShellEvent& e : events) exits += std::holds_alternative<shell_event::Exit>(e);
    EXPECT_EQ(exits, 1) << "round " << round;
  }
}

TEST_F(ShellPoll, OperationsOnTheActiveShell) {
  // With no shell, input and resize are not found, but closing the active shell succeeds because
  // there is nothing left to do.
  EXPECT_EQ(manager.write_active_shell_input({'a'}).error(), kNotFound);
  EXPECT_EQ(manager.resize_active_shell(1, 1).error(), kNotFound);
  EXPECT_TRUE(manager.close_active_shell());
  const std::string id = spawn();
  ASSERT_TRUE(manager.write_active_shell_input({'l', 's', '\n'}));
  EXPECT_EQ(fake.last()->input(), "ls\n");
  ASSERT_TRUE(manager.resize_active_shell(0, 0));
  // The terminal itself is given the raised size of 1 by 1, not the zeros that were passed in.
  ASSERT_EQ(fake.last()->resizes().size(), 1u);
  EXPECT_EQ(fake.last()->resizes()[0].cols, 1);
  EXPECT_EQ(fake.last()->resizes()[0].rows, 1);
  EXPECT_EQ(descriptor(id).cols, 1);
  fake.last()->fail_resize("resize refused");
  EXPECT_EQ(manager.resize_active_shell(50, 20).error(),
            (WorkspaceError{WorkspaceErrorCode::kInternal, "resize refused", true}));
  // A refused resize leaves the descriptor at the last size that took effect, so it still says 1
  // and not 50.
  EXPECT_EQ(descriptor(id).cols, 1);
  fake.last()->fail_input("write refused");
  EXPECT_EQ(manager.write_active_shell_input({'x'}).error().code, WorkspaceErrorCode::kInternal);
  ASSERT_TRUE(manager.ensure_workspace_shell(5, 5));
  // While a shell runs, ensure answers that shell and starts no other.
  EXPECT_EQ(manager.ensure_workspace_shell(5, 5)->shell_id, id);
  ASSERT_TRUE(manager.close_active_shell());
  EXPECT_TRUE(manager.list_shells().empty());
}

TEST_F(ShellPoll, AFailedStartUsesUpItsNumberAndLeavesNothing) {
  fake.fail_next("could not open a pseudo-terminal");
  WorkspaceResult<ShellSnapshot> failed = manager.spawn_workspace_shell(80, 24);
  EXPECT_EQ(failed.error(), (WorkspaceError{WorkspaceErrorCode::kInternal,
                                            "could not open a pseudo-terminal", true}));
  EXPECT_TRUE(manager.list_shells().empty());
  EXPECT_TRUE(manager.poll_shell_events().empty());
  const std::string after = spawn();
  // Drops the six characters of "shell-", so "shell-2" gives 2. Other tests in the same process
  // may have used numbers too, so only a lower bound can be checked.
  const std::uint64_t number = std::stoull(after.substr(6));
  EXPECT_GE(number, 2u);  // the failed start took one
}

TEST_F(ShellPoll, CloseAllClosesEveryShellAndTheLastCopyClosesWhatIsLeft) {
  const std::string id = spawn();
  std::shared_ptr<FakeShell> shell = fake.last();
  ASSERT_TRUE(manager.close_all_shells());
  EXPECT_TRUE(shell->terminated());
  EXPECT_TRUE(manager.list_shells().empty());
  spawn();
  std::shared_ptr<FakeShell> left = fake.last();
  {
    // A copy shares the shell table with its source. Assigning a new manager drops one holder, and
    // the shell is terminated only when the copy, the last holder, goes out of scope.
    ShellManager copy = manager;
    manager = ShellManager(ShellManagerOptions{"/other", "id", fake.launcher(), std::nullopt});
    EXPECT_FALSE(left->terminated());  // the copy still holds the table
  }
  EXPECT_TRUE(left->terminated());
}

// Every poisoned lock, one row each: what the operations answer.
TEST_F(ShellPoll, PoisonedLocks) {
  {  // the pending queue: nothing queued, the close still succeeds
    const std::string id = spawn();
    manager.poison_pending_for_test();
    EXPECT_TRUE(manager.close_shell(id));
    EXPECT_TRUE(manager.poll_shell_events().empty());
  }
  // A poisoned lock stays poisoned, so the blocks below need a fresh manager; they share this one,
  // which is why the map is poisoned last.
  manager = ShellManager(ShellManagerOptions{"/project", "id", fake.launcher(), std::nullopt});
  {  // the output queue: Started and Exit still come, no output
    const std::string id = spawn();
    fake.last()->feed("hidden");
    wait_seq(id, 1);
    // Poisoned only after the chunk was counted, so the output exists but the poll cannot take it
    // from the queue.
    manager.find_shell(id).value()->output.poison_for_test();
    fake.last()->end_output();
    wait_exited(id);
    EXPECT_EQ(kinds(manager.poll_shell_events()),
              (std::vector<std::string>{"started " + id, "exit " + id}));
  }
  {  // writer, master and child: busy
    const std::string id = spawn();
    ShellPointer shell = manager.find_shell(id).value();
    shell->writer.poison_for_test();
    shell->master.poison_for_test();
    // Input needs the writer lock and a resize the master lock; each answers busy by itself, while
    // the child lock is still sound.
    EXPECT_EQ(manager.write_active_shell_input({'a'}).error(), kBusy);
    EXPECT_EQ(manager.resize_shell(id, 2, 2).error(), kBusy);
    shell->child.poison_for_test();
    EXPECT_EQ(manager.close_shell(id).error(), kBusy);  // out of the table, not terminated
    EXPECT_FALSE(fake.last()->terminated());
    EXPECT_EQ(manager.find_shell(id).error(), kNotFound);
    // The failed close did not terminate the process, so the test ends it by hand.
    fake.last()->end_process();
  }
  {  // a descriptor: spawn busy, passed over by list, poll and the active shell; close exits it
    const std::string id = spawn();
    // Takes the start's events; the ones after are checked.
    (void)manager.poll_shell_events();
    manager.find_shell(id).value()->descriptor.poison_for_test();
    // An unreadable descriptor cannot show that its shell has ended, so the spawn treats the shell
    // as still running.
    EXPECT_EQ(manager.spawn_workspace_shell(1, 1).error(), kBusy);
    EXPECT_TRUE(manager.list_shells().empty());
    EXPECT_FALSE(manager.find_active_shell_id().has_value());
    EXPECT_TRUE(manager.poll_shell_events().empty());
    EXPECT_TRUE(manager.find_shell(id));  // not removed
    ASSERT_TRUE(manager.close_shell(id));
    const Events events = manager.poll_shell_events();
    ASSERT_EQ(kinds(events), std::vector<std::string>{"exit " + id});
    // The exit needs only the shell's id, so it is queued although the descriptor cannot be read.
    EXPECT_FALSE(std::get<shell_event::Exit>(events[0]).code.has_value());
  }
  {  // the map: busy, not found or empty, never fatal
    spawn();
    manager.poison_map_for_test();
    EXPECT_EQ(manager.spawn_workspace_shell(1, 1).error(), kBusy);
    // The id need not belong to a live shell: the lock fails before any lookup, so the answer is
    // busy and not "not found".
    EXPECT_EQ(manager.find_shell("shell-1").error(), kBusy);
    EXPECT_EQ(manager.close_shell("shell-1").error(), kBusy);
    EXPECT_EQ(manager.close_all_shells().error(), kBusy);
    EXPECT_TRUE(manager.list_shells().empty());
    // The active shell is looked up through the map, so an unreadable map looks like having no
    // active shell: input and resize are not found, and the close succeeds.
    EXPECT_EQ(manager.write_active_shell_input({'a'}).error(), kNotFound);
    EXPECT_EQ(manager.resize_active_shell(1, 1).error(), kNotFound);
    EXPECT_TRUE(manager.close_active_shell());
    EXPECT_TRUE(manager.poll_shell_events().empty());
    fake.last()->end_process();
  }
}

// Uses a shell built by hand, with no manager and no reader thread, so nothing but the test
// changes the flags. Rank 0 is an ended shell, 1 an announced one and 2 one not yet announced.
TEST(ShellPollRank, ReadFromTheDescriptorAndTheAnnouncedFlag) {
  auto fake = std::make_shared<FakeShell>();
  ShellChunkQueue queue = ShellChunkQueue::bounded(1);
  WorkspaceShell shell(ShellDescriptor{}, std::move(queue.receiver), fake->start());
  EXPECT_EQ(shell_poll_rank(shell), 2u);
  shell.announced = true;
  EXPECT_EQ(shell_poll_rank(shell), 1u);
  // Nothing under the lock throws.
  (void)shell.descriptor.with([](ShellDescriptor& d) { d.exited = true; });
  // The end outweighs the announced flag, which is still set here: the rank drops from 1 to 0.
  EXPECT_EQ(shell_poll_rank(shell), 0u);
  shell.descriptor.poison_for_test();
  EXPECT_EQ(shell_poll_rank(shell), 1u);  // never 0 when the descriptor cannot be read
  shell.announced = false;
  EXPECT_EQ(shell_poll_rank(shell), 2u);
}

}  // namespace
}  // namespace quillmox::workspace
