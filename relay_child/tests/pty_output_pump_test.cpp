/*
 * Runs the pump that reads an agent's terminal output and hands it on as answers to the agent,
 * local console output and remote output. Most tests use a Fixture: scripted reads go in, and
 * substitutes for the input queue, the console and the remote writer record what comes out in one
 * shared Journal, so the order across the three can be checked. Its switches make single parts
 * fail, refuse, lag or be poisoned. The pump then runs on the test's own thread until the reads
 * end or something fails. The last test starts the pump's thread on a real pseudo-terminal.
 */
#include "relay_child/agent/pty_output_pump.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_process/pty_spawn.hpp"

namespace quillmox::relay_child {
namespace {

cli::TargetCommand shell_script(std::string script) {
  return cli::TargetCommand{*cli::parse_session_kind("shell"),
                            "/bin/sh",
                            {"-c", std::move(script)},
                            std::nullopt,
                            std::nullopt};
}

using namespace std::chrono_literals;

// Everything the pump delivers, in the order it was delivered.
struct Delivery {
  std::string where;  // "answer", "local", "remote"
  std::string bytes;
  friend bool operator==(const Delivery&, const Delivery&) = default;
};

// One list for all destinations keeps their relative order. The lock matters in the
// pseudo-terminal test, where the pump writes from its own thread.
struct Journal {
  std::mutex mutex;
  std::vector<Delivery> deliveries;
  std::vector<std::string> log;
  void add(std::string where, std::string_view bytes) {
    std::lock_guard lock(mutex);
    deliveries.push_back({std::move(where), std::string(bytes)});
  }
  // Joins one destination's bytes in order and so hides how they were divided into deliveries.
  std::string joined(std::string_view where) {
    std::lock_guard lock(mutex);
    std::string out;
    for (const Delivery& d : deliveries)
      if (d.where == where) out += d.bytes;
    return out;
  }
};

// Answers are written at once; a failed input fails every push, a full one refuses it.
class JournalInput final : public AgentInput {
 public:
  JournalInput(Journal& journal, bool fail, bool full)
      : journal_(journal), fail_(fail), full_(full) {}
  // Failure is tested before fullness, so an input with both flags set reports kFailed. Recording
  // the answer is the whole write here, so `written` is called before push returns.
  InputPush push(std::string bytes, Written written) override {
    if (fail_) return InputPush::kFailed;
    if (full_) return InputPush::kFull;
    journal_.add("answer", bytes);
    if (written) written();
    return InputPush::kQueued;
  }
  bool refusing() const override { return full_; }
  // Gives the error behind kFailed; its text is what a pump ended by a failed input reports.
  std::optional<base::Error> failure() const override {
    if (!fail_) return std::nullopt;
    return base::Error("input closed");
  }

 private:
  Journal& journal_;
  bool fail_;
  bool full_;
};

class JournalSink final : public ConsoleSink {
 public:
  JournalSink(Journal& journal, bool fail) : journal_(journal), fail_(fail) {}
  base::Status write(std::string_view bytes) override {
    // Fails before recording, so a refused write leaves no trace in the journal.
    if (fail_) return base::fail("stdout closed");
    journal_.add("local", bytes);
    return {};
  }
  base::Status flush() override { return {}; }

 private:
  Journal& journal_;
  bool fail_;
};

// Stands in for the welcome-card normalizer: holds back every "#" until the end and reports a
// card for every "@" it sees.
class HoldingNormalizer final : public OutputNormalizer {
 public:
  // The width is ignored. For "@x#" this returns "@x", counts one card and keeps the "#" for
  // finish().
  std::string normalize(std::string_view bytes, std::uint16_t) override {
    std::string out;
    for (char c : bytes) {
      if (c == '#') {
        held_ += c;
      } else {
        if (c == '@') ++cards_;
        out += c;
      }
    }
    return out;
  }
  // Reading the count resets it, so a card is reported once and not again after the next read.
  std::uint64_t take_card_count() override { return std::exchange(cards_, 0); }
  std::string finish() override { return std::exchange(held_, {}); }

