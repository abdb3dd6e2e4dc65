/*
 * Turns input lines into page calls and writes answers, events, channel messages and facility
 * lines back as JSON lines. `run` polls the input and an eventfd, cuts the input into lines and
 * hands each to `handle_line`, which parses it and invokes the call. Output is formatted on the
 * calling thread and queued in one `LineWriter`, whose own thread does the writing, so lines
 * cannot interleave. The host, its observer and the answer callbacks share the writer, so a late
 * answer still finds a valid queue; once `finish` has run, its line is dropped.
 */
#include "desktop/shell/stdio_host.hpp"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/utf8.hpp"
#include "desktop/shell/call_delivery.hpp"
#include "platform/self_command.hpp"
#include "platform/threads.hpp"

namespace quillmox::desktop::shell {

namespace detail {

// Writes whole lines to one descriptor from its own thread, in the order they were queued.
class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}
  ~LineWriter() { finish(); }

  base::Status start() {
    QM_TRY_ASSIGN(thread_, platform::spawn_thread([this] { write_loop(); }));
    return {};
  }

  void push(std::string line) {
    line.push_back('\n');
    {
      std::lock_guard lock(mutex_);
      if (closing_) return;
      queue_.push_back(std::move(line));
    }
    wake_.notify_one();
  }

  // Writes what is queued, then stops; later lines are dropped.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    wake_.notify_one();
    // Safe to reach more than once: after the first join the thread is no longer joinable, and
    // without `start` it never was.
    if (thread_.joinable()) thread_.join();
  }

 private:
  void write_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      // Closing alone does not end the loop: it returns only with an empty queue, so lines queued
      // before `finish` still go out.
      if (queue_.empty()) return;
      std::string line = std::move(queue_.front());
      queue_.pop_front();
      // The lock is released during the write, so a slow reader of the pipe does not hold up the
      // threads that push.
      lock.unlock();
      write_all(line);
      lock.lock();
    }
  }

  // A pipe may take only part of a line: if 4 of 10 bytes are written, the next round sends the
  // other 6. After a failed write, later lines are still taken off the queue but skipped, so it
  // does not grow.
  void write_all(std::string_view line) {
    while (!line.empty() && !broken_) {
      const ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        broken_ = true;  // the reader has gone: nothing more can be delivered
        return;
      }
      line.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  int fd_;
  bool broken_ = false;  // writer thread only
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;  // guarded by mutex_
  bool closing_ = false;           // guarded by mutex_
  std::thread thread_;
};

}  // namespace detail

namespace {

using base::json::Value;

constexpr std::string_view kCallShape =
    "expected {\"call\":N,\"cmd\":NAME,\"args\":VALUE} or "
    "{\"call\":N,\"cmd\":NAME,\"bytes\":[...]}";

// Texts that are not UTF-8 are shown with U+FFFD.
std::string shown(std::string_view text) {
  return base::is_valid_utf8(text) ? std::string(text) : base::utf8_lossy(text);
}

// One line: an object of the members `write` gives, with room for `room` bytes. Its strings are
// shown texts and its spliced values go out as given, so the line is the text as written.
template <class Members>
std::string line(std::size_t room, Members&& write) {
  base::json::Writer w;
  w.reserve(room);
  w.begin_object();
  write(w);
  w.end_object();
  return std::move(w).text();
}

base::Result<RawBytes> read_byte_list(const Value& list) {
  const base::json::Context ctx(base::json::Origin::kValue);
  if (list.type() != base::json::Type::kArray) return base::fail(std::string(kCallShape));
  auto bytes = base::json::read_u8_list(list, ctx);
  if (!bytes) return base::fail("bytes: " + bytes.error().text());
  return std::move(*bytes);
}

}  // namespace

base::Result<CallLine> parse_call_line(std::string_view line) {
  auto parsed = base::json::parse(line);
  if (!parsed) return base::fail(parsed.error().message());
  const Value& root = *parsed;
  if (root.type() != base::json::Type::kObject) return base::fail(std::string(kCallShape));
  const Value* call = root.find("call");
  const Value* cmd = root.find("cmd");
  const Value* args = root.find("args");
  const Value* bytes = root.find("bytes");
  // The type is checked before `as_number`, and the kind must be unsigned, so a call number of -1
  // is refused.
  const bool numbered = call != nullptr && call->type() == base::json::Type::kNumber &&
                        call->as_number().kind == base::json::Number::Kind::kU64;
  const bool named = cmd != nullptr && cmd->type() == base::json::Type::kString;
  // The two null tests are equal when both bodies are present or both are missing; just one of
  // them must be given.
  if (!numbered || !named || (args == nullptr) == (bytes == nullptr)) {
    return base::fail(std::string(kCallShape));
  }
  CallLine out{call->as_number().u, cmd->as_string(), Value()};
  if (args != nullptr) {
    out.body = *args;
  } else {
    QM_TRY_ASSIGN(out.body, read_byte_list(*bytes));
  }
  return out;
}

