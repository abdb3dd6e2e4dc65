// The relay reader without sockets: a scripted stream, a hand-driven clock and timer, and a
// reconnect that hands out fresh scripted streams. Each step feeds the reader, then runs the
// event loop until nothing is ready, so every assertion sees the reader waiting again.
#include "relay_child/reader/relay_reader.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async_queue_tasks.hpp"
#include "relay_child/reader/app_input.hpp"
#include "relay_child/tests/fake_agent_input.hpp"
#include "relay_child/tests/recorded_log.hpp"
#include "secure_channel/secure_frames.hpp"

namespace quillmox::relay_child {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using protocol::PlainMsg;

// The escape sequence that sets the window title, ended by the BEL byte. SixTriggersInBothModes
// searches the flushed console output for it: present after a reconnect in RemoteMode, absent in
// LocalMode.
constexpr std::string_view kNoticeTitle = "\x1b]2;quillmox: disconnected, reconnecting...\x07";

// Gives a repeatable key without randomness: byte i is first + i, cut to eight bits, so
// filled(0x01) runs 0x01, 0x02, 0x03 and so on. Different starting bytes give different keys.
secure_channel::Key32 filled(std::uint8_t first) {
  secure_channel::Key32 key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i);
  return key;
}

// The two keys start 0x40 apart so that they differ from each other: the default pair starts at
// 0x10 and 0x50. Another argument gives an unrelated pair, as feed_undecryptable needs.
secure_channel::SessionKeys fixed_keys(std::uint8_t first = 0x10) {
  return secure_channel::SessionKeys{
      {filled(first), filled(static_cast<std::uint8_t>(first + 0x40))}};
}

// The reader's side of a stream whose other end is a sender in ReaderRig::feeds. The reader stays
// suspended in next() until a test sends an item or cancels it.
class ScriptedStream final : public ReaderStream {
 public:
  explicit ScriptedStream(platform::QueueReceiver<RelayItem> items) : items_(std::move(items)) {}
  asio::awaitable<RelayItem> next() override {
    auto receive = items_.receive();
    std::optional<RelayItem> item = co_await std::move(receive);
    // When the receive ends without an item, the reader gets a default-constructed RelayItem
    // instead of an exception.
    co_return item ? std::move(*item) : RelayItem{};
  }

 private:
  platform::QueueReceiver<RelayItem> items_;
};

RelayItem binary(std::vector<std::uint8_t> bytes) {
  return RelayItem{RelayItemKind::kBinary, std::move(bytes), {}};
}
// The encode result is dereferenced unchecked, so this is only for frames that are known to
// encode.
RelayItem frame_item(const protocol::OuterFrame& frame) {
  return binary(*protocol::encode_outer_frame(frame));
}

// Looks the name up by the variant's index, so kNames must list the alternatives in exactly the
// order RelayWriterUpdate declares them. Adding or moving an alternative means changing the table
// as well, or the tests compare wrong names or read past its end.
std::string update_name(const RelayWriterUpdate& update) {
  static constexpr std::array<const char*, 13> kNames = {
      "Reconnected", "Resume",         "RenderAck",      "RequestSnapshot", "RequestTranscript",
      "Resize",      "TerminalStream", "DesktopCommand", "LocalResize",     "EnterLocalMode",
      "ResumeRelay", "SizeChanged",    "ModeChanged"};
  return kNames[update.index()];
}

// Holds everything the reader is wired to and plays the app, the relay, the clock and the writer
// around it. The reader runs only inside io.poll() on the test's own thread, so a test may inspect
// or change the rig between steps without locking. Settings that affect the first wait have to be
// in place before start().
struct ReaderRig {
  asio::io_context io;
  // Keeps the io_context from stopping when a poll finds no work left. A stopped context runs
  // nothing in later poll() calls until it is restarted, and the rig polls after each step.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  asio::cancellation_signal cancel;
  // Empty while the reader runs. The completion handler in start() fills it, so a test asserts
  // first that it is set and then that the status in it is a failure.
  std::optional<base::Status> ended;

  CaptureSink sink;
  ConsoleOutput console{sink};
  std::vector<std::string> lines;  // log lines and reported states, in order

  std::string room = "room-1";
  secure_channel::Bytes token = secure_channel::Bytes(32, 0x5a);
  secure_channel::Key32 cli_private = filled(0x01);
  std::shared_ptr<secure_channel::SecureSession> session;
  // Has to be declared, like room, before app and cli: members are initialized in declaration
  // order and both channels are built from these two. Changing keys later does not touch the
  // channels, so tests that switch keys assign app again.
  secure_channel::SessionKeys keys = fixed_keys();
  std::shared_ptr<LinkState> link;
  secure_channel::SecureChannel app{room, keys};  // the app's side, sealing app_to_cli
  secure_channel::SecureChannel cli{room, keys};  // our own side, whose frames a relay may reflect

  std::shared_ptr<ViewState> view =
      std::make_shared<ViewState>(base::TerminalGrid{80, 24}, "claude");
  std::shared_ptr<ConsoleTitleState> titles = std::make_shared<ConsoleTitleState>();

  ReconnectSignal reconnect_signal = make_reconnect_signal();
  WriterUpdateQueue updates = make_writer_update_queue();
  OutboundQueue outbound = make_outbound_queue();

  std::vector<platform::QueueSender<RelayItem>> feeds;  // one per stream, the current one last
  int reconnects = 0;
  std::optional<std::string> reconnect_error;

  // Moves only when a test adds to it. It feeds the deadlines the reader computes but never fires
  // the timer by itself; fire_timer() does that.
  ReaderInstant now = ReaderInstant{} + 1000s;
  // One entry per sleep the reader begins, so its growth shows that a new wait has started and its
  // last entry is the deadline in force.
  std::vector<ReaderInstant> timer_deadlines;
  platform::AsyncQueue<int> timer_fires = platform::AsyncQueue<int>::unbounded();

  std::vector<std::string> dispatched;
  // When set, the input callback fails with this text, unless input_path is also set, which is
  // asked first.
  std::optional<std::string> input_error;
  // The app input path of a test that wires the real one; none: recorded only.
  std::function<base::Status(protocol::InputEventV2)> input_path;
  std::size_t first_source = 1;  // the stream first unless a test says otherwise
  int idle_releases = 0;

