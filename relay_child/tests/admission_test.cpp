/*
 * Tests the way from a target command to session main: the version gate, the first relay connect,
 * the wait for the app's join and the hand-over. Two tests check message texts alone; the others
 * run the real session entry against a loopback relay, with the services around it replaced by
 * ones that write to a Recorder. Such a test usually starts the entry as a future, waits for the
 * pairing record, looks up the CLI's connection, injects frames or drops it, then collects the
 * result through finish. The entry runs on the runtime's workers while the test thread looks on,
 * so the Recorder carries a mutex.
 */
#include "relay_child/session/admission.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pairing/pairing_link.hpp"
#include "relay_child/link/room_url.hpp"
#include "platform/random.hpp"
#include "platform/tests/temp_dir.hpp"
#include "testing/relay/loopback_relay.hpp"

namespace quillmox::relay_child {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using platform::testing::read_file;
using platform::testing::TempDir;
using namespace std::chrono_literals;
using pairing::compatibility::CliCompatibilityVerdict;
using pairing::compatibility::CompatibilityIssue;
using protocol::RelayErrorCode;
using testing::LoopbackRelay;

secure_channel::Key32 random_key() {
  secure_channel::Key32 key{};
  EXPECT_TRUE(platform::fill_random(key));
  return key;
}

// The server text gives the version and the reason. The CLI text leaves the reason out and names
// the required minimum, with "unknown" in its place when there is none.
TEST(UpgradeMessage, BothActionsInBothLanguagesWithAnAbsentMinimumAsUnknown) {
  const CompatibilityIssue server{"unsupported relay protocol 0", "upgrade_server", "0.0.9",
                                  std::nullopt};
  const CompatibilityIssue cli{"CLI 0.1.4 is below required 0.1.5", "upgrade_cli", "0.2.0",
                               "0.1.5"};
  const CompatibilityIssue no_min{"unsupported relay protocol 2", "upgrade_cli", "0.3.0",
                                  std::nullopt};
  // An empty action expects the CLI text, so that is the form used when the action is not the
  // server one.
  const CompatibilityIssue no_action{"whatever", "", "0.3.0", "9.9.9"};
  struct Case {
    // Refers to one of the locals above, which outlive the array.
    const CompatibilityIssue& issue;
    bool chinese;
    std::string text;
  } cases[] = {
      {server, false, "Upgrade the relay server: 0.0.9 (unsupported relay protocol 0)"},
      {server, true, "请升级 relay server: 0.0.9 (unsupported relay protocol 0)"},
      {cli, false,
       "Upgrade quillmox CLI: quillmox CLI 0.1.4 requires at least 0.1.5 (server 0.2.0)"},
      {cli, true, "请升级 quillmox CLI: quillmox CLI 0.1.4 requires at least 0.1.5 (server 0.2.0)"},
      {no_min, false,
       "Upgrade quillmox CLI: quillmox CLI 0.1.4 requires at least unknown (server 0.3.0)"},
      {no_min, true,
       "请升级 quillmox CLI: quillmox CLI 0.1.4 requires at least unknown (server 0.3.0)"},
      {no_action, false,
       "Upgrade quillmox CLI: quillmox CLI 0.1.4 requires at least 9.9.9 (server 0.3.0)"},
  };
  for (const Case& c : cases) EXPECT_EQ(upgrade_message(c.issue, c.chinese), c.text);
}

// The three forms are a code marked retryable, a code alone, and no code at all, which leaves out
// the parentheses.
TEST(RelayRejection, ThreeFormsByCode) {
  const std::map<RelayErrorCode, std::string> forms = {
      {RelayErrorCode::kServerAtCapacity, "(server_at_capacity retryable)"},
      {RelayErrorCode::kJoinTimeout, "(join_timeout retryable)"},
      {RelayErrorCode::kJoinNotificationFailed, "(join_notification_failed retryable)"},
      {RelayErrorCode::kHeartbeatTimeout, "(heartbeat_timeout retryable)"},
      {RelayErrorCode::kRateLimited, "(rate_limited retryable)"},
      {RelayErrorCode::kInvalidRoomId, "(invalid_room_id)"},
      {RelayErrorCode::kFrameTooLarge, "(frame_too_large)"},
      {RelayErrorCode::kInvalidJoin, "(invalid_join)"},
      {RelayErrorCode::kJoinRoomRoleMismatch, "(join_room_role_mismatch)"},
      {RelayErrorCode::kPeerNotRegistered, "(peer_not_registered)"},
      {RelayErrorCode::kAdmissionRejected, "(admission_rejected)"},
      {RelayErrorCode::kRoomExpired, "(room_expired)"},
      {RelayErrorCode::kAppSessionTaken, "(app_session_taken)"},
  };
  // Ties the table to the protocol's own list of names: a code added there fails here until
  // someone writes down whether it is retryable.
  EXPECT_EQ(forms.size(), protocol::enum_names::kRelayErrorCode.size());
  for (const auto& [code, form] : forms) {
    EXPECT_EQ(describe_relay_rejection("go away", code),
              "relay rejected connection " + form + ": go away");
  }
  EXPECT_EQ(describe_relay_rejection("go away", std::nullopt),
            "relay rejected connection: go away");
}

// What the entry reported, across threads.
struct Recorder {
  // The entry's callbacks hold it while they write the fields below.
  std::mutex mutex;
  // Notified after a new line or pause. A change to the states, recents or hand-over wakes nobody,
  // so a wait should be built on lines or pauses.
  std::condition_variable changed;
  std::vector<std::string> lines;
  std::vector<std::chrono::seconds> pauses;
  std::vector<gui_bridge::GuiRelayState> states;
  std::vector<std::string> recents;
  std::optional<RelayHandover> handover;
  unsigned compatibility_checks = 0;