 private:
  std::string held_;
  std::uint64_t cards_ = 0;
};

// The defaults describe an undisturbed session: nothing fails, no environment variable is set, and
// there is no normalizer, probe or desktop size. A test changes the fields it needs and then calls
// run().
struct Fixture {
  Journal journal;
  // One string is one read, and running out of them is the end of output. An empty string would
  // look like that end too, as it reads zero bytes.
  std::deque<std::string> chunks;
  std::optional<base::Error> read_error;  // after the chunks, instead of the end
  bool input_fails = false;
  bool stdout_fails = false;
  bool writer_gone = false;
  bool track_mouse = false;
  bool screen_switching = false;
  bool welcome_card = false;
  bool gui_bridge = false;
  base::EnvLookup env = [](const std::string&) { return std::optional<std::string>(); };
  base::TerminalGrid desktop_size;  // {0, 0}: none
  std::unique_ptr<OutputNormalizer> normalizer;
  // Called with the number of chunks already read, just before the next one is handed over, so a
  // test can change state between two reads.
  std::function<void(std::size_t index)> before_chunk;
  bool bursts = false;                 // the chunks are waiting all at once (a probe says so)
  std::optional<std::size_t> backlog;  // the hand-offs waiting for the writer; none: no probe
  std::size_t chunks_read = 0;

  bool input_full = false;
  std::shared_ptr<ConsoleTitleState> titles = std::make_shared<ConsoleTitleState>();
  std::shared_ptr<MouseModeCell> mouse = std::make_shared<MouseModeCell>();
  DesktopSizeCell desktop;
  // Members are initialised in the order they are declared, so `desktop` has to stand above the
  // view that is built from it.
  std::shared_ptr<ViewState> view =
      std::make_shared<ViewState>(base::TerminalGrid{120, 40}, "shell", desktop);
  std::unique_ptr<JournalSink> sink;
  // Declared after `sink`, so it is destroyed before the sink it writes to.
  std::unique_ptr<ConsoleOutput> console;

  // Meant for one call per fixture: it uses up the chunks and moves the normalizer into the pump.
  base::Status run() {
    desktop.store(desktop_size);
    sink = std::make_unique<JournalSink>(journal, stdout_fails);
    console = std::make_unique<ConsoleOutput>(*sink);
    PtyOutputPumpInputs in;
    // Plays the pty: one chunk per call, then either the error or 0 for the end.
    in.reader = [this](std::span<char> buffer) -> base::Result<std::size_t> {
      if (chunks.empty()) {
        if (read_error) return base::fail(*read_error);
        return 0;
      }
      if (before_chunk) before_chunk(chunks_read);
      ++chunks_read;
      std::string chunk = std::move(chunks.front());
      chunks.pop_front();
      // A chunk stands for a single read and so has to fit into the pump's buffer.
      EXPECT_LE(chunk.size(), buffer.size());
      std::copy(chunk.begin(), chunk.end(), buffer.begin());
      return chunk.size();
    };
    // Without this probe the pump isn't told that more output is waiting, and the tests see each
    // read delivered by itself.
    if (bursts) in.more_waiting = [this] { return !chunks.empty(); };
    in.agent_input = std::make_shared<JournalInput>(journal, input_fails, input_full);
    in.console_title_state = titles;
    in.send_remote = [this](std::vector<std::uint8_t> bytes) {
      if (writer_gone) return false;
      journal.add("remote", std::string(bytes.begin(), bytes.end()));
      return true;
    };
    // Left unset unless a test gives a backlog, which is a case of its own for the pump.
    if (backlog) in.remote_backlog = [this] { return *backlog; };
    in.view = view;
    in.mouse_mode_state = mouse;
    in.screen_switching = screen_switching;
    in.welcome_card = welcome_card;
    in.track_mouse = track_mouse;
    in.gui_bridge = gui_bridge;
    in.env = env;
    in.local = console.get();
    in.log = [this](std::string_view level, std::string_view message) {
      std::lock_guard lock(journal.mutex);
      journal.log.push_back(std::string(level) + " " + std::string(message));
    };
    in.normalizer = std::move(normalizer);
    return pump_pty_output(std::move(in));
  }