  // The session gets the same room and token that app_join() uses for its proof, which is what
  // lets those joins be accepted. The link starts with the same keys as app and cli, so frames
  // from either channel can be opened without a join.
  ReaderRig() {
    session = std::make_shared<secure_channel::SecureSession>(
        room, token, cli_private, *secure_channel::x25519_public_key(cli_private), filled(0x77));
    link = std::make_shared<LinkState>(session, nullptr, keys);
  }
  // Cancels the reader and polls so that it can unwind while the queues and callbacks it uses
  // still exist; the destructor body runs before any member is destroyed. Without this the
  // suspended coroutine would outlive most of what it refers to.
  ~ReaderRig() {
    cancel.emit(asio::cancellation_type::terminal);
    io.poll();
  }

  // Keeps the sending end in feeds and hands the receiving end to the reader. Senders of replaced
  // streams stay in the vector, so an old stream is not closed merely because a new one was made,
  // and feeds.back() is the newest.
  std::unique_ptr<ReaderStream> new_stream() {
    auto items = platform::AsyncQueue<RelayItem>::unbounded();
    feeds.push_back(std::move(items.sender));
    return std::make_unique<ScriptedStream>(std::move(items.receiver));
  }

  // Meant to be called once per rig, since it moves the reconnect receiver out and opens a stream.
  // The callbacks capture this, so the rig must stay in place for as long as the reader runs.
  RelayReaderInputs inputs() {
    RelayReaderInputs in{
        .link = link,
        .stream = new_stream(),
        .reconnect = [this]() -> asio::awaitable<base::Result<std::unique_ptr<ReaderStream>>> {
          // The attempt is counted and logged before the outcome is decided, so a failed reconnect
          // shows up in reconnects and lines too.
          ++reconnects;
          lines.push_back("reconnect");
          if (reconnect_error) co_return base::fail(*reconnect_error);
          co_return new_stream();
        },
        .view = view,
        .reconnect_signal = std::move(reconnect_signal.receiver),
        .reconnect_sender = reconnect_signal.sender,
        .writer_updates = updates.sender,
        .outbound = outbound.sender,
        .console_title_state = titles,
        .dispatch =
            ReaderDispatch{
                .resume =
                    [this](const protocol::ResumeV2& r) {
                      dispatched.push_back("resume " + r.input_stream_id);
                    },
                .input_event = [this](protocol::InputEventV2 e) -> base::Status {
                  // Recorded before the input is applied, so dispatched also lists inputs that
                  // then fail or turn out to be duplicates. The returned status goes back to the
                  // reader, and a failure ends it.
                  dispatched.push_back("input " + std::to_string(e.input_seq));
                  if (input_path) return input_path(std::move(e));
                  if (input_error) return base::fail(*input_error);
                  return {};
                },
                .resize_event =
                    [this](protocol::ResizeEventV2 e) {
                      dispatched.push_back("resize " + std::to_string(e.cols) + "x" +
                                           std::to_string(e.rows));
                    },
                .workspace_request =
                    [this](protocol::WorkspaceRequestEnvelope e) {
                      dispatched.push_back("workspace " + e.request_id);
                    },
            },
        .console = &console,
        .reporting =
            RelayReporting{[this](std::string_view level, std::string message) {
                             lines.push_back(std::string(level) + " " + message);
                           },
                           [this](gui_bridge::GuiRelayState state) {
                             lines.push_back("state " +
                                             std::string(gui_bridge::gui_relay_state_name(state)));
                           },
                           [this](std::string code, bool, std::string) {
                             // Only the code is kept. The flag and the text passed along are
                             // checked through the warning line instead.
                             lines.push_back("report error " + code);
                           },
                           std::nullopt},
        .log =
            [this](std::string_view level, std::string_view message) {
              lines.push_back(std::string(level) + " " + std::string(message));
            },
        .clock =
            ReaderClock{
                .now = [this] { return now; },
                .sleep_until =
                    [this](ReaderInstant deadline) -> asio::awaitable<platform::WaitEnd> {
                  // The deadline is only noted; the wait itself is on timer_fires, so real time
                  // plays no part. The way that receive ended is passed on, which lets the reader
                  // tell a fired timer from a cancelled one.
                  timer_deadlines.push_back(deadline);
                  auto fire = timer_fires.receiver.receive_or_cancelled();
                  // any wake-up fires the timer
                  platform::Received<int> fired = co_await std::move(fire);
                  co_return fired.end;
                },
            },
        .first_source = [this] { return first_source; },
        .release_idle_memory = [this] { ++idle_releases; },
    };
    return in;
  }

  // Spawns the reader and runs it up to its first wait. The cancellation slot ties it to cancel,
  // which the destructor emits, and the handler stores the final status in ended.
  void start() {
    asio::co_spawn(io, run_relay_reader(inputs()),
                   asio::bind_cancellation_slot(cancel.slot(),
                                                [this](std::exception_ptr, base::Status status) {
                                                  ended = std::move(status);
                                                }));
    io.poll();
  }

  // Sends to the newest stream only, then lets the reader work until it waits again. After a
  // reconnect the same call therefore reaches the new stream. A failed assertion here leaves only
  // this helper, not the test that called it.
  void feed(RelayItem item) {
    ASSERT_TRUE(feeds.back().try_send(std::move(item)).sent());
    io.poll();
  }
  // Seals with the app's channel, whose send sequence moves on with each frame. Frames therefore
  // have to be fed in the order they are sealed, and app must hold the keys the link currently
  // has.
  void feed_app(PlainMsg message) {
    auto bytes =
        encode_secure_frame(app, protocol::Direction::kAppToCli, std::move(message), 1 << 20);
    ASSERT_TRUE(bytes) << bytes.error().full_text();
    feed(binary(std::move(*bytes)));
  }
  // Sealed with the right keys but in the CLI's own direction, as if the relay had sent our frames
  // back. The reader must refuse it for its direction, not because it fails to decrypt.
  void feed_reflected(PlainMsg message) {
    auto bytes =
        encode_secure_frame(cli, protocol::Direction::kCliToApp, std::move(message), 1 << 20);
    ASSERT_TRUE(bytes);
    feed(binary(std::move(*bytes)));
  }
  // A data frame of the app's direction sealed with other keys: it never opens.
  void feed_undecryptable() {
    secure_channel::SecureChannel stranger(room, fixed_keys(0xa0));
    // The copy starts from the app's counters and goes 1000 further, so the frame does not repeat
    // a number the app has used. The app's own counter is untouched, and its next real frame still
    // follows on from its last.
    stranger.next_send_seq = app.next_send_seq;
    stranger.next_send_seq[1] += 1000;
    feed(binary(*encode_secure_frame(stranger, protocol::Direction::kAppToCli,
                                     PlainMsg{protocol::Heartbeat{}}, 1 << 20)));
  }
  // Sends one request and polls at once, so two calls are two separate wake-ups.
  // SeveralSignalsGiveOneReconnect bypasses it for that reason.
  void signal() {
    ASSERT_TRUE(reconnect_signal.sender.try_send(ReconnectRequest{}).sent());
    io.poll();
  }
  void fire_timer() {
    ASSERT_TRUE(timer_fires.sender.try_send(1).sent());
    io.poll();
  }
  // Changes the mode without waking the reader, which finds the new value when the next item,
  // signal or timer arrives.
  void set_local(bool local) {
    ASSERT_TRUE(view->mode().with([&](ModeState& m) { m.local_mode = local; }));
  }