  // Returns by value, so a list is copied under the lock and can be compared after its release.
  // The mutex is not recursive: f must not call locked, add_line or wait_for.
  template <class F>
  auto locked(F&& f) {
    std::lock_guard lock(mutex);
    return f();
  }
  void add_line(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
    changed.notify_all();
  }
  // The predicate runs with the mutex held and so reads the fields directly; calling locked inside
  // it would deadlock. The result is false if the predicate still fails at the deadline.
  bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds deadline = 20s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, deadline, ready);
  }
};

// Each test gets a runtime, a relay and a temporary project of its own. The replaced services
// point back to the fixture, so a started entry has to end before the test does, which finish sees
// to.
class SessionEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = platform::Runtime::build({.workers = 2, .blocking_threads = 2});
    ASSERT_TRUE(built);
    runtime = std::move(*built);
    auto started = LoopbackRelay::start();
    ASSERT_TRUE(started);
    relay = std::move(*started);
    announced = std::tmpfile();
    ASSERT_NE(announced, nullptr);
  }
  void TearDown() override {
    recorder.handover.reset();  // its socket belongs to the runtime
    relay.reset();
    runtime.reset();
    std::fclose(announced);
  }

  SessionEntryServices services() {
    // What is not replaced below keeps its default, so the tests run that part for real.
    SessionEntryServices s = default_session_entry_services(*runtime);
    // Looks only in the fixture's map, so a language or other setting of the machine that runs the
    // tests cannot change a result.
    s.env = [this](const std::string& name) -> std::optional<std::string> {
      auto found = env.find(name);
      if (found == env.end()) return std::nullopt;
      return found->second;
    };
    // Answers with the fixture's verdict without asking the relay, and counts the calls so that a
    // test can tell whether the gate was reached.
    s.check_compatibility = [this](std::string) -> asio::awaitable<CliCompatibilityVerdict> {
      recorder.locked([&] { return ++recorder.compatibility_checks; });
      co_return verdict;
    };
    s.init_log = [](const fs::path&) {};
    s.log = [this](std::string_view level, std::string message) {
      recorder.add_line(std::string(level) + " " + message);
    };
    // Copies the function assigned just above; placed before that assignment it would pick up the
    // default log, and those lines would miss the recorder.
    s.reporting.log = s.log;
    s.reporting.report_state = [this](gui_bridge::GuiRelayState state) {
      recorder.locked([&] { recorder.states.push_back(state); });
    };
    s.reporting.gui_session_id = std::nullopt;
    // The link goes to a temporary file, from which announcement reads it back.
    s.announce_to = announced;
    // Generous limits: a loaded machine must not turn a good connect into a time-out.
    s.timings.open_limit = 20s;
    s.timings.send_limit = 20s;
    // Records the pause without waiting, so a back-off that would take over a minute passes at
    // once unless on_pause waits itself. The record is made before the hook runs, so the hook
    // finds its own pause already counted.
    s.timings.pause = [this](std::chrono::seconds pause) -> asio::awaitable<void> {
      recorder.locked([&] { recorder.pauses.push_back(pause); });
      recorder.changed.notify_all();
      if (on_pause) {
        auto hook = on_pause(pause);
        co_await std::move(hook);
      }
    };
    s.record_recent = [this](const cli::TargetCommand& target) {
      recorder.locked([&] { recorder.recents.push_back(target.program); });
    };
    // Stands in for session main. It keeps the hand-over for the test to inspect, and main_body,
    // when set, decides the result; otherwise the run succeeds.
    s.run_main = [this](RelayHandover handover) -> asio::awaitable<base::Status> {
      recorder.locked([&] { recorder.handover.emplace(std::move(handover)); });
      if (main_body) {
        auto body = main_body();
        co_return co_await std::move(body);
      }
      co_return base::Status();
    };
    return s;
  }

  // The relay address is always filled in, as start dereferences it.
  cli::TargetCommand target(std::string program = "sh") {
    return cli::TargetCommand{
        *cli::parse_session_kind("shell"), std::move(program), {}, project.path(), relay_url()};
  }
  std::string relay_url() const { return relay->ws_base_url(); }
  fs::path record_path() const {
    return pairing::pairing_session_path(project.path(), *cli::parse_session_kind("shell"));
  }

  // Returns at once while the entry runs on the runtime. The services read env, verdict, on_pause
  // and main_body through the fixture when they are called, so a test sets these before it starts
  // the entry.
  std::future<base::Status> start(cli::TargetCommand t) {
    return asio::co_spawn(runtime->io(), run_session_entry(t, *t.relay, services()),
                          asio::use_future);
  }
  // Waits up to 30 s. A future gives its value once, so each run may be finished only once, either
  // here or through error_of.
  base::Status finish(std::future<base::Status>& running) {
    if (running.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the session entry did not end";
      std::abort();  // the frame refers to the fixture
    }
    return running.get();
  }
  std::string error_of(std::future<base::Status>& running) {
    base::Status outcome = finish(running);
    // Gives a comparison something readable to fail on when the run unexpectedly went well, since
    // a success has no error to read.
    if (outcome) return "<success>";
    return outcome.error().full_text();
  }

  // The saved record once the link is out, and the CLI's connection number.
  pairing::PairingSession wait_for_record() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      // A failed read and an absent record are treated alike, as the entry may not have written it
      // yet: try again after 10 ms, for up to 20 s.
      auto read = pairing::read_pairing_session(record_path());
      if (read && *read) return **read;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "no pairing record";
        std::abort();
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  // Zero stands for no current connection, so it waits for another number. It returns zero only
  // along with a failed expectation.
  unsigned cli_connection(const pairing::PairingSession& record) {
    unsigned number = 0;
    EXPECT_TRUE(relay->wait_until([&](const LoopbackRelay& r) {
      number = r.current(record.room, protocol::Role::kCli);
      return number != 0;
    }));
    return number;
  }
  // A valid app join for the record's room, as the relay would forward it.
  protocol::PeerJoinedFrame app_join(const pairing::PairingSession& record) {
    // Key and salt are new on each call. The proof is computed from the token, the room, the role,
    // the public key and the salt, so changing one of these afterwards leaves a join whose proof
    // no longer fits.
    const secure_channel::Key32 app_private = random_key();
    const secure_channel::Key32 app_public = *secure_channel::x25519_public_key(app_private);
    const secure_channel::Key32 app_salt = random_key();
    const secure_channel::Bytes token(record.token.begin(), record.token.end());
    return protocol::PeerJoinedFrame{
        protocol::Role::kApp, app_public,
        secure_channel::pairing_token_proof(token, record.room, protocol::Role::kApp, app_public,
                                            app_salt),
        app_salt};
  }
  std::string announcement() {
    // The entry writes through the same stream, so it is flushed and set back to the start before
    // reading. Call this only when the entry has stopped writing, because it moves the stream's
    // position.
    std::fflush(announced);
    std::rewind(announced);
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, announced)) > 0;)
      out.append(buffer, n);
    return out;
  }
  std::vector<std::string> lines() {
    return recorder.locked([&] { return recorder.lines; });
  }
  // The CLI's join frames, one per connection, in order.
  std::vector<std::vector<std::uint8_t>> cli_joins() {
    std::vector<std::vector<std::uint8_t>> joins;
    unsigned last = 0;
    for (const auto& frame : relay->frames()) {
      // Takes the first CLI frame of each connection and skips the rest while the number stays the
      // same: frames from connections 1, 1, 3, 3 give two joins. Starting at zero works because
      // zero is no connection's number.
      if (frame.role != protocol::Role::kCli || frame.connection == last) continue;
      last = frame.connection;
      joins.push_back(frame.bytes);
    }
    return joins;
  }

  std::unique_ptr<platform::Runtime> runtime;
  std::unique_ptr<LoopbackRelay> relay;
  TempDir project{"qm-entry"};
  std::FILE* announced = nullptr;
  std::map<std::string, std::string> env;
  CliCompatibilityVerdict verdict = CliCompatibilityVerdict::compatible();
  // Called with each pause after it has been recorded; left empty, pauses take no time.
  std::function<asio::awaitable<void>(std::chrono::seconds)> on_pause;
  std::function<asio::awaitable<base::Status>()> main_body;
  Recorder recorder;
};