  std::optional<std::string> title() { return **titles->title.lock(); }
};

TEST(PtyOutputPump, DeliversAnswersThenLocalThenRemotePerChunk) {
  Fixture f;
  // The query sits between "a" and "b", yet its answer goes out first and the rest of the chunk
  // follows as one "ab". The title in the second chunk reaches only the remote side.
  f.chunks = {"a\x1b[6nb",
              "\x1b]0;t\x07"
              "c"};
  ASSERT_TRUE(f.run());
  const std::vector<Delivery> expected = {
      {"answer", "\x1b[1;1R"},
      {"local", "ab"},
      {"remote", "ab"},
      {"local", "c"},
      {"remote",
       "\x1b]0;t\x07"
       "c"},
  };
  EXPECT_EQ(f.journal.deliveries, expected);
}

TEST(PtyOutputPump, ABurstOfReadsGoesOutInOnePieceBoundedByTheWritersBacklog) {
  struct Case {
    std::deque<std::string> chunks;
    std::optional<std::size_t> backlog;
    std::optional<base::Error> read_error;
    std::vector<std::string> remote;
  };
  // Two reads of 5000 bytes make up a buffer's worth, one doesn't. A burst without leave to grow
  // therefore ends after the second read, and the remaining 5001 bytes form the next. With the
  // backlog one below kWriterKeepsUp, all 15001 go out together.
  const std::string xs(5000, 'x');
  const std::string ys(5000, 'y');
  const std::string full(kPtyReadChunk, 'f');
  // One full read more than the limit holds, so the last one has to go out as a second piece.
  std::deque<std::string> fulls(kPtyBurstLimit / kPtyReadChunk + 1, full);
  std::string limit;
  for (std::size_t i = 0; i < kPtyBurstLimit / kPtyReadChunk; ++i) limit += full;
  const std::vector<Case> cases = {
      // Without a backlog probe, or while the writer lags, a burst ends once it has read a
      // buffer's worth; the next read starts the next.
      {{xs, xs, ys, "z"}, std::nullopt, std::nullopt, {xs + xs, ys + "z"}},
      {{xs, xs, ys, "z"}, kWriterKeepsUp, std::nullopt, {xs + xs, ys + "z"}},
      // While it keeps up, a burst gathers up to the limit.
      {{xs, xs, ys, "z"}, kWriterKeepsUp - 1, std::nullopt, {xs + xs + ys + "z"}},
      {fulls, 0, std::nullopt, {limit, full}},
      // What a failed read leaves is delivered before the failure ends the pump.
      {{"e", "f"}, std::nullopt, base::Error("read failed"), {"ef"}},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.bursts = true;
    f.chunks = c.chunks;
    f.backlog = c.backlog;
    f.read_error = c.read_error;
    const base::Status ran = f.run();
    // The read error still comes back from run() after the bytes gathered before it have been
    // delivered.
    EXPECT_EQ(ran.has_value(), !c.read_error);
    std::vector<std::string> remote;
    for (const Delivery& d : f.journal.deliveries)
      if (d.where == "remote") remote.push_back(d.bytes);
    EXPECT_EQ(remote, c.remote);
    EXPECT_EQ(f.journal.deliveries.back().where, "remote");
  }
  // Answers go per read; the burst's local part goes out once, before its remote part.
  Fixture f;
  f.bursts = true;
  // Both answers come before any text, since the agent may be waiting for them, while the text of
  // the three reads goes out once as "abcd".
  f.chunks = {"a\x1b[6nb", "c\x1b[6n", "d"};
  ASSERT_TRUE(f.run());
  const std::vector<Delivery> expected = {
      {"answer", "\x1b[1;1R"}, {"answer", "\x1b[1;1R"}, {"local", "abcd"}, {"remote", "abcd"}};
  EXPECT_EQ(f.journal.deliveries, expected);
}

TEST(PtyOutputPump, FirstChunkLinesOnceAndAnswerLines) {
  // The agent's first bytes (a prompt with user, host and path) only with the debug switch on.
  const std::string with_bytes =
      " raw=1B 5B 36 6E 78 78 78 78 78 78 78 78 78 78 78 78 78 78 78 78 78 78 78 78 78 78 78 78 78 "
      "78 78 78 ...";
  struct Case {
    std::optional<std::string> value;
    std::string shown;
  };
  // An unset variable and "0" keep the bytes out of the log. " Yes " turns them on, so surrounding
  // blanks and capitals don't matter.
  for (const Case& c : {Case{std::nullopt, ""}, Case{"0", ""}, Case{" Yes ", with_bytes}}) {
    Fixture f;
    f.env = [value = c.value](const std::string& name) {
      return name == "QUILLMOX_LOG_TERMINAL_BYTES" ? value : std::nullopt;
    };
    // The first read has 4 bytes of query and 40 of text, hence 44 read and 40 on each side. The
    // second again logs an answer of 6 bytes but no first-read lines, and "y" logs nothing.
    f.chunks = {"\x1b[6n" + std::string(40, 'x'), "\x1b[6n", "y"};
    ASSERT_TRUE(f.run());
    const std::vector<std::string> expected = {
        "INFO PTY output first read: 44 bytes" + c.shown,
        "INFO PTY output filtered: local=40 remote=40",
        "INFO answered terminal query with 6 bytes",
        "INFO answered terminal query with 6 bytes",
    };
    EXPECT_EQ(f.journal.log, expected) << c.value.value_or("(unset)");
  }
}

TEST(PtyOutputPump, FullBufferChunksAndTheHeldBytesAtTheEnd) {
  Fixture f;
  f.normalizer = std::make_unique<HoldingNormalizer>();
  // The normalizer turns "#@" into "@" and "@x#" into "@x", keeping both "#" until the end. The
  // last chunk brings only an answer, so the "##" can come only from finish(). A chunk of exactly
  // kPtyReadChunk bytes also checks a read that fills the buffer.
  f.chunks = {std::string(kPtyReadChunk, 'z'), "#@", "@x#", "\x1b[6n"};
  ASSERT_TRUE(f.run());
  EXPECT_EQ(f.journal.joined("local"), std::string(kPtyReadChunk, 'z') + "@@x##");
  // The held "##" go out last, without a log line.
  EXPECT_EQ(f.journal.deliveries.back(), (Delivery{"remote", "##"}));
  const auto& log = f.journal.log;
  // Two log lines of one card each, because the count is taken per read and not summed over the
  // run.
  EXPECT_EQ(
      std::count(log.begin(), log.end(), "INFO codex welcome: normalized 1 card(s) to 120 columns"),
      2);
  EXPECT_EQ(log.back(), "INFO answered terminal query with 6 bytes");

  // What the filter itself holds at the end (a cut sequence) is dropped.
  Fixture cut;
  cut.chunks = {"a\x1b[3"};
  ASSERT_TRUE(cut.run());
  EXPECT_EQ(cut.journal.joined("local"), "a");
  EXPECT_EQ(cut.journal.joined("remote"), "a");
}

TEST(PtyOutputPump, AWelcomeCardSplitOverReadsIsRedrawnAndCountedOnce) {
  const std::string card =
      "hi\n\u256d\u2500\u2500\u256e\r\n\u2502 OpenAI Codex "
      "\u2502\r\n\u2570\u2500\u2500\u256f\r\nafter";
  const std::size_t corner = card.find("\u256d");
  // The first two cuts split the three UTF-8 bytes of the upper corner, the third falls in the
  // middle of the text and the last splits the lower corner.
  for (std::size_t cut : {corner + 1, corner + 2, card.find("Codex"), card.find("\u2570") + 1}) {
    Fixture f;
    f.welcome_card = true;
    f.chunks = {card.substr(0, cut), card.substr(cut)};
    ASSERT_TRUE(f.run());
    std::string top = "\u256d";
    // Two corners and 117 dashes make 119 cells, one fewer than the 120 columns of the view.
    for (int i = 0; i < 117; ++i) top += "\u2500";
    top += "\u256e\x1b[0m\r\n";
    // The redrawn border must be there although no single read held the whole card.
    EXPECT_NE(f.journal.joined("remote").find(top), std::string::npos) << cut;
    EXPECT_EQ(f.journal.joined("local"), f.journal.joined("remote")) << cut;
    const auto& log = f.journal.log;
    EXPECT_EQ(std::count(log.begin(), log.end(),
                         "INFO codex welcome: normalized 1 card(s) to 120 columns"),
              1)
        << cut;
  }
}

TEST(PtyOutputPump, EndsOnReadWriteAndFlushFailures) {
  {
    Fixture f;
    f.chunks = {"a"};
    f.read_error = base::Error("read broke");
    auto result = f.run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "read broke");
    // What was read before the failure has already been shown.
    EXPECT_EQ(f.journal.joined("local"), "a");
  }
  {
    Fixture f;
    f.chunks = {"\x1b[6n", "never"};
    f.input_fails = true;
    auto result = f.run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "input closed");
    // Answers are pushed before output is delivered, so a failed input ends the pump with nothing
    // in the journal, and the second chunk never gets there.
    EXPECT_TRUE(f.journal.deliveries.empty());
  }
  {
    Fixture f;
    f.chunks = {"a", "never"};
    f.stdout_fails = true;
    auto result = f.run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "stdout closed");
    EXPECT_TRUE(f.journal.deliveries.empty());  // the remote part of that chunk is not sent
  }
}

