/*
 * Runs a real shell on a pseudo-terminal and puts its master and its killer into PtyCells, as
 * separate cells. Emptying the master cell must end a reader that was cloned earlier, and the
 * killer must still work afterwards. A poisoned master cell, in contrast, refuses the release.
 */
#include "relay_child/common/pty_cells.hpp"

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "agent_process/pty_spawn.hpp"

namespace quillmox::relay_child {
namespace {

cli::TargetCommand shell_script(std::string script) {
  // The parsed kind is dereferenced unchecked, which relies on "shell" being a known session kind.
  return cli::TargetCommand{*cli::parse_session_kind("shell"),
                            "/bin/sh",
                            {"-c", std::move(script)},
                            std::nullopt,
                            std::nullopt};
}

// Reads until the end of output and gives everything read.
std::string read_to_end(platform::PtyReader& reader) {
  std::string out;
  std::array<char, 512> buffer;
  for (;;) {
    auto got = reader.read(buffer);
    // A failed read counts as the end too: on Linux, reading a master whose slave side is closed
    // can give an error instead of zero bytes.
    if (!got || *got == 0) return out;
    out.append(buffer.data(), *got);
  }
}

TEST(PtyCells, EmptyingTheMasterCellEndsReadsAndTheKillerEndsTheGroup) {
  const cli::TargetCommand target = shell_script("sleep 30 & echo started; wait");
  auto spawn = agent_process::spawn_pty_command(target, 24, 80, {});
  ASSERT_TRUE(spawn) << spawn.error().full_text();
  // Reader and writer have to be taken before the master moves into the cells.
  auto reader = agent_process::clone_pty_reader(spawn->master);
  auto writer = agent_process::take_pty_writer(spawn->master);
  ASSERT_TRUE(reader && writer);
  PtyCells cells(std::move(spawn->master), spawn->child.killer());

  std::array<char, 64> buffer;
  std::string first;
  // The script prints this line after launching the sleep, so from here on the background process
  // exists and holds the slave.
  while (first.find("started") == std::string::npos) {
    auto got = reader->read(buffer);
    ASSERT_TRUE(got && *got != 0);
    first.append(buffer.data(), *got);
  }
  ASSERT_TRUE(writer->write_all("input\n"));

  // The background sleep still holds the slave: only the release ends the reader.
  EXPECT_TRUE(release_pty_master(cells.pty_master_cell));
  // Returning from here is the check itself: without an effective release, the read would wait for
  // the sleep to finish.
  read_to_end(*reader);
  EXPECT_FALSE(**cells.pty_master_cell.lock());
  EXPECT_TRUE(release_pty_master(cells.pty_master_cell));  // a later release finds it empty

  // The killer has its own cell, so it outlasts the release of the master.
  ASSERT_TRUE((*cells.child_killer_cell.lock())->kill());
  // 137 is the shell convention of 128 plus the signal number, here 9.
  EXPECT_EQ(spawn->child.wait(), (platform::ExitStatus{137, "signal 9 (SIGKILL)"}));
}

TEST(PtyCells, APoisonedMasterCellIsNotReleased) {
  const cli::TargetCommand target = shell_script("exit 0");
  auto spawn = agent_process::spawn_pty_command(target, 24, 80, {});
  ASSERT_TRUE(spawn);
  auto writer = agent_process::take_pty_writer(spawn->master);
  ASSERT_TRUE(writer);
  PtyCells cells(std::move(spawn->master), spawn->child.killer());
  cells.pty_master_cell.poison_for_test();
  // False tells a poisoned cell from an empty one, for which a release reports true.
  EXPECT_FALSE(release_pty_master(cells.pty_master_cell));
  EXPECT_TRUE(spawn->child.wait());
}

}  // namespace
}  // namespace quillmox::relay_child