TEST_F(SessionEntry, AdmitsTheAppAndHandsOverAFreshSession) {
  auto running = start(target());
  const pairing::PairingSession record = wait_for_record();
  const unsigned cli = cli_connection(record);

  // Frames before the app's join change nothing.
  relay->inject(cli, {'h', 'i'}, false);
  for (const protocol::OuterFrame& ignored :
       {protocol::OuterFrame(protocol::JoinAcceptedFrame{}),
        protocol::OuterFrame(protocol::PeerLeftFrame{}),
        protocol::OuterFrame(
            protocol::DataFrame{record.room, protocol::Direction::kAppToCli, 1, {}, {1, 2}}),
        protocol::OuterFrame(protocol::AckFrame{record.room, protocol::Direction::kCliToApp, 1}),
        protocol::OuterFrame(protocol::PingFrame{}), protocol::OuterFrame(protocol::PongFrame{})}) {
    relay->inject_frame(cli, ignored);
  }
  relay->inject_frame(cli, app_join(record));
  ASSERT_TRUE(finish(running));

  // The link went out once, and to the link file.
  const std::string link = pairing::format_pairing_url(record);
  // The link stands between an operating system command prefix and the BEL that ends it. Comparing
  // the whole file also shows that it was written once and with nothing around it.
  EXPECT_EQ(announcement(), "\x1b]9779;" + link + "\x07");
  EXPECT_EQ(read_file(pairing::pairing_url_file_path(project.path(), record.kind, std::nullopt)),
            link);
  EXPECT_EQ(record.relay, relay_url());

  // Moved into a local, so it is destroyed when the test body ends, before TearDown resets the
  // runtime that its socket belongs to.
  const auto handover = recorder.locked([&] { return std::move(recorder.handover); });
  ASSERT_TRUE(handover);
  ASSERT_TRUE(handover->link);
  LinkState& link_state = *handover->link;
  EXPECT_EQ(link_state.room_id(), record.room);
  EXPECT_EQ(handover->target, target());
  EXPECT_TRUE(handover->sink.valid());
  EXPECT_TRUE(handover->stream.valid());
  EXPECT_EQ(link_state.connect_params()->room_url,
            relay_room_ws_url(relay_url(), record.room, "cli"));
  EXPECT_EQ(link_state.connect_params()->secure_session, link_state.secure_session());
  // Copies the keys while the temporary lock is held; the lock is released at the end of the
  // statement, so the loop below can lock the channels freely.
  const secure_channel::SessionKeys keys = **link_state.session_keys().lock();
  // Both channels must start alike: same room, same keys, sequence numbers at 1 in both
  // directions, no bad frames counted and neither direction synced.
  for (SecureChannelCell* cell : {&link_state.sending_channel(), &link_state.receiving_channel()}) {
    const secure_channel::SecureChannel channel = **cell->lock();
    EXPECT_EQ(channel.room_id, record.room);
    EXPECT_EQ(channel.keys, keys);
    EXPECT_EQ(channel.next_send_seq, (std::array<std::uint64_t, 2>{1, 1}));
    EXPECT_EQ(channel.next_recv_seq, (std::array<std::uint64_t, 2>{1, 1}));
    EXPECT_EQ(channel.bad_frames, (std::array<std::uint32_t, 2>{0, 0}));
    EXPECT_EQ(channel.synced, (std::array<bool, 2>{false, false}));
    EXPECT_FALSE(channel.compression);
  }
  // The content is equal but the cells are separate, so locking one for sending does not hold up
  // receiving.
  EXPECT_NE(&link_state.sending_channel(), &link_state.receiving_channel());
  EXPECT_TRUE(link_state.transport_up());
  EXPECT_FALSE(link_state.incremental_attrs_enabled());
  EXPECT_FALSE(link_state.terminal_streams_enabled());
  // The join just admitted counts as the first generation.
  EXPECT_EQ(link_state.app_join_generation(), 1u);
  EXPECT_FALSE(**link_state.app_resumed_cell().lock());

  // Reported as syncing and recorded as recent only after the admission.
  EXPECT_EQ(recorder.locked([&] { return recorder.states; }),
            std::vector<gui_bridge::GuiRelayState>{gui_bridge::GuiRelayState::kSyncing});
  EXPECT_EQ(recorder.locked([&] { return recorder.recents; }), std::vector<std::string>{"sh"});
  // The comparison is exact, so it also shows that the frames sent before the join logged nothing
  // and that the link itself does not appear in the log.
  const std::vector<std::string> expected_lines = {
      "INFO secure pairing URL:",
      "DEBUG received peer_joined role=App proof=present salt=present",
      "INFO secure session established",
  };
  EXPECT_EQ(lines(), expected_lines);
}