  // Empties the queue as it reads, so each call returns only what was sent since the one before.
  // The same holds for offered() and take_lines().
  std::vector<std::string> sent_updates() {
    std::vector<std::string> out;
    while (auto got = updates.receiver.try_receive().value) out.push_back(update_name(*got));
    return out;
  }
  std::vector<std::string> offered() {
    std::vector<std::string> out;
    while (auto got = outbound.receiver.try_receive().value) {
      // Expects each queued entry to be a Message; std::get throws on another alternative, which
      // fails the test.
      out.emplace_back(std::get<outbound::Message>(*got).message.kind_name());
    }
    return out;
  }
  std::vector<std::string> take_lines() { return std::exchange(lines, {}); }
  bool resumed() {
    return *link->app_resumed_cell().with([](bool& b) { return b; });
  }
};

// A valid join of an app with its own key pair and salt.
protocol::PeerJoinedFrame app_join(const ReaderRig& rig, std::uint8_t key_seed) {
  // The private key, and with it the public key, salt and proof, follow from key_seed, so the same
  // seed gives the same join again. That is how a test makes an app rejoin with unchanged keys.
  // For seed 0x21 the salt starts at 0x54.
  const secure_channel::Key32 app_private = filled(key_seed);
  const secure_channel::Key32 app_public = *secure_channel::x25519_public_key(app_private);
  const secure_channel::Key32 salt = filled(static_cast<std::uint8_t>(key_seed + 0x33));
  const secure_channel::Digest proof = secure_channel::pairing_token_proof(
      rig.token, rig.room, protocol::Role::kApp, app_public, salt);
  return protocol::PeerJoinedFrame{protocol::Role::kApp, app_public, proof, salt};
}

// The reader answers a heartbeat on the current stream: the stream it reads is live.
bool answers_heartbeat(ReaderRig& rig) {
  // The answer must be the only thing in the outbound queue, so drain other expected messages with
  // offered() first. It also advances the app's sequence by one, and the first successful call
  // syncs the app's direction, after which bad data frames count as errors.
  rig.feed_app(PlainMsg{protocol::Heartbeat{}});
  return rig.offered() == std::vector<std::string>{"heartbeat"};
}

TEST(DecodeRelayFrame, TheSizeLimitComesBeforeDecoding) {
  // A data frame of exactly 1048576 bytes: the ciphertext length is adjusted to land on it.
  protocol::DataFrame data{"room-1",
                           protocol::Direction::kAppToCli,
                           1,
                           {},
                           std::vector<std::uint8_t>(kRelayFrameMaxBytes - 100)};
  // The overhead is measured with a ciphertext already close to the limit, so the encoded length
  // field keeps its width after the resize. With an overhead of 120, for example, the ciphertext
  // becomes 1048456 bytes and the frame 1048576. The assertion below confirms the sum.
  const std::size_t overhead = protocol::encode_outer_frame(data)->size() - data.ciphertext.size();
  data.ciphertext.resize(kRelayFrameMaxBytes - overhead);
  std::vector<std::uint8_t> exact = *protocol::encode_outer_frame(data);
  ASSERT_EQ(exact.size(), kRelayFrameMaxBytes);
  auto decoded = decode_relay_frame(exact);
  ASSERT_TRUE(decoded) << decoded.error().full_text();
  EXPECT_EQ(std::get<protocol::DataFrame>(*decoded), data);

  exact.push_back(0);  // a trailing byte: over the limit, though the frame itself would decode
  auto over = decode_relay_frame(exact);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().full_text(), "relay binary frame exceeds 1048576 bytes: 1048577");

  auto garbage = decode_relay_frame(std::vector<std::uint8_t>{0xc1});
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message(), "failed to decode relay frame");
  // Only the outer message is compared. The decoder's own error has to be attached as the cause,
  // but its wording is left open.
  ASSERT_NE(garbage.error().cause(), nullptr);
}

// Four items that carry no usable frame. The oversized and the malformed one each give a warning
// without an error number, since they do not enter the secure-layer count; the text and control
// items pass silently.
TEST(RelayReader, OversizedAndMalformedMessagesAreSkippedOnAnOpenConnection) {
  ReaderRig rig;
  rig.start();
  rig.feed(binary(std::vector<std::uint8_t>(kRelayFrameMaxBytes + 1, 0x90)));
  rig.feed(binary({0xc1}));
  rig.feed(RelayItem{RelayItemKind::kText, {'h', 'i'}, {}});
  rig.feed(RelayItem{RelayItemKind::kControl, {}, {}});
  EXPECT_EQ(
      rig.take_lines(),
      (std::vector<std::string>{
          "WARN skipping malformed relay frame: relay binary frame exceeds 1048576 bytes: 1048577",
          "WARN skipping malformed relay frame: failed to decode relay frame"}));
  EXPECT_EQ(rig.reconnects, 0);
  // Proves that the original stream is still being read, which a reconnect count of zero alone
  // would not show.
  EXPECT_TRUE(answers_heartbeat(rig));
}

// The six reconnect triggers, each in RemoteMode and in LocalMode.
enum class How { kSignal, kSignalWithoutStream, kTimer, kStreamEnded, kReceiveError, kDesync };