TEST(PtyOutputPump, OutlivesTheRelayWriterWithOneWarning) {
  Fixture f;
  f.writer_gone = true;
  f.chunks = {"a\x1b[6n", "b", "c"};
  // The loss of the remote side is no error: the run ends normally, with the agent still answered
  // and the console still fed.
  ASSERT_TRUE(f.run());
  EXPECT_EQ(f.journal.joined("answer"), "\x1b[1;1R");
  EXPECT_EQ(f.journal.joined("local"), "abc");
  EXPECT_EQ(f.journal.joined("remote"), "");
  const auto& log = f.journal.log;
  // Three chunks meet the missing writer, but only the first failure is logged.
  EXPECT_EQ(std::count(log.begin(), log.end(),
                       "WARN relay writer has ended; agent output is no longer mirrored"),
            1);
}

TEST(PtyOutputPump, PoisonedCellsAndAFullInputCostOnlyTheirOwnStep) {
  Fixture f;
  f.track_mouse = true;
  // One chunk touches all three disturbed parts: a mouse mode, a title and a query.
  f.chunks = {"\x1b[?1000h\x1b]2;x\x07\x1b[6nq"};
  f.input_full = true;  // the answer is dropped
  f.mouse->poison_for_test();
  f.titles->title.poison_for_test();
  ASSERT_TRUE(f.run());
  EXPECT_EQ(f.journal.joined("answer"), "");
  // Filtering goes on as usual: the title is kept from the console, and the mouse mode passes to
  // both sides.
  EXPECT_EQ(f.journal.joined("local"), "\x1b[?1000hq");
  EXPECT_EQ(f.journal.joined("remote"), "\x1b[?1000h\x1b]2;x\x07q");
  // The pump leaves the poison in place instead of clearing it by storing a new value.
  EXPECT_TRUE(f.titles->title.is_poisoned());
  EXPECT_TRUE(f.mouse->is_poisoned());
}