TEST_F(SessionEntry, ClosuresReconnectWithTheSameJoinAndABackOffThatRestartsEachTime) {
  // Five refused attempts after the first closure, then the relay takes the connection again.
  on_pause = [this](std::chrono::seconds) -> asio::awaitable<void> {
    // A size of 7 means the second 30 s pause. Attempts 1 to 6 have been refused by then, and the
    // attempt after this pause finds the relay accepting again.
    if (recorder.locked([&] { return recorder.pauses.size(); }) == 7)
      relay->set_upgrade_mode(testing::UpgradeMode::kAccept);
    co_return;
  };
  auto running = start(target());
  const pairing::PairingSession record = wait_for_record();
  const unsigned first = cli_connection(record);
  // Set before the drop; the other way round, the entry could reconnect before the relay began to
  // refuse.
  relay->set_upgrade_mode(testing::UpgradeMode::kRefuse);
  relay->drop(first);
  ASSERT_TRUE(relay->wait_until([&](const LoopbackRelay& r) {
    const unsigned now = r.current(record.room, protocol::Role::kCli);
    return now != 0 && now != first;
  }));
  // The relay can list the new connection before the entry has finished taking it up. Dropping it
  // that early could count as another failed attempt and not as a second closure, so the test
  // waits for the entry's own line.
  ASSERT_TRUE(recorder.wait_for([&] {
    return !recorder.lines.empty() &&
           recorder.lines.back() == "INFO reconnected to relay while waiting for app join";
  }));
  // A second closure starts again at 1 s.
  const unsigned second = relay->current(record.room, protocol::Role::kCli);
  relay->drop(second);
  ASSERT_TRUE(recorder.wait_for([&] {
    return std::count(recorder.lines.begin(), recorder.lines.end(),
                      "INFO reconnected to relay while waiting for app join") == 2;
  }));
  unsigned third = 0;
  ASSERT_TRUE(relay->wait_until([&](const LoopbackRelay& r) {
    third = r.current(record.room, protocol::Role::kCli);
    return third != 0 && third != second;
  }));
  relay->inject_frame(third, app_join(record));
  ASSERT_TRUE(finish(running));

  // The pause doubles from 1 s to 16 s, and the next step, 32 s, is cut to 30 s and stays there.
  // The last entry is the second closure, which begins again at 1 s.
  EXPECT_EQ(recorder.locked([&] { return recorder.pauses; }),
            (std::vector<std::chrono::seconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s, 1s}));
  const std::vector<std::string> all = lines();
  std::vector<std::string> warnings;
  for (const std::string& line : all) {
    if (line.starts_with("WARN")) warnings.push_back(line);
  }
  // One warning for the first closure, six for the refused attempts and one for the second closure
  // make eight.
  ASSERT_EQ(warnings.size(), 8u);
  EXPECT_EQ(
      warnings[0],
      "WARN relay transport closed before app joined; reconnecting and keeping pairing QR active");
  for (unsigned n = 1; n <= 6; ++n) {
    EXPECT_TRUE(warnings[n].starts_with("WARN relay reconnect attempt " + std::to_string(n) +
                                        " failed before app join: "))
        << warnings[n];
  }
  EXPECT_EQ(warnings[7], warnings[0]);

  // Every connect joined with the same frame: same room, proofs and salt.
  const auto joins = cli_joins();
  // The first connection and the two reconnects. The refused attempts never got as far as a join
  // frame.
  ASSERT_EQ(joins.size(), 3u);
  EXPECT_EQ(joins[1], joins[0]);
  EXPECT_EQ(joins[2], joins[0]);
  // The link stayed the one announced first; the record was written once.
  EXPECT_EQ(announcement(), "\x1b]9779;" + pairing::format_pairing_url(record) + "\x07");
  // Reading the record again shows that the reconnects kept the room and token the app was first
  // given.
  EXPECT_EQ(*pairing::read_pairing_session(record_path()), record);
}