// Expects a started reader whose mode is already set. kDesync also needs the app's direction to be
// synced, or its frames would be tolerated without counting.
void pull_trigger(ReaderRig& rig, How how) {
  switch (how) {
    case How::kSignal: rig.signal(); break;
    case How::kSignalWithoutStream: {
      // The stream ends in LocalMode (dropped, no reconnect); RemoteMode is entered again.
      const bool local = rig.view->is_local_mode();
      // Only LocalMode lets a stream end without a reconnect, so the case passes through it to
      // reach the state with no stream and then restores the mode under test.
      rig.set_local(true);
      rig.feed(RelayItem{RelayItemKind::kEndOfStream, {}, {}});
      rig.set_local(local);
      // Drops what the preparation logged, so the case compares only the lines caused by the
      // signal.
      rig.take_lines();
      // Puts the transport down for certain, so the expected transport_up of false shows that the
      // short reconnect does not raise it.
      rig.link->mark_transport_closed();
      rig.signal();
      break;
    }
    case How::kTimer: rig.fire_timer(); break;
    case How::kStreamEnded: rig.feed(RelayItem{RelayItemKind::kEndOfStream, {}, {}}); break;
    case How::kReceiveError:
      rig.feed(RelayItem{RelayItemKind::kReceiveError, {}, "connection reset"});
      break;
    case How::kDesync:
      // Eight consecutive failures are the limit at which the reader gives the stream up; seven
      // would only log warnings.
      for (int i = 0; i < 8; ++i) rig.feed_undecryptable();
      break;
  }
}

// Runs twelve cases, each on a fresh rig. In RemoteMode every trigger leads to exactly one
// reconnect. In LocalMode none does: a signal or silence leaves things as they are, while an end,
// a receive error or a desync drops the stream.
TEST(RelayReader, SixTriggersInBothModes) {
  const std::string notice_warn_desync =
      "WARN secure input stream desynced; forcing transport reconnect";
  struct Case {
    How how;
    bool local;
    std::vector<std::string> lines;  // after the secure-layer warnings
    bool reconnected_sent;
    bool transport_up;
    bool stream_kept;  // the old stream still read (LocalMode) or a new one (RemoteMode)
  };
  const Case cases[] = {
      {How::kSignal, false, {"reconnect"}, true, true, true},
      {How::kSignal, true, {}, false, true, true},
      {How::kSignalWithoutStream, false, {"reconnect"}, false, false, true},
      {How::kSignalWithoutStream, true, {}, false, false, false},
      {How::kTimer,
       false,
       {"WARN no relay traffic for 20s; reconnecting transport", "reconnect"},
       true,
       true,
       true},
      {How::kTimer, true, {}, false, true, true},
      {How::kStreamEnded, false, {"reconnect"}, true, true, true},
      {How::kStreamEnded, true, {}, false, false, false},
      {How::kReceiveError,
       false,
       {"WARN websocket receive failed: connection reset", "reconnect"},
       true,
       true,
       true},
      {How::kReceiveError,
       true,
       {"WARN websocket receive failed: connection reset"},
       false,
       false,
       false},
      {How::kDesync, false, {notice_warn_desync, "reconnect"}, true, true, true},
      {How::kDesync, true, {notice_warn_desync}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.how)) + (c.local ? " local" : " remote"));
    ReaderRig rig;
    // Set beforehand so that the later check for false shows the reconnect clearing it, not merely
    // a cell that was never set.
    ASSERT_TRUE(rig.link->app_resumed_cell().with([](bool& b) { b = true; }));
    rig.start();
    ASSERT_TRUE(answers_heartbeat(rig));  // the app's direction is synced
    rig.set_local(c.local);
    pull_trigger(rig, c.how);
    std::vector<std::string> lines = rig.take_lines();
    // The desync cases log eight numbered warnings before the forced reconnect. They are removed
    // here because ErrorCountsRiseToSevenAGoodFrameResetsTheEighthReconnects checks their text and
    // numbering.
    std::erase_if(lines, [](const std::string& l) {
      return l.starts_with("WARN skipping relay frame decode error");
    });
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(rig.reconnects, c.local ? 0 : 1);
    const std::vector<std::string> updates = rig.sent_updates();
    EXPECT_EQ(updates, c.reconnected_sent ? std::vector<std::string>{"Reconnected"}
                                          : std::vector<std::string>{});
    EXPECT_EQ(rig.link->transport_up(), c.transport_up);
    if (!c.local) {
      EXPECT_FALSE(rig.resumed());
      // The notice came up for the reconnect and went away after it.
      EXPECT_NE(rig.sink.flushed.find(kNoticeTitle), std::string::npos);
      EXPECT_FALSE(rig.titles->notice_shown.load());
    } else {
      EXPECT_EQ(rig.sink.flushed.find(kNoticeTitle), std::string::npos);
    }
    if (c.stream_kept) {
      EXPECT_TRUE(answers_heartbeat(rig));
    } else {
      // Without a stream only the signal is awaited; back in RemoteMode it takes the short path.
      rig.set_local(false);
      rig.signal();
      // The trigger itself added nothing in LocalMode, so the count of 1 belongs to this signal
      // alone. The writer gets no Reconnected and the transport stays down, unlike a reconnect
      // that replaces a live stream.
      EXPECT_EQ(rig.reconnects, 1);
      EXPECT_TRUE(rig.sent_updates().empty());
      EXPECT_FALSE(rig.link->transport_up());
      EXPECT_TRUE(answers_heartbeat(rig));
    }
  }
}

// With the clock starting at 1000s, the deadlines go 1020s, then 1040s after the fired timer, then
// 1043s after the control item. Each is taken from the current time, not added to the previous
// deadline.
TEST(RelayReader, SilenceInLocalModeOnlyRestartsTheWait) {
  ReaderRig rig;
  rig.set_local(true);
  rig.start();
  ASSERT_EQ(rig.timer_deadlines.size(), 1u);
  EXPECT_EQ(rig.timer_deadlines[0], rig.now + 20s);
  // The clock is moved before the timer fires because the reader computes its next deadline from
  // now as soon as it wakes.
  rig.now += 20s;
  rig.fire_timer();
  ASSERT_EQ(rig.timer_deadlines.size(), 2u);
  EXPECT_EQ(rig.timer_deadlines[1], rig.now + 20s);
  rig.now += 3s;  // any item moves the deadline
  rig.feed(RelayItem{RelayItemKind::kControl, {}, {}});
  EXPECT_EQ(rig.timer_deadlines.back(), rig.now + 20s);
  EXPECT_EQ(rig.reconnects, 0);
  EXPECT_TRUE(rig.take_lines().empty());
}

TEST(RelayReader, SeveralSignalsGiveOneReconnect) {
  ReaderRig rig;
  rig.start();
  // Queued without polling in between, so all three requests are ready when the reader wakes and
  // it must take them as one. Calling rig.signal() three times would give it three separate
  // wake-ups.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(rig.reconnect_signal.sender.try_send(ReconnectRequest{}).sent());
  rig.io.poll();
  EXPECT_EQ(rig.reconnects, 1);
  EXPECT_EQ(rig.sent_updates(), std::vector<std::string>{"Reconnected"});
}

