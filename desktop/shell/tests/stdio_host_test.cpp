// The line host over pipes: call lines in, reply, event, host and host_error lines out.
#include "desktop/shell/stdio_host.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/writer.hpp"

namespace quillmox::desktop::shell {
namespace {

// A call line carries either args, kept as a JSON value, or bytes, turned into RawBytes. An
// unknown key such as extra is ignored, while a missing, doubled or mistyped known one refuses the
// whole line.
TEST(StdioLines, CallLinesAreReadOrRefusedWithAText) {
  auto call = parse_call_line(R"({"call":3,"cmd":"x","args":{"a":[1]},"extra":0})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->call, 3u);
  EXPECT_EQ(call->cmd, "x");
  ASSERT_TRUE(std::holds_alternative<base::json::Value>(call->body));
  EXPECT_EQ(*base::json::to_string(std::get<base::json::Value>(call->body)), R"({"a":[1]})");

  auto bytes = parse_call_line(R"({"call":0,"cmd":"y","bytes":[0,255]})");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::get<RawBytes>(bytes->body), (RawBytes{0, 255}));
  // A space after the comma must make no difference, so reading the array cannot depend on compact
  // JSON.
  auto spaced = parse_call_line(R"({"call":0,"cmd":"y","bytes":[0, 255]})");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(std::get<RawBytes>(spaced->body), (RawBytes{0, 255}));

  // One text answers every line that is valid JSON of the wrong shape: no object, call missing or
  // negative, cmd not a string, no body, or both bodies. Broken JSON and a byte above 255 have
  // texts of their own.
  const std::string shape =
      "expected {\"call\":N,\"cmd\":NAME,\"args\":VALUE} or {\"call\":N,\"cmd\":NAME,\"bytes\":"
      "[...]}";
  struct Case {
    std::string line;
    std::string error;
  } cases[] = {
      {"not json", "expected ident at line 1 column 2"},
      {"[]", shape},
      {R"({"cmd":"x","args":{}})", shape},
      {R"({"call":-1,"cmd":"x","args":{}})", shape},
      {R"({"call":1,"cmd":2,"args":{}})", shape},
      {R"({"call":1,"cmd":"x"})", shape},
      {R"({"call":1,"cmd":"x","args":{},"bytes":[]})", shape},
      {R"({"call":1,"cmd":"x","bytes":[256]})", "bytes: invalid value: integer `256`, expected u8"},
  };
  for (const Case& c : cases) {
    auto refused = parse_call_line(c.line);
    ASSERT_FALSE(refused) << c.line;
    EXPECT_EQ(refused.error().message(), c.error) << c.line;
  }
}

// Resolved values and payloads are spliced in as they stand, so the spaces in { "a" : 1 } survive.
// Error texts and event names are written as JSON strings, with quotes and newlines escaped.
TEST(StdioLines, RepliesAndEventsCarryTheirValuesVerbatim) {
  EXPECT_EQ(reply_line(7, CallAnswer::resolved("{ \"a\" : 1 }")),
            "{\"reply\":7,\"ok\":{ \"a\" : 1 }}");
  EXPECT_EQ(reply_line(8, CallAnswer::rejected("bad \"x\"\n")),
            "{\"reply\":8,\"err\":\"bad \\\"x\\\"\\n\"}");
  // A lone 0xFF byte is not UTF-8, so an error text shows it as EF BF BD, the encoding of U+FFFD.
  EXPECT_EQ(reply_line(9, CallAnswer::rejected("\xff")), "{\"reply\":9,\"err\":\"\xEF\xBF\xBD\"}");
  EXPECT_EQ(event_line({"session://output", "{\"data\":[104,105]}"}),
            "{\"event\":\"session://output\",\"payload\":{\"data\":[104,105]}}");
  EXPECT_EQ(host_error_line("x"), "{\"host_error\":\"x\"}");
  // Spliced values are not checked here; texts made of other bytes are shown with U+FFFD.
  EXPECT_EQ(reply_line(10, CallAnswer::resolved("\"\xff\"")), "{\"reply\":10,\"ok\":\"\xff\"}");
  EXPECT_EQ(event_line({"a\xff", "[1, 2]"}), "{\"event\":\"a\xEF\xBF\xBD\",\"payload\":[1, 2]}");
  EXPECT_EQ(channel_line({4, "{ \"event\" : \"Finished\" }"}),
            "{\"channel\":4,\"message\":{ \"event\" : \"Finished\" }}");
  EXPECT_EQ(host_error_line("\"\n\xff"), "{\"host_error\":\"\\\"\\n\xEF\xBF\xBD\"}");
}

// Two pipes joining a test to a host: the host reads in_[0] and writes out_[1], the test uses the
// other two ends. Both tests declare it before the host, so the descriptors outlive it.
class Pipes {
 public:
  Pipes() {
    EXPECT_EQ(::pipe2(in_, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out_, O_CLOEXEC), 0);
  }
  ~Pipes() {
    for (int fd : {in_[0], in_[1], out_[0], out_[1]}) {
      // -1 marks an end that close_input has already closed. Closing the old number again could
      // hit a descriptor opened since.
      if (fd >= 0) ::close(fd);
    }
  }
  int host_in() const { return in_[0]; }
  int host_out() const { return out_[1]; }
  void send(std::string_view text) {
    ASSERT_EQ(::write(in_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close_input() {
    ::close(in_[1]);
    in_[1] = -1;
  }
  // The next whole output line.
  std::string line() {
    // One read may bring half a line or several lines, so whatever follows the first newline waits
    // in buffer_ for the next call.
    while (buffer_.find('\n') == std::string::npos) {
      char chunk[4096];
      const ssize_t n = ::read(out_[0], chunk, sizeof chunk);
      // No expected line equals "<end>", so a failed read shows up as a mismatch instead of
      // looping.
      if (n <= 0) return "<end>";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    const std::size_t end = buffer_.find('\n');
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    return line;
  }

 private:
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::string buffer_;
};

TEST(StdioHost, AnswersCallsInOrderGoesOnAfterABadLineAndEndsWithTheInput) {
  Pipes pipes;
  StdioHost host(pipes.host_in(), pipes.host_out());
  // The worker that answers "later" is started on the loop thread and joined here, so its
  // handle is handed over through a promise rather than assigned under the reader's feet.
  std::promise<std::thread> late_worker;
  // Returning true means the call was taken, even if its reply comes later. Returning false makes
  // the host answer "Command nope not found" itself.
  host.set_call_handler([&](PageCall& call) {
    if (call.name == "echo") {
      auto text = base::json::to_string(std::get<base::json::Value>(call.body));
      call.reply.resolve(*text);
      return true;
    }
    if (call.name == "later") {
      // The reply is moved into the worker because the handler returns before the answer is given.
      // The event goes out before the reply is resolved, which fixes the order of the two lines
      // expected below.
      late_worker.set_value(std::thread([&host, reply = std::move(call.reply)]() mutable {
        host.emit("tick", "{\"n\":1}");
        reply.resolve("null");
      }));
      return true;
    }
    return false;
  });
  // Starts as a failure, so the final check passes only if run stored a result. The loop thread
  // writes it, and the test reads it after the join.
  base::Result<int> code = base::fail("not run");
  std::thread loop([&] {
    code = host.run([](ShellHost& h) -> base::Status { return h.open_url("https://a.example/"); });
  });
  EXPECT_EQ(pipes.line(), R"({"host":"open_url","url":"https://a.example/"})");
  // Two lines in one write: the good one is answered, then {oops is reported at column 2, where a
  // quoted key should start, and the loop goes on.
  pipes.send("{\"call\":1,\"cmd\":\"echo\",\"args\":[true]}\n{oops\n");
  EXPECT_EQ(pipes.line(), R"({"reply":1,"ok":[true]})");
  EXPECT_EQ(pipes.line(), R"({"host_error":"key must be a string at line 1 column 2"})");
  // The second line is cut in the middle of its object. Call 2 must be answered while that half
  // waits for the rest.
  pipes.send("{\"call\":2,\"cmd\":\"nope\",\"bytes\":[]}\n{\"call\":3,\"cmd\":\"later\",");
  EXPECT_EQ(pipes.line(), R"({"reply":2,"err":"Command nope not found"})");
  pipes.send("\"args\":{}}\n");
  EXPECT_EQ(pipes.line(), R"({"event":"tick","payload":{"n":1}})");
  EXPECT_EQ(pipes.line(), R"({"reply":3,"ok":null})");
  late_worker.get_future().get().join();
  pipes.close_input();
  loop.join();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
}

// The input stays open and silent, so run can return only because of exit. Waiting for
// loop_started makes the exit arrive while the loop is running.
TEST(StdioHost, AnExitFromAnotherThreadEndsTheWaitForInput) {
  Pipes pipes;
  StdioHost host(pipes.host_in(), pipes.host_out());
  std::thread quitter([&] {
    while (!host.loop_started()) std::this_thread::yield();
    host.exit(3);
  });
  auto code = host.run({});
  quitter.join();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 3);
  EXPECT_EQ(pipes.line(), R"({"host":"exit","code":3})");
}

}  // namespace
}  // namespace quillmox::desktop::shell