TEST(PtyOutputPump, TracksMouseModesOnlyForOpencode) {
  for (bool track : {false, true}) {
    Fixture f;
    f.track_mouse = track;
    // The cut falls inside the number 1006. The modes are seen only if the tracker gets the
    // completed sequence: 1000 sets `tracking` and 1006 sets `sgr`.
    f.chunks = {"\x1b[?1000;10", "06h"};
    ASSERT_TRUE(f.run());
    auto modes = f.mouse->lock();
    EXPECT_EQ((*modes)->tracking, track);
    EXPECT_EQ((*modes)->sgr, track);
  }
}

TEST(PtyOutputPump, CapturesTitlesFromTheWholeChunk) {
  struct Case {
    std::vector<std::string> chunks;
    std::optional<std::string> title;
  };
  // The last complete title wins and is stored with the terminator it came with, BEL or ESC
  // backslash. A colour query isn't a title, and an unterminated title doesn't replace an earlier
  // one. The last case is cut inside the text and again inside the terminator.
  const Case cases[] = {
      {{"\x1b]0;zero\x07"}, "\x1b]0;zero\x07"},
      {{"\x1b]2;two\x1b\\"}, "\x1b]2;two\x1b\\"},
      {{"\x1b]0;old\x07x\x1b]2;new\x07"}, "\x1b]2;new\x07"},
      {{"\x1b]10;?\x07"}, std::nullopt},
      {{"\x1b]2;open"}, std::nullopt},
      {{"\x1b]2;first\x07", "\x1b]2;unterminated"}, "\x1b]2;first\x07"},
      {{"\x1b]2;sp", "lit\x1b", "\\"}, "\x1b]2;split\x1b\\"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.chunks.assign(c.chunks.begin(), c.chunks.end());
    ASSERT_TRUE(f.run());
    EXPECT_EQ(f.title(), c.title) << c.chunks[0];
  }
}

TEST(PtyOutputPump, GridOfTheFilterIsReadPerChunk) {
  Fixture f;
  f.screen_switching = true;
  f.chunks = {"\x1b[18t", "\x1b[18t"};
  // The new grid is stored before the second read returns, so the same query gets 40 rows and 120
  // columns first and then 30 and 90.
  f.before_chunk = [&f](std::size_t index) {
    if (index == 1) {
      f.view->pty_grid().store(base::TerminalGrid{90, 30});
    }
  };
  ASSERT_TRUE(f.run());
  EXPECT_EQ(f.journal.joined("answer"), "\x1b[8;40;120t\x1b[8;30;90t");
}

TEST(FilterLocalRows, BridgeThenDesktopSizeThenNothing) {
  struct Case {
    bool bridge;
    std::uint16_t pty_rows;
    base::TerminalGrid desktop;  // as stored in the desktop size cell
    std::uint16_t expected;
  };
  // With the bridge the pty's own rows count, whatever the desktop cell holds. Without it the
  // desktop's rows are used only if neither dimension is zero: {0, 30} gives 0, not 30.
  const Case cases[] = {
      {true, 40, {100, 30}, 40}, {true, 40, {0, 0}, 40},  {false, 40, {100, 30}, 30},
      {false, 40, {100, 0}, 0},  {false, 40, {0, 30}, 0}, {false, 40, {0, 0}, 0},
  };
  for (const Case& c : cases) {
    DesktopSizeCell desktop;
    desktop.store(c.desktop);
    EXPECT_EQ(filter_local_rows(c.bridge, c.pty_rows, desktop.load()), c.expected)
        << c.bridge << " " << c.desktop.cols << "x" << c.desktop.rows;
  }
}

// A stream with queries, titles and a hold-back, cut at every byte, delivers what it delivers
// whole.
TEST(PtyOutputPump, SplitInvariance) {
  const std::string stream =
      "start\r\n\x1b[6n\x1b]0;a title\x07mid#dle\x1b[?6n\x1b]11;?\x1b\\\x1b[1mbold@\x1b[0m"
      "\x1b]2;last\x1b\\end\x1b]10;?\x07";
  // Each call builds a new fixture, so no title or held bytes carry over from one cut to the next.
  auto outputs = [](std::vector<std::string> chunks) {
    Fixture f;
    f.normalizer = std::make_unique<HoldingNormalizer>();
    f.chunks.assign(chunks.begin(), chunks.end());
    EXPECT_TRUE(f.run());
    // Joined streams are compared, not single deliveries, because cutting the input changes how
    // many deliveries there are.
    return std::vector<std::string>{f.journal.joined("answer"), f.journal.joined("local"),
                                    f.journal.joined("remote"), f.title().value_or("none")};
  };
  const std::vector<std::string> whole = outputs({stream});
  // Checked against a fixed value, so the comparisons below can't pass merely because no run
  // captured a title.
  EXPECT_EQ(whole[3], "\x1b]2;last\x1b\\");
  // Starts at 1 and stops before the size so that neither piece is empty; an empty piece would
  // read as the end of output.
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    EXPECT_EQ(outputs({stream.substr(0, cut), stream.substr(cut)}), whole) << cut;
  }
  std::vector<std::string> bytes;
  for (char c : stream) bytes.emplace_back(1, c);
  EXPECT_EQ(outputs(bytes), whole);
}