TEST(RelayReader, TheWaitStartsAtTheChosenSource) {
  for (std::size_t first : {0u, 1u, 2u}) {
    ReaderRig rig;
    // Source 0 is the signal, 1 the stream and 2 the timer. It is set before start() because the
    // reader may ask for it as soon as its first wait begins.
    rig.first_source = first;
    rig.start();
    // The waiting round ends with a control item; the next one begins with a signal and a
    // message both ready.
    ASSERT_TRUE(rig.feeds.back().try_send(RelayItem{RelayItemKind::kControl, {}, {}}).sent());
    // The sends skip the poll that feed() and signal() would do, so the control item, the signal
    // and the heartbeat are all queued before the reader runs again.
    ASSERT_TRUE(rig.reconnect_signal.sender.try_send(ReconnectRequest{}).sent());
    auto bytes = encode_secure_frame(rig.app, protocol::Direction::kAppToCli,
                                     PlainMsg{protocol::Heartbeat{}}, 1 << 20);
    ASSERT_TRUE(rig.feeds.back().try_send(binary(*bytes)).sent());
    rig.io.poll();
    // The order rotates from the chosen source: signal-stream-timer, stream-timer-signal,
    // timer-signal-stream. When the signal comes before the stream, the old stream is replaced
    // before its message is read.
    EXPECT_EQ(rig.offered(),
              first == 1 ? std::vector<std::string>{"heartbeat"} : std::vector<std::string>{})
        << first;
    // The starting source decides only whether the heartbeat is answered before the switch; the
    // signal is honoured once in every order.
    EXPECT_EQ(rig.reconnects, 1) << first;
  }
}

// An error from the reconnect callback is not retried: it becomes the reader's final status with
// its message unchanged.
TEST(RelayReader, AFailedReconnectEndsTheReader) {
  ReaderRig rig;
  rig.reconnect_error = "relay writer update channel closed";
  rig.start();
  rig.signal();
  ASSERT_TRUE(rig.ended);
  ASSERT_FALSE(*rig.ended);
  EXPECT_EQ(rig.ended->error().message(), "relay writer update channel closed");
}

TEST(RelayReader, ErrorCountsRiseToSevenAGoodFrameResetsTheEighthReconnects) {
  ReaderRig rig;
  rig.start();
  // Syncs the app's direction first. Before that, bad data frames are skipped without a warning
  // and the numbering below would not start.
  ASSERT_TRUE(answers_heartbeat(rig));
  std::vector<std::string> expected;
  for (int i = 1; i <= 7; ++i) {
    rig.feed_undecryptable();
    expected.push_back("WARN skipping relay frame decode error (" + std::to_string(i) +
                       "): failed to decrypt secure data frame");
  }
  EXPECT_EQ(rig.take_lines(), expected);
  EXPECT_TRUE(answers_heartbeat(rig));  // resets the count
  for (int i = 0; i < 7; ++i) rig.feed_undecryptable();
  // The same list from 1 to 7 appears again, so the heartbeat in between set the count back to
  // zero. Otherwise the first of these frames would have been number 8 and forced a reconnect.
  EXPECT_EQ(rig.take_lines(), expected);
  EXPECT_EQ(rig.reconnects, 0);
  rig.feed_undecryptable();
  EXPECT_EQ(rig.take_lines(),
            (std::vector<std::string>{
                "WARN skipping relay frame decode error (8): failed to decrypt secure data frame",
                "WARN secure input stream desynced; forcing transport reconnect", "reconnect"}));
  // The count starts again at 1.
  rig.feed_undecryptable();
  // The reconnect clears the count but not the synced state, as this bad frame is reported at once
  // without another good frame before it.
  EXPECT_EQ(
      rig.take_lines(),
      (std::vector<std::string>{
          "WARN skipping relay frame decode error (1): failed to decrypt secure data frame"}));
}

TEST(RelayReader, ReflectedFramesAreNeverDispatchedAndCountAsErrors) {
  ReaderRig rig;
  rig.start();
  // Before the app's first frame a reflected frame is a tolerated bad frame: skipped unseen.
  rig.feed_reflected(PlainMsg{protocol::Heartbeat{}});
  EXPECT_TRUE(rig.offered().empty());
  EXPECT_TRUE(rig.take_lines().empty());
  ASSERT_TRUE(answers_heartbeat(rig));
  // After it, every reflected frame is a secure-layer error; the eighth reconnects.
  rig.feed_reflected(PlainMsg{protocol::Heartbeat{}});
  rig.feed_reflected(PlainMsg{protocol::TerminalStreamV2{}});
  // With the two frames above this makes eight. That gives eight numbered warnings, the desync
  // line and the reconnect, the ten lines counted below.
  for (int i = 0; i < 6; ++i) rig.feed_reflected(PlainMsg{protocol::Heartbeat{}});
  // A dispatched heartbeat would have put an answer in the outbound queue, so an empty queue shows
  // that none of the reflected ones got through.
  EXPECT_TRUE(rig.offered().empty());
  const std::vector<std::string> lines = rig.take_lines();
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0],
            "WARN skipping relay frame decode error (1): unexpected secure data direction: got "
            "cli_to_app, expected "
            "app_to_cli");
  EXPECT_EQ(lines[8], "WARN secure input stream desynced; forcing transport reconnect");
  EXPECT_EQ(lines[9], "reconnect");
  EXPECT_EQ(rig.sent_updates(), std::vector<std::string>{"Reconnected"});
}

TEST(RelayReader, PeerLeftOfTheAppAndOfTheCli) {
  ReaderRig rig;
  // Starts as resumed so that the test can tell the CLI's departure, which keeps the flag, from
  // the app's, which clears it.
  ASSERT_TRUE(rig.link->app_resumed_cell().with([](bool& b) { b = true; }));
  rig.start();
  rig.feed(frame_item(protocol::PeerLeftFrame{protocol::Role::kCli}));
  rig.feed(frame_item(protocol::PongFrame{}));
  rig.feed(frame_item(protocol::AckFrame{"room-1", protocol::Direction::kCliToApp, 4}));
  // The frames about the CLI itself, the pong and the relay's acknowledgement change neither the
  // log nor the link state.
  EXPECT_TRUE(rig.take_lines().empty());
  EXPECT_TRUE(rig.link->transport_up());
  EXPECT_TRUE(rig.resumed());

  rig.feed(frame_item(protocol::PeerLeftFrame{protocol::Role::kApp}));
  EXPECT_EQ(rig.take_lines(),
            (std::vector<std::string>{"INFO app terminal disconnected", "state wait"}));
  EXPECT_FALSE(rig.link->transport_up());
  EXPECT_FALSE(rig.resumed());
  EXPECT_TRUE(rig.sent_updates().empty());
  // The app's departure takes the link down but leaves the relay connection alone, so the reader
  // stays on the stream to see the app return.
  EXPECT_EQ(rig.reconnects, 0);
}