TEST_F(SessionEntry, CtrlCDuringAThirtySecondPauseEndsTheRunAtOnce) {
  on_pause = [](std::chrono::seconds pause) -> asio::awaitable<void> {
    // Shorter pauses return at once, so the back-off reaches its limit quickly; the 30 s one then
    // really waits, and the signal has something to interrupt.
    if (pause < 30s) co_return;
    auto wait = relay_timer_pause(pause);
    co_await std::move(wait);
  };
  auto running = start(target());
  const pairing::PairingSession record = wait_for_record();
  relay->set_upgrade_mode(testing::UpgradeMode::kRefuse);
  relay->drop(cli_connection(record));
  ASSERT_TRUE(
      recorder.wait_for([&] { return !recorder.pauses.empty() && recorder.pauses.back() == 30s; }));
  const auto pressed = std::chrono::steady_clock::now();
  // The signal goes to the whole test process, so the entry must be catching it by now; it is,
  // since it has already reached its long pause.
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  EXPECT_EQ(error_of(running), "cancelled by user");
  // Anything below 30 s shows that the pause was cut short; the limit of 25 s leaves a slow
  // machine ample time.
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, 25s);
  EXPECT_FALSE(recorder.locked([&] { return recorder.handover.has_value(); }));
}

TEST_F(SessionEntry, CtrlCDuringTheFirstConnectWritesNothing) {
  // The connection is taken but its upgrade does not complete, which holds the entry inside its
  // first connect.
  relay->set_upgrade_mode(testing::UpgradeMode::kNeverFinish);
  auto running = start(target());
  // Waiting for the connection puts the signal in the middle of the connect and not before the
  // entry has begun.
  ASSERT_TRUE(
      relay->wait_until([](const LoopbackRelay& r) { return r.counters().connections >= 1; }));
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  EXPECT_EQ(error_of(running), "cancelled by user");
  // The record and the link come only after a successful first connect, so a cancelled one leaves
  // neither the directory nor an announcement.
  EXPECT_FALSE(fs::exists(project.path() / ".quillmox"));
  EXPECT_EQ(announcement(), "");
}