// The whole pump over a real pseudo-terminal: the script's cursor query is answered through
// the terminal and the script reads the answer; the query never reaches the console.
TEST(PtyOutputPumpOnAPty, AnswersTheCursorQuery) {
  // Raw mode lets the answer through without a newline, and -echo keeps it from being echoed into
  // the output. dd takes exactly the 6 bytes of "\x1b[1;1R", and od prints them as characters, so
  // they come back as plain text the filter has no reason to remove.
  const cli::TargetCommand target =
      shell_script("stty raw -echo; printf '\\033[6n'; dd bs=1 count=6 2>/dev/null | od -An -c");
  auto spawn = agent_process::spawn_pty_command(target, 24, 80, {});
  ASSERT_TRUE(spawn) << spawn.error().full_text();
  auto reader = agent_process::clone_pty_reader(spawn->master);
  ASSERT_TRUE(reader);
  auto writer = agent_process::take_pty_writer(spawn->master);
  ASSERT_TRUE(writer);

  Journal journal;
  JournalSink sink(journal, false);
  ConsoleOutput console(sink);
  auto destination = platform::pty_input_destination(std::move(*writer));
  ASSERT_TRUE(destination);
  // Answers go through a real input queue here, so they reach the script by way of the terminal
  // and not the journal.
  auto agent_input = platform::InputQueue::start(std::move(*destination));
  ASSERT_TRUE(agent_input);
  PtyOutputPumpInputs in;
  in.reader = read_from(std::move(*reader));
  in.agent_input = *agent_input;
  in.console_title_state = std::make_shared<ConsoleTitleState>();
  in.send_remote = [&journal](std::vector<std::uint8_t> bytes) {
    journal.add("remote", std::string(bytes.begin(), bytes.end()));
    return true;
  };
  in.view = std::make_shared<ViewState>(base::TerminalGrid{80, 24}, "shell");
  in.mouse_mode_state = std::make_shared<MouseModeCell>();
  in.local = &console;
  // The pump has to manage without a log function.
  in.log = nullptr;
  // The thread uses `console` and `journal` by reference, so it has to be joined before they go
  // out of scope.
  auto thread = start_pty_output_pump(std::move(in));
  ASSERT_TRUE(thread);

  // The script ends only after it has read its 6 bytes, so the pump must already be running when
  // the test waits here.
  auto status = spawn->child.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0u);
  // The end of output ends the pump; the release bounds the wait should anything hold the slave.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!thread->ended() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  if (!thread->ended()) spawn->master.release();
  const platform::ThreadOutcome outcome = thread->join();
  ASSERT_FALSE(outcome.panicked());
  ASSERT_TRUE(outcome.status) << outcome.status.error().full_text();

  std::string local = journal.joined("local");
  EXPECT_EQ(local.find("\x1b[6n"), std::string::npos);
  std::string words;
  // od pads its columns with a varying number of blanks; runs of blanks and line ends are reduced
  // to one space so that the answer can be found as a fixed text.
  for (char c : local) {
    if (c == ' ' || c == '\r' || c == '\n') {
      if (!words.empty() && words.back() != ' ') words += ' ';
    } else {
      words += c;
    }
  }
  EXPECT_NE(words.find("033 [ 1 ; 1 R"), std::string::npos) << local;
}

}  // namespace
}  // namespace quillmox::relay_child