TEST(RelayReader, TheAppLeavingReleasesTheFreedMemoryOncePerDeparture) {
  ReaderRig rig;
  const protocol::PeerJoinedFrame join = app_join(rig, 0x21);
  // Works out the keys this join leads to and stores them in the link before the start, so feeding
  // the same join later is a return to the current session and not a change of keys.
  rig.keys = *accept_app_peer_join(*rig.session, protocol::OuterFrame{join}).value();
  *(*rig.link->session_keys().lock()) = rig.keys;
  rig.start();
  rig.feed(frame_item(protocol::PeerLeftFrame{protocol::Role::kCli}));
  EXPECT_EQ(rig.idle_releases, 0);
  rig.feed(frame_item(protocol::PeerLeftFrame{protocol::Role::kApp}));
  EXPECT_EQ(rig.idle_releases, 1);
  rig.feed(frame_item(protocol::PeerLeftFrame{protocol::Role::kApp}));
  EXPECT_EQ(rig.idle_releases, 1);  // still gone: nothing new was freed by a session
  rig.feed(frame_item(join));
  EXPECT_TRUE(rig.link->transport_up());
  rig.feed(frame_item(protocol::PeerLeftFrame{protocol::Role::kApp}));
  // The return in between made the app present again, so this departure counts as a new one.
  // Release follows the change from present to gone, not the number of PeerLeft frames.
  EXPECT_EQ(rig.idle_releases, 2);
}

TEST(RelayReader, ErrorFramesAreReportedAndTheConnectionStays) {
  ReaderRig rig;
  rig.start();
  rig.feed(frame_item(protocol::ErrorFrame{"slow down", protocol::RelayErrorCode::kRateLimited}));
  // The retryable flag and the message text appear in the warning, while the report callback
  // records only the code. Even a relay error leads to no reconnect.
  EXPECT_EQ(rig.take_lines(),
            (std::vector<std::string>{
                "WARN relay error code=rate_limited retryable=true message=slow down",
                "report error rate_limited"}));
  EXPECT_EQ(rig.reconnects, 0);
  EXPECT_TRUE(answers_heartbeat(rig));
}

TEST(RelayReader, TheAppRejoinsWithTheSameKeys) {
  ReaderRig rig;
  const protocol::PeerJoinedFrame join = app_join(rig, 0x21);
  rig.keys = *accept_app_peer_join(*rig.session, protocol::OuterFrame{join}).value();
  *(*rig.link->session_keys().lock()) = rig.keys;
  rig.app = secure_channel::SecureChannel(rig.room, rig.keys);
  **rig.link->receiving_channel().lock() = secure_channel::SecureChannel(rig.room, rig.keys);
  // The transport starts down so that the join can be seen to raise it.
  rig.link->mark_transport_closed();
  rig.start();
  ASSERT_TRUE(answers_heartbeat(rig));

  rig.feed(frame_item(join));
  EXPECT_EQ(rig.take_lines(), (std::vector<std::string>{"INFO app terminal live", "state paired"}));
  EXPECT_TRUE(rig.link->transport_up());
  // The test never sets this flag, so it is the join with known keys that marks the app as
  // resumed.
  EXPECT_TRUE(rig.resumed());
  EXPECT_TRUE(rig.sent_updates().empty());
  // The generation stays at its starting value because the keys did not change. With new keys, the
  // next test expects 2.
  EXPECT_EQ(rig.link->app_join_generation(), 1u);
  EXPECT_TRUE(answers_heartbeat(rig));  // the receiving channel kept its sequence
  // Counting starts at 1 and the two heartbeats, one on each side of the join, bring it to 3. A
  // channel rebuilt by the join would stand at 2 here.
  EXPECT_EQ((*rig.link->receiving_channel().lock())->next_recv_seq[1], 3u);
}

TEST(RelayReader, TheAppRejoinsWithNewKeys) {
  ReaderRig rig;
  (*rig.link->sending_channel().lock())->compression = true;
  (*rig.link->sending_channel().lock())->next_send_seq[0] = 40;
  // Both switches are turned on so that their being off after the join shows a reset: features
  // agreed with the previous app session must not carry over to one that has not said hello.
  rig.link->set_hello_features(true, true);
  rig.titles->notice_shown.store(true);  // a notice still up is cleared by the new app session
  rig.start();
  ASSERT_TRUE(answers_heartbeat(rig));

  const protocol::PeerJoinedFrame join = app_join(rig, 0x21);
  const secure_channel::SessionKeys new_keys =
      *accept_app_peer_join(*rig.session, protocol::OuterFrame{join}).value();
  // Guards the test itself: with equal keys the join would take the rejoin path and the checks
  // below would test the wrong case.
  ASSERT_NE(new_keys, rig.keys);
  rig.feed(frame_item(join));
  EXPECT_EQ(rig.take_lines(),
            (std::vector<std::string>{"INFO app terminal syncing", "state syncing"}));
  EXPECT_EQ(rig.sent_updates(),
            std::vector<std::string>{"Reconnected"});  // while the join is handled
  EXPECT_EQ(rig.link->app_join_generation(), 2u);
  EXPECT_TRUE(rig.link->transport_up());
  EXPECT_FALSE(rig.resumed());
  EXPECT_FALSE(rig.link->incremental_attrs_enabled());
  EXPECT_FALSE(rig.link->terminal_streams_enabled());
  EXPECT_FALSE(rig.titles->notice_shown.load());
  EXPECT_EQ(**rig.link->session_keys().lock(), new_keys);
  // Both cells must get fresh channels. The sending one began with compression on and sequence 40,
  // and the receiving one was synced by the heartbeat, so each field checked here had a value in
  // at least one cell that the join had to clear.
  for (auto* cell : {&rig.link->sending_channel(), &rig.link->receiving_channel()}) {
    auto channel = cell->lock();
    EXPECT_EQ((*channel)->keys, new_keys);
    EXPECT_EQ((*channel)->next_send_seq[0], 1u);
    EXPECT_EQ((*channel)->next_recv_seq[1], 1u);
    EXPECT_FALSE((*channel)->compression);
    EXPECT_FALSE((*channel)->synced[1]);
  }
  // The app's frames under the new keys start again at 1.
  rig.app = secure_channel::SecureChannel(rig.room, new_keys);
  EXPECT_TRUE(answers_heartbeat(rig));
}