TEST_F(SessionEntry, ASigintAfterTheHandOverIsCaughtAndDoesNothing) {
  main_body = []() -> asio::awaitable<base::Status> {
    ::kill(::getpid(), SIGINT);
    // Keeps session main running for 200 ms, so the signal is delivered while it is active.
    // Uncaught, SIGINT would by default end the whole test process.
    asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
    auto wait = timer.async_wait(asio::use_awaitable);
    co_await std::move(wait);
    co_return base::fail("main ended");
  };
  auto running = start(target());
  const pairing::PairingSession record = wait_for_record();
  relay->inject_frame(cli_connection(record), app_join(record));
  // Still alive, and session main's result is the run's.
  EXPECT_EQ(error_of(running), "main ended");
}

TEST_F(SessionEntry, RefusedFirstConnectEndsTheRunAndLeavesAnOlderRecordAlone) {
  const std::string older = "older record bytes\n";
  fs::create_directories(record_path().parent_path());
  // The text need not be a valid record: the test only checks that the same bytes are still there
  // afterwards.
  std::ofstream(record_path(), std::ios::binary) << older;
  relay->set_upgrade_mode(testing::UpgradeMode::kRefuse);

  auto running = start(target("my-agent --flag"));
  const std::string error = error_of(running);
  // The message names the program as given, flag included. Only its start is compared, because the
  // cause of the failed connection follows it.
  EXPECT_TRUE(error.starts_with(
      "initial relay connection failed; my-agent --flag was not started. Start or check "
      "the relay, then run quillmox again: "))
      << error;
  EXPECT_EQ(read_file(record_path()), older);
  EXPECT_FALSE(fs::exists(pairing::pairing_url_file_path(
      project.path(), *cli::parse_session_kind("shell"), std::nullopt)));
  EXPECT_EQ(announcement(), "");
  // The refusal comes during the upgrade, so no join frame was sent.
  EXPECT_EQ(relay->counters().cli_joins, 0u);
}