// A result is already JSON and is spliced in raw, while an error is plain text and has to be
// quoted and escaped. Call 3 resolved with null gives {"reply":3,"ok":null}.
std::string reply_line(std::uint64_t call, const CallAnswer& answer) {
  return line(answer.text.size() + 32, [&](base::json::Writer& w) {
    w.key("reply");
    w.u64(call);
    if (answer.ok) {
      w.key("ok");
      w.raw(answer.text);
    } else {
      w.key("err");
      w.string(shown(answer.text));
    }
  });
}

std::string event_line(const HostEvent& event) {
  return line(event.payload.size() + event.name.size() + 24, [&](base::json::Writer& w) {
    w.key("event");
    w.string(shown(event.name));
    w.key("payload");
    w.raw(event.payload);
  });
}

std::string channel_line(const ChannelMessage& message) {
  return line(message.message.size() + 40, [&](base::json::Writer& w) {
    w.key("channel");
    w.u64(message.channel);
    w.key("message");
    w.raw(message.message);
  });
}

std::string host_error_line(std::string_view text) {
  return line(text.size() + 16, [&](base::json::Writer& w) {
    w.key("host_error");
    w.string(shown(text));
  });
}

namespace {

HeadlessHost::Observer forward_to(const std::shared_ptr<detail::LineWriter>& writer) {
  return {
      [writer](const HostEvent& event) { writer->push(event_line(event)); },
      [writer](const std::string& host_line) { writer->push(host_line); },
      [writer](const ChannelMessage& message) { writer->push(channel_line(message)); },
  };
}

}  // namespace

StdioHost::StdioHost(int in_fd, int out_fd)
    : StdioHost(in_fd, std::make_shared<detail::LineWriter>(out_fd)) {}

// The base is built first and copies the pointer into its observer; only after that is the
// parameter moved into `writer_`.
StdioHost::StdioHost(int in_fd, std::shared_ptr<detail::LineWriter> writer)
    : HeadlessHost(forward_to(writer)),
      in_fd_(in_fd),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      writer_(std::move(writer)) {}

StdioHost::~StdioHost() {
  writer_->finish();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// Nothing reads the eventfd, so after one write it stays readable and a wake that comes before the
// poll is not lost.
void StdioHost::wake() {
  const std::uint64_t one = 1;
  // A full counter already wakes the loop.
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
}

void StdioHost::exit(int code) {
  // The code is recorded before the wake, so the loop finds it when the poll returns.
  HeadlessHost::exit(code);
  wake();
}

base::Status StdioHost::restart() {
  // If the new process cannot be started, the error goes back to the caller and this one keeps
  // running.
  QM_TRY(platform::relaunch_self());
  QM_TRY(HeadlessHost::restart());
  wake();
  return {};
}

void StdioHost::handle_line(std::string_view line) {
  auto parsed = parse_call_line(line);
  if (!parsed) {
    writer_->push(host_error_line(parsed.error().message()));
    return;
  }
  std::shared_ptr<detail::LineWriter> writer = writer_;
  const std::uint64_t number = parsed->call;
  invoke(std::move(parsed->cmd), std::move(parsed->body),
         [writer, number](CallAnswer answer) { writer->push(reply_line(number, answer)); });
}

base::Result<int> StdioHost::run(SetupStep setup) {
  if (wake_fd_ < 0)
    return base::fail("cannot create the wake-up descriptor", base::Error::from_errno(errno));
  QM_TRY(writer_->start());
  if (auto started = start(setup); !started) {
    writer_->finish();
    return tl::unexpected(std::move(started).error());
  }
  std::string pending;
  std::optional<int> code = take_pending_exit();
  char buffer[65536];
  while (!code) {
    pollfd fds[2] = {{in_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if ((code = take_pending_exit())) break;
    // Any event flag counts, not just POLLIN: a hang-up or an error is left for `read` to report.
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(in_fd_, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      // A last line without a newline is still handled, and an exit it causes decides the code
      // instead of 0.
      if (!pending.empty()) handle_line(pending);
      code = take_pending_exit().value_or(0);
      break;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start_at = 0;
    // With "a\nbc\nd" pending, "a" and "bc" are handled and "d" is kept for the next read. The
    // exit test after each line keeps the lines behind an exit from running.
    for (std::size_t end; !code && (end = pending.find('\n', start_at)) != std::string::npos;
         start_at = end + 1) {
      handle_line(std::string_view(pending).substr(start_at, end - start_at));
      code = take_pending_exit();
    }
    pending.erase(0, start_at);
  }
  writer_->finish();
  return code.value_or(0);
}

}  // namespace quillmox::desktop::shell