// Bad joins and locks that cannot be taken share one error count, which is why the numbers run
// from 1 to 4. No heartbeat comes first: unlike undecryptable data frames, these errors count
// before the app's direction is synced.
TEST(RelayReader, RefusedJoinsArePoisonedCellsAreSecureLayerErrors) {
  ReaderRig rig;
  rig.start();
  protocol::PeerJoinedFrame forged = app_join(rig, 0x21);
  forged.role = protocol::Role::kCli;
  rig.feed(frame_item(forged));
  protocol::PeerJoinedFrame bad_proof = app_join(rig, 0x21);
  // Changes a single bit of the proof and leaves key, salt and role valid, so only the token check
  // can refuse this join.
  bad_proof.pairing_token_proof->at(0) ^= 1;
  rig.feed(frame_item(bad_proof));
  std::vector<std::string> lines = rig.take_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("WARN skipping relay frame decode error (1): ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("WARN skipping relay frame decode error (2): ")) << lines[1];
  // Neither refused join may count as a new app session.
  EXPECT_EQ(rig.link->app_join_generation(), 1u);

  rig.link->session_keys().poison_for_test();
  // This join is valid in itself, so the error comes from the poisoned keys cell alone.
  rig.feed(frame_item(app_join(rig, 0x21)));
  rig.link->receiving_channel().poison_for_test();
  // A pong carries nothing to decrypt, yet it is reported as well, so a poisoned receiving cell is
  // noticed on frames other than data.
  rig.feed(frame_item(protocol::PongFrame{}));
  EXPECT_EQ(rig.take_lines(),
            (std::vector<std::string>{
                "WARN skipping relay frame decode error (3): secure keys lock poisoned",
                "WARN skipping relay frame decode error (4): secure input session lock poisoned"}));
}

TEST(RelayReader, DispatchTable) {
  ReaderRig rig;
  rig.start();
  // Leaves incremental attributes out of the offered capabilities, so the checks below show that
  // each switch follows what the peer offered, not merely that a hello arrived.
  protocol::HelloV2 hello{
      {2},
      {protocol::Capability::kTerminalState, protocol::Capability::kSnapshotRecovery,
       protocol::Capability::kCompression, protocol::Capability::kTerminalStreams}};
  rig.feed_app(PlainMsg{protocol::TerminalStreamV2{}});  // before the hello: dropped
  rig.feed_app(PlainMsg{hello});
  EXPECT_EQ(rig.offered(), std::vector<std::string>{"hello_ack_v2"});
  EXPECT_TRUE((*rig.link->sending_channel().lock())->compression);
  EXPECT_TRUE(rig.link->terminal_streams_enabled());
  EXPECT_FALSE(rig.link->incremental_attrs_enabled());

  // Offers only version 3 while the CLI goes up to 2, so there is no shared version. The answer is
  // a rejection instead of an acknowledgement, and the reader keeps running.
  rig.feed_app(PlainMsg{protocol::HelloV2{{3}, {}}});
  EXPECT_EQ(rig.offered(), std::vector<std::string>{"protocol_reject_v2"});
  EXPECT_FALSE(rig.link->terminal_streams_enabled());  // every hello sets the switches
  EXPECT_EQ(rig.take_lines(),
            std::vector<std::string>{
                "WARN protocol negotiation rejected: no shared protocol version (peer offered "
                "[3], CLI supports up to 2); upgrade the older side"});
  // The rejected hello turned terminal streams off, so a good one is needed before the messages
  // below. Its acknowledgement is drained to keep the final check of offered() exact.
  rig.feed_app(PlainMsg{hello});
  rig.offered();

  protocol::ResumeV2 resume;
  resume.input_stream_id = "s1";
  rig.feed_app(PlainMsg{resume});
  rig.feed_app(PlainMsg{protocol::RenderAckV2{}});
  rig.feed_app(PlainMsg{protocol::RequestSnapshotV2{}});
  rig.feed_app(PlainMsg{protocol::RequestSnapshotV2{}});  // the writer has not served the first
  rig.feed_app(PlainMsg{protocol::RequestTranscriptV2{}});
  rig.feed_app(PlainMsg{protocol::InputEventV2{"s1", 1, {'a'}}});
  protocol::ResizeEventV2 resize;
  resize.cols = 100;
  resize.rows = 30;
  rig.feed_app(PlainMsg{resize});
  rig.feed_app(PlainMsg{protocol::TerminalStreamV2{}});
  rig.feed_app(PlainMsg{protocol::Heartbeat{}});
  protocol::WorkspaceRequestEnvelope request;
  request.request_id = "r7";
  rig.feed_app(PlainMsg{request});
  // The CLI's own kinds are dropped.
  rig.feed_app(PlainMsg{protocol::CliStatus{}});
  rig.feed_app(PlainMsg{protocol::InputAckV2{}});
  rig.feed_app(PlainMsg{protocol::HelloAckV2{}});

  // Each kind appears once. The second snapshot request adds nothing while the first is pending,
  // and the stream message sent before the hello is absent.
  EXPECT_EQ(rig.sent_updates(), (std::vector<std::string>{"Resume", "RenderAck", "RequestSnapshot",
                                                          "RequestTranscript", "TerminalStream"}));
  EXPECT_TRUE(rig.view->snapshot_requested());
  // A resume goes both ways: as an update to the writer and to the dispatch callback. Inputs,
  // resizes and workspace requests reach only the callbacks here.
  EXPECT_EQ(rig.dispatched,
            (std::vector<std::string>{"resume s1", "input 1", "resize 100x30", "workspace r7"}));
  EXPECT_EQ(rig.offered(), std::vector<std::string>{"heartbeat"});
  EXPECT_TRUE(rig.take_lines().empty());
  EXPECT_FALSE(rig.ended);
}

TEST(RelayReader, SnapshotRequestToAClosedWriterClearsTheFlag) {
  ReaderRig rig;
  rig.start();
  rig.updates.receiver.close();
  rig.feed_app(PlainMsg{protocol::RequestSnapshotV2{}});
  // The flag marks a request as pending and suppresses further ones. If it stayed set after a
  // failed send, later snapshot requests would be dropped with nobody left to serve the first.
  EXPECT_FALSE(rig.view->snapshot_requested());
}

// The hello has to switch compression in the sending channel, so when that cell cannot be locked
// the negotiation is not completed and no acknowledgement goes out.
TEST(RelayReader, AHelloWithAPoisonedSendingCellIsASecureLayerErrorAndUnanswered) {
  ReaderRig rig;
  rig.start();
  rig.link->sending_channel().poison_for_test();
  rig.feed_app(PlainMsg{protocol::HelloV2{{2}, {protocol::Capability::kCompression}}});
  EXPECT_TRUE(rig.offered().empty());
  EXPECT_EQ(rig.take_lines(),
            std::vector<std::string>{
                "WARN skipping relay frame decode error (1): secure output session lock poisoned"});
}

// Unlike a bad frame, which is counted and skipped, a failed input write is final: the callback's
// error becomes the reader's result.
TEST(RelayReader, AFailedInputWriteEndsTheReader) {
  ReaderRig rig;
  rig.input_error = "failed to write terminal input";
  rig.start();
  rig.feed_app(PlainMsg{protocol::InputEventV2{"s1", 1, {'a'}}});
  ASSERT_TRUE(rig.ended);
  ASSERT_FALSE(*rig.ended);
  EXPECT_EQ(rig.ended->error().message(), "failed to write terminal input");
}

// The real input path on a pseudo-terminal whose reader has stopped: the relay reader goes on
// answering heartbeats, taking resizes and reconnecting while the input waits; once the terminal
// is read again every input is written once, in order, and acknowledged.
TEST(RelayReaderStalledAgent, TheReaderGoesOnWhileInputWaitsAndNothingIsLostOrDoubled) {
  ReaderRig rig;
  // The state is shared with the FakeTerminal that the queue owns, so the test can still control
  // and inspect the terminal after handing it over.
  auto terminal = std::make_shared<testing::FakeTerminal::Shared>();
  testing::FakeTerminal::set_reading(*terminal, false);
  // The writer waits for room until the five inputs below are queued: only then may it notice the
  // stall, however long the machine's load makes them take.
  testing::FakeTerminal::set_held(*terminal, true);
  testing::RecordedLog stalls;
  auto queue = platform::InputQueue::start(
      std::make_unique<testing::FakeTerminal>(terminal),
      platform::InputQueueOptions{.stall_after = 500ms, .wait_slice = 10ms},
      agent_stall_observer("fake-agent", stalls.port(), rig.reconnect_signal.sender));
  ASSERT_TRUE(queue);
  protocol::InputTracker tracker;
  AppInputTarget target{.agent_input = *queue,
                        .mouse_mode_state = std::make_shared<MouseModeCell>(),
                        .outbound = rig.outbound.sender,
                        .reconnect_signal = rig.reconnect_signal.sender};
  // Replaces the recording-only callback with the real path. The tracker remembers the highest
  // contiguous sequence, which is what lets resent inputs be recognised.
  rig.input_path = [&](protocol::InputEventV2 event) {
    return apply_app_input_event(tracker, std::move(event), target);
  };
  rig.start();

  std::string typed;
  for (std::uint64_t seq = 1; seq <= 5; ++seq) {
    const std::string line = "line " + std::to_string(seq) + "\r";
    // Collects the expected terminal content: five lines of seven bytes, 35 in all.
    typed += line;
    rig.feed_app(PlainMsg{protocol::InputEventV2{"s1", seq, {line.begin(), line.end()}}});
  }
  // All five inputs are queued by now, so the first stall report has to count every one of them.
  testing::FakeTerminal::set_held(*terminal, false);
  ASSERT_TRUE(stalls.wait_for_lines(1));
  // Each waiting input counts 64 bytes on top of its text, so the line reports 35 + 5 * 64 = 355
  // bytes.
  EXPECT_EQ(stalls.lines()[0], "WARN agent fake-agent is not reading its input (" +
                                   std::to_string(typed.size() + 5 * 64) + " bytes waiting)");

  // Input waits; everything else goes on.
  EXPECT_TRUE(answers_heartbeat(rig));
  rig.feed_app(PlainMsg{protocol::ResizeEventV2{1, 100, 30, "s1", 0}});
  rig.signal();
  EXPECT_EQ(rig.reconnects, 1);
  EXPECT_TRUE(answers_heartbeat(rig));
  // The app resends what it has no acknowledgement for after the reconnect.
  for (std::uint64_t seq = 1; seq <= 5; ++seq) {
    const std::string line = "line " + std::to_string(seq) + "\r";
    rig.feed_app(PlainMsg{protocol::InputEventV2{"s1", seq, {line.begin(), line.end()}}});
  }
  // The resent inputs are listed too, because the rig records each event before the input path
  // sees it. Duplicates are dropped further on, by the tracker.
  EXPECT_EQ(rig.dispatched, (std::vector<std::string>{"input 1", "input 2", "input 3", "input 4",
                                                      "input 5", "resize 100x30", "input 1",
                                                      "input 2", "input 3", "input 4", "input 5"}));
  EXPECT_TRUE(rig.offered().empty()) << "nothing is acknowledged before it is written";
  EXPECT_EQ(testing::FakeTerminal::received(*terminal), "");

  testing::FakeTerminal::set_reading(*terminal, true);
  ASSERT_TRUE(testing::FakeTerminal::wait_for_received(*terminal, typed));
  std::vector<std::uint64_t> acks;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The acknowledgements follow the terminal writes and are not driven by io.poll(), so they are
  // awaited in real time. The ten-second limit turns a missing one into a failed comparison
  // instead of a hang.
  while (acks.size() < 10 && std::chrono::steady_clock::now() < deadline) {
    auto got = rig.outbound.receiver.try_receive();
    if (!got.value) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    const auto& ack =
        std::get<protocol::InputAckV2>(std::get<outbound::Message>(*got.value).message.value);
    EXPECT_EQ(ack.input_stream_id, "s1");
    acks.push_back(ack.highest_contiguous_input_seq);
  }
  // Each input once, then the five duplicates, each with everything written.
  EXPECT_EQ(acks, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 5, 5, 5, 5, 5}));
  ASSERT_TRUE(stalls.wait_for_lines(2));
  // A prefix check, since the rest of the line tells how long the stall lasted and differs from
  // run to run.
  EXPECT_EQ(stalls.lines()[1].rfind("INFO agent fake-agent reads its input again after ", 0), 0u);
  // Compared again after all ten acknowledgements, when a resent input written a second time would
  // already show up here.
  EXPECT_EQ(testing::FakeTerminal::received(*terminal), typed);
  EXPECT_EQ(tracker.highest_contiguous_seq, 5u);
}

}  // namespace
}  // namespace quillmox::relay_child