TEST_F(SessionEntry, RefusalsWhileWaitingEndTheRunWithTheirTexts) {
  const std::vector<std::uint8_t> garbage = {0xc1, 0x00, 0xff};
  struct Case {
    // Sends the bad frame on the CLI connection it is given, using the record where it needs a
    // join for that room.
    std::function<void(const pairing::PairingSession&, unsigned)> send;
    std::string error;  // the start of the full text
  } cases[] = {
      {[&](const pairing::PairingSession&, unsigned c) {
         relay->inject_frame(c, protocol::ErrorFrame{"slow down", RelayErrorCode::kRateLimited});
       },
       "relay rejected connection (rate_limited retryable): slow down"},
      {[&](const pairing::PairingSession&, unsigned c) {
         relay->inject_frame(c, protocol::ErrorFrame{"gone", RelayErrorCode::kRoomExpired});
       },
       "relay rejected connection (room_expired): gone"},
      {[&](const pairing::PairingSession&, unsigned c) {
         relay->inject_frame(c, protocol::ErrorFrame{"who knows", std::nullopt});
       },
       "relay rejected connection: who knows"},
      {[&](const pairing::PairingSession&, unsigned c) { relay->inject(c, garbage); },
       "failed to decode relay frame: "},
      {[&](const pairing::PairingSession& r, unsigned c) {
         // Only the role is changed, and the expected error names the role and not the proof, so
         // the role is checked before the proof.
         auto join = app_join(r);
         join.role = protocol::Role::kCli;
         relay->inject_frame(c, join);
       },
       "expected app peer, got Cli"},
      {[&](const pairing::PairingSession& r, unsigned c) {
         // The proof is still present, yet the missing salt is what gets reported.
         auto join = app_join(r);
         join.connection_salt.reset();
         relay->inject_frame(c, join);
       },
       "missing connection salt: "},
      {[&](const pairing::PairingSession& r, unsigned c) {
         auto join = app_join(r);
         join.pairing_token_proof.reset();
         relay->inject_frame(c, join);
       },
       "missing pairing token proof"},
      {[&](const pairing::PairingSession& r, unsigned c) {
         // One flipped bit keeps the proof present and its length right, so only checking its
         // value can refuse it.
         auto join = app_join(r);
         (*join.pairing_token_proof)[0] ^= 1;
         relay->inject_frame(c, join);
       },
       "invalid pairing token proof"},
  };
  for (const Case& c : cases) {
    auto running = start(target());
    const pairing::PairingSession record = wait_for_record();
    c.send(record, cli_connection(record));
    const std::string error = error_of(running);
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    EXPECT_FALSE(recorder.locked([&] { return recorder.handover.has_value(); }));
    // The recorder is not cleared between cases, so each round also confirms that the earlier ones
    // left nothing behind.
    EXPECT_TRUE(
        recorder.locked([&] { return recorder.recents.empty() && recorder.states.empty(); }));
    // Without this, the next wait_for_record could return this case's record before the new run
    // has written its own, and the test would look for a connection in the old room.
    fs::remove_all(project.path() / ".quillmox");
  }
}

TEST_F(SessionEntry, BlankProgramAndVersionGateStopBeforeAnyConnect) {
  // The blank name mixes a space and a tab with U+3000, the ideographic space, so trimming ASCII
  // blanks alone would not pass.
  auto blank = start(target(" \t\u3000 "));
  EXPECT_EQ(error_of(blank), "target command cannot be empty");
  // The empty command is refused before the version gate, so the check was not called.
  EXPECT_EQ(recorder.compatibility_checks, 0u);

  // Selects the Chinese text, which shows that the language is taken from the entry's own
  // environment lookup.
  env = {{"LANG", "zh_CN.UTF-8"}};
  verdict = CliCompatibilityVerdict::incompatible(
      CompatibilityIssue{"unsupported relay protocol 2", "upgrade_cli", "0.3.0", std::nullopt});
  auto gated = start(target());
  EXPECT_EQ(error_of(gated),
            "请升级 quillmox CLI: quillmox CLI 0.1.4 requires at least unknown (server 0.3.0)");
  EXPECT_EQ(relay->counters().connections, 0u);
  EXPECT_FALSE(fs::exists(project.path() / ".quillmox"));
}

TEST_F(SessionEntry, TheRealGateReadsTheRelaysHealthAndAnUnknownVerdictGoesOn) {
  SessionEntryServices real = services();
  // Puts the default check back, so the verdict now comes from what the relay's health answer
  // says; the other services stay the fixture's.
  real.check_compatibility = default_session_entry_services(*runtime).check_compatibility;
  // The answer has no minimum CLI version, so the message below says "unknown" in its place.
  relay->set_health({200, R"({"status":"ok","version":"0.2.0","protocol_version":2})", false});
  auto gated = asio::co_spawn(runtime->io(), run_session_entry(target(), relay_url(), real),
                              asio::use_future);
  EXPECT_EQ(error_of(gated),
            "Upgrade quillmox CLI: quillmox CLI 0.1.4 requires at least unknown (server 0.2.0)");

  // A 404 gives no verdict, and the entry goes on. The refused connect then ends the run, and its
  // error proves that the gate was passed.
  relay->set_health({404, "nope", false});
  relay->set_upgrade_mode(testing::UpgradeMode::kRefuse);
  auto unknown = asio::co_spawn(runtime->io(), run_session_entry(target(), relay_url(), real),
                                asio::use_future);
  EXPECT_TRUE(error_of(unknown).starts_with("initial relay connection failed; "));
}

}  // namespace
}  // namespace quillmox::relay_child
