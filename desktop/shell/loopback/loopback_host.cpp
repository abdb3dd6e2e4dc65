/*
 * Runs the desktop shell against a page in an ordinary browser, over HTTP and one WebSocket on
 * 127.0.0.1. Coroutines on a single-threaded io_context accept connections, serve page files and
 * read calls from the current page's socket. Events, channel messages, replies and exits, from
 * whatever thread, go into a mailbox that the loop drains into the page's outbox and socket. A
 * generation number marks each document, so that replies and channel messages meant for an earlier
 * one are dropped. A host has to be listening before it is run, since the launch line and the
 * routing need the guard made there.
 */
#include "desktop/shell/loopback/loopback_host.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <variant>

#include "base/decimal.hpp"
#include "desktop/config/deployment_settings.hpp"
#include "desktop/shell/call_delivery.hpp"
#include "desktop/shell/headless_host.hpp"
#include "desktop/shell/host_mailbox.hpp"
#include "desktop/shell/loopback/dialog_script.hpp"
#include "desktop/shell/loopback/loopback_guard.hpp"
#include "desktop/shell/page_outbox.hpp"
#include "desktop/shell/stdio_host.hpp"
#include "platform/files.hpp"
#include "platform/panic.hpp"
#include "platform/self_command.hpp"

namespace quillmox::desktop::shell::loopback {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Awaited operations hand back their error code in a tuple instead of throwing, so the loops below
// can test it and end normally.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kBodyLimit = 64 * 1024;
constexpr std::chrono::seconds kRequestTimeout{30};

// The line is finished first and written by one fwrite, which locks the stream, so lines logged by
// several threads do not mix.
void log_line(const std::string& text) {
  const std::string line = "quillmox: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Every facility use, appended as one line to the record file.
class RecordFile {
 public:
  static base::Result<std::shared_ptr<RecordFile>> open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      return base::fail("cannot open the record file " + path, base::Error::from_errno(errno));
    }
    return std::make_shared<RecordFile>(fd);
  }
  explicit RecordFile(int fd) : fd_(fd) {}
  ~RecordFile() { ::close(fd_); }
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  // The lock is held over the whole loop because one write may take only part of the line; without
  // it another thread's line could land in the gap.
  void append(std::string line) {
    line.push_back('\n');
    std::lock_guard lock(mutex_);
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a full disk loses the line, not the host
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::mutex mutex_;
};

// The test bundle's files by table path, read from their folder at start.
using TestPageFiles = std::map<std::string, page_assets::Bytes, std::less<>>;

// The asset table decides which files are read: one missing from the folder is an error, and extra
// files there are ignored. The folder and the entry's path are joined without adding a separator.
base::Result<TestPageFiles> load_test_page(const page_assets::PageAssets& assets,
                                           const std::string& dir) {
  TestPageFiles files;
  for (const page_assets::PageFileEntry& entry : assets.files()) {
    const std::string path = dir + std::string(entry.path);
    QM_TRY_ASSIGN(std::optional<std::string> bytes, platform::read_whole_file(path));
    if (!bytes)
      return base::fail("the test page folder " + dir + " has no " + std::string(entry.path));
    files.emplace(std::string(entry.path), page_assets::Bytes(bytes->begin(), bytes->end()));
  }
  return files;
}

// The answer to call number `call`, kept with the generation of the document that made the call,
// because a later document may use the same number again.
struct QueuedReply {
  std::uint64_t generation = 0;
  std::uint64_t call = 0;
  CallAnswer answer;
};
using Item = std::variant<QueuedEvent, QueuedChannelMessage, QueuedReply, QueuedExit>;

class LoopbackHost;

// The loop and its mailbox, shared with the reply and channel sinks, which may outlive the host.
struct Loop {
  // The hint of 1 tells Asio that a single thread runs this context. Handlers therefore never
  // overlap, and the state they share needs no lock.
  asio::io_context io{1};
  HostMailbox<Item> mailbox;
  LoopbackHost* host = nullptr;  // loop thread only; null once the host is gone

  static void push(const std::shared_ptr<Loop>& loop, Item item);
};

// The socket of one page. Frames go out one at a time in the order they were queued; when none
// is waiting, the host's next event batch goes.
class PageSocket : public std::enable_shared_from_this<PageSocket> {
 public:
  PageSocket(websocket::stream<beast::tcp_stream> ws, std::uint64_t generation, LoopbackHost& host)
      : ws_(std::move(ws)), generation_(generation), host_(host) {}

  std::uint64_t generation() const noexcept { return generation_; }
  // Loop thread only, as is the rest of this class. A frame sent while another is being written
  // just waits; the completion of that write picks it up.
  void send(std::string frame) {
    frames_.push_back(std::move(frame));
    write_next();
  }
  // Closes after what is queued; nothing more is taken.
  void close() {
    closing_ = true;
    write_next();
  }
  void write_next();
  asio::awaitable<void> read_loop();

 private:
  websocket::stream<beast::tcp_stream> ws_;
  std::uint64_t generation_;
  LoopbackHost& host_;  // runs the loop these handlers run on
  // The front frame is the buffer of the write in progress, so it stays here until that write
  // completes. Appending to a deque does not move its elements, which keeps the buffer valid
  // meanwhile.
  std::deque<std::string> frames_;
  bool writing_ = false;
  // Closing means that no new event batch is fetched but queued frames still go out; closed_ means
  // that the close frame was started or a write failed, and nothing is written any more.
  bool closing_ = false;
  bool closed_ = false;
};

// Two sides meet here. emit, exit and the sinks only push to the mailbox, so other threads may use
// them while the host lives; the page, its generation and the outbox are used without a lock and
// belong to the loop thread. page_channel reads generation_ directly, so it falls under the same
// rule.
class LoopbackHost final : public HeadlessHost {
 public:
  LoopbackHost(const page_assets::PageAssets& assets, std::optional<TestPageFiles> test_page,
               std::shared_ptr<RecordFile> record)
      : HeadlessHost(record_observer(record)),
        assets_(assets),
        test_page_(std::move(test_page)),
        record_(std::move(record)),
        loop_(std::make_shared<Loop>()),
        acceptor_(loop_->io) {
    loop_->host = this;
  }
  ~LoopbackHost() override {
    // The loop may live on through a sink that still holds it. With the pointer cleared first, a
    // drain that was already posted finds no host and does nothing.
    loop_->host = nullptr;
    loop_->io.stop();
  }

  base::Status listen_on(std::optional<std::uint16_t> port);

  // --- ShellHost
  void emit(std::string_view event, std::string payload_json) override {
    Loop::push(loop_, QueuedEvent{std::string(event), std::move(payload_json)});
  }
  std::uint64_t listen(std::string_view event, std::uint64_t channel) override {
    return outbox_.listeners().listen(std::string(event), channel);
  }
  void unlisten(std::string_view event, std::uint64_t listener_id) override {
    outbox_.listeners().unlisten(event, listener_id);
  }
  ChannelSink page_channel(std::uint64_t channel) override {
    // The generation is fixed when the sink is made, so a sink kept from an earlier page cannot
    // reach the channel of the same number in a newer one.
    return [loop = loop_, generation = generation_, channel](std::string message) {
      Loop::push(loop, QueuedChannelMessage{generation, channel, std::move(message)});
    };
  }
  base::Result<int> run(SetupStep setup) override;
  void exit(int code) override {
    HeadlessHost::exit(code);
    Loop::push(loop_, QueuedExit{code});
  }
  base::Status restart() override {
    // The new process is started first: if that fails, the error is returned and this one keeps
    // running.
    QM_TRY(platform::relaunch_self());
    exit(0);
    return {};
  }
  base::Status window(std::string_view label, WindowOp op) override {
    QM_TRY(HeadlessHost::window(label, op));
    // The page closing for good is the last window closing.
    if (op == WindowOp::kDestroy) exit(0);
    return {};
  }
  base::Status set_tray(TraySpec) override { return {}; }  // there is no tray

  // --- loop side
  void drain();
  // False when the message is not a call: the socket that sent it is closed.
  bool receive(const PageSocket& socket, std::string_view text);
  void socket_ended(const PageSocket& socket);
  std::optional<std::string> next_batch_for(const PageSocket& socket) {
    // A socket that has been replaced may still finish a write and ask for more; it must not take
    // events meant for the new page.
    if (page_.get() != &socket) return std::nullopt;
    return outbox_.take_batch();
  }

 private:
  // Without a record file the observer keeps no facility callback. The constructor calls this for
  // the base class, which is initialised before `record` is moved into its member.
  static Observer record_observer(const std::shared_ptr<RecordFile>& record) {
    Observer observer;
    if (record) observer.facility = [record](const std::string& line) { record->append(line); };
    return observer;
  }
  void write_launch_line() const;
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> close_request_loop();
  void request_close();
  asio::awaitable<void> serve_connection(tcp::socket socket);
  asio::awaitable<void> open_page(beast::tcp_stream stream,
                                  const http::request<http::string_body>& request);
  std::optional<page_assets::PageResponse> page_file(std::string_view target) const;
  http::response<http::vector_body<std::uint8_t>> answer(
      const http::request<http::string_body>& request, Route route) const;
  void spawn(asio::awaitable<void> task);

  const page_assets::PageAssets& assets_;
  std::optional<TestPageFiles> test_page_;
  std::shared_ptr<RecordFile> record_;
  // Declared before acceptor_, which is built on this loop's io_context and so has to be destroyed
  // before the host lets go of the loop.
  std::shared_ptr<Loop> loop_;
  tcp::acceptor acceptor_;
  std::optional<LoopbackGuard> guard_;
  std::optional<int> exit_code_;
  // The page that is window "main", and the number of its document.
  std::shared_ptr<PageSocket> page_;
  // Goes up when a page opens and again when the current one ends: the first page is 1, its end
  // makes it 2, and the next page is 3. While there is no page the number thus matches no earlier
  // document.
  std::uint64_t generation_ = 0;
  PageOutbox outbox_;
};

// Only the push that finds no wake pending posts a drain: three pushes before the loop gets round
// to it cost one post, and that drain takes all three items. The handler holds a weak pointer
// because it is stored inside the loop's own io_context, and a shared one would make the loop keep
// itself alive.
void Loop::push(const std::shared_ptr<Loop>& loop, Item item) {
  if (!loop->mailbox.push(std::move(item))) return;
  asio::post(loop->io, [weak = std::weak_ptr<Loop>(loop)] {
    if (auto alive = weak.lock(); alive && alive->host) alive->host->drain();
  });
}

// The one place that starts a write, called after every change that could allow one. It returns at
// once if a write is running, since a WebSocket stream allows only one at a time; that write's
// completion calls back here. Queued frames go first, then a fresh event batch, then the close if
// one was asked for.
void PageSocket::write_next() {
  if (writing_ || closed_) return;
  if (frames_.empty() && !closing_) {
    if (std::optional<std::string> batch = host_.next_batch_for(*this)) {
      frames_.push_back(std::move(*batch));
    }
  }
  if (frames_.empty()) {
    if (!closing_) return;
    closed_ = true;
    ws_.async_close(websocket::close_code::normal,
                    [self = shared_from_this()](beast::error_code) {});
    return;
  }
  writing_ = true;
  ws_.text(true);
  // The handler owns a reference to the socket, so a page that is replaced or dropped in the
  // middle of a write lives until the write is over.
  ws_.async_write(asio::buffer(frames_.front()),
                  [self = shared_from_this()](beast::error_code error, std::size_t) {
                    self->writing_ = false;
                    self->frames_.pop_front();
                    if (error) {
                      self->closed_ = true;
                      return;
                    }
                    self->write_next();
                  });
}

// Reads messages until the socket fails, a message is not text, or the host rejects one as no
// call. Whichever way it ends, the host is told, and it ignores the news if this page has already
// been replaced.
asio::awaitable<void> PageSocket::read_loop() {
  auto self = shared_from_this();
  beast::flat_buffer buffer;
  for (;;) {
    auto [error, size] = co_await ws_.async_read(buffer, kTuple);
    if (error) break;
    const bool text = ws_.got_text();
    std::string message = beast::buffers_to_string(buffer.data());
    // The buffer is reused and reads append to it, so the message is copied out and the buffer
    // emptied before the next read.
    buffer.consume(buffer.size());
    if (!text || !host_.receive(*this, message)) {
      close();
      break;
    }
  }
  host_.socket_ended(*this);
}

base::Status LoopbackHost::listen_on(std::optional<std::uint16_t> port) {
  // Made here rather than by the acceptor so that it is close-on-exec from the start.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0)
    return base::fail("cannot create the listening socket", base::Error::from_errno(errno));
  beast::error_code error;
  // From a successful assign on, the acceptor owns the descriptor and closes it; only a failed
  // assign leaves that to this function.
  acceptor_.assign(tcp::v4(), fd, error);
  if (error) {
    ::close(fd);
    return base::fail("cannot create the listening socket", base::Error(error.message()));
  }
  // A fixed port is taken again at once after a restart, whatever the old connections' state.
  acceptor_.set_option(tcp::acceptor::reuse_address(true), error);
  const tcp::endpoint wanted(asio::ip::address_v4::loopback(), port.value_or(0));
  acceptor_.bind(wanted, error);
  if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    return base::fail("cannot listen on 127.0.0.1:" + std::to_string(port.value_or(0)),
                      base::Error(error.message()));
  }
  const std::uint16_t bound = acceptor_.local_endpoint().port();
  QM_TRY_ASSIGN(std::string token, make_token());
  guard_.emplace(bound, std::move(token));
  return {};
}

void LoopbackHost::write_launch_line() const {
  // The token travels in this line alone: no log, no file.
  const std::string line = guard_->launch_url() + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// An exception that ends one task is logged here. Without this handler's catch it would leave
// io.run(), which run() treats as a panic of the whole process.
void LoopbackHost::spawn(asio::awaitable<void> task) {
  asio::co_spawn(loop_->io, std::move(task), [](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      log_line(std::string("a connection ended by an error: ") + e.what());
    } catch (...) {
      log_line("a connection ended by an unknown error");
    }
  });
}

// The socket already listens when the launch URL is written, so a browser that connects during
// setup waits in the backlog until the loop runs. The two tasks spawned here also make no progress
// before that. An exit requested during setup stays in the mailbox and stops the loop once it is
// drained.
base::Result<int> LoopbackHost::run(SetupStep setup) {
  write_launch_line();
  spawn(accept_loop());
  spawn(close_request_loop());
  QM_TRY(start(setup));
  if (!exit_code_) {
    // Keeps run() from returning when no operation is pending; the loop is meant to end through
    // stop() alone.
    auto work = asio::make_work_guard(loop_->io);
    try {
      loop_->io.run();
    } catch (...) {
      platform::report_current_panic(main_thread_report_line);
      platform::end_process_after_panic();
    }
  }
  return exit_code_.value_or(0);
}

asio::awaitable<void> LoopbackHost::accept_loop() {
  for (;;) {
    // Waits for readiness only and then calls accept4 itself, so that the new descriptor is
    // close-on-exec from its creation and a program started at that moment cannot inherit it.
    auto [error] = co_await acceptor_.async_wait(tcp::acceptor::wait_read, kTuple);
    if (error) co_return;  // the acceptor has gone
    const int fd =
        ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // The connection may be gone between the wake and the accept. The listening socket is
      // non-blocking, so that shows as EAGAIN here instead of stalling the loop.
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or the like: the next connection may fare better.
      log_line("a connection was not accepted: " + base::Error::from_errno(errno).message());
      continue;
    }
    tcp::socket socket(loop_->io);
    beast::error_code assigned;
    socket.assign(tcp::v4(), fd, assigned);
    if (assigned) {
      ::close(fd);
      continue;
    }
    spawn(serve_connection(std::move(socket)));
  }
}

// SIGUSR1 stands for the window's close button, which a page in a browser tab lacks.
asio::awaitable<void> LoopbackHost::close_request_loop() {
  // Registering the signal also replaces its default action, which would end the process.
  asio::signal_set signals(loop_->io, SIGUSR1);
  for (;;) {
    [[maybe_unused]] auto [error, number] = co_await signals.async_wait(kTuple);
    if (error) co_return;
    request_close();
  }
}

// The page decides when it listens, as in the window host; without it the window goes.
void LoopbackHost::request_close() {
  if (page_ && outbox_.listeners().has_listener(kCloseRequestedEvent)) {
    emit(kCloseRequestedEvent, "null");
  } else {
    exit(0);
  }
}

// The facts are views into `request`, so they must be used while it lives. A missing Host becomes
// an empty text, which the guard refuses, while a missing Origin stays empty as an optional.
RequestFacts facts_of(const http::request<http::string_body>& request) {
  RequestFacts facts;
  facts.method = request.method_string();
  facts.target = request.target();
  facts.host = request[http::field::host];
  if (auto origin = request.find(http::field::origin); origin != request.end()) {
    facts.origin = origin->value();
  }
  facts.websocket_upgrade = websocket::is_upgrade(request);
  return facts;
}

// The test page swaps only where the bytes come from; the target goes through the page_assets code
// in both cases. The map's transparent comparison lets a string_view be looked up without making a
// string.
std::optional<page_assets::PageResponse> LoopbackHost::page_file(std::string_view target) const {
  if (!test_page_) return page_assets::serve_page_request(assets_, target);
  return page_assets::serve_page_request_from(
      [this](std::string_view path) -> std::optional<page_assets::Bytes> {
        auto found = test_page_->find(path);
        if (found == test_page_->end()) return std::nullopt;
        return found->second;
      },
      target);
}

// Gives 200 with the file, 404 for a page file that does not exist, and 403 for a refused request.
// The two failures have no body and end the connection, whatever the client asked for.
http::response<http::vector_body<std::uint8_t>> LoopbackHost::answer(
    const http::request<http::string_body>& request, Route route) const {
  http::response<http::vector_body<std::uint8_t>> response;
  response.version(request.version());
  response.keep_alive(request.keep_alive());
  std::optional<page_assets::PageResponse> file;
  if (route == Route::kPageFile) file = page_file(request.target());
  if (file) {
    response.result(http::status::ok);
    response.set(http::field::content_type, file->content_type);
    response.set("Content-Security-Policy",
                 page_assets::content_security_policy(
                     assets_, page_assets::origin_of(config::kQrImageService)));
    response.body() = std::move(file->body);
  } else {
    response.result(route == Route::kPageFile ? http::status::not_found : http::status::forbidden);
    response.keep_alive(false);
  }
  // Sets the length header from the body, so it has to come after the body is in place.
  response.prepare_payload();
  return response;
}

asio::awaitable<void> LoopbackHost::serve_connection(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // Shared by all requests of the connection, since a read may already take in the start of the
  // next request. The parser, in contrast, is good for one message and is made anew each time.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    // Set again for each request: the 30 seconds cover waiting for it, reading it and writing its
    // answer.
    stream.expires_after(kRequestTimeout);
    auto [read_error, read] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (read_error) break;
    const http::request<http::string_body>& request = parser.get();
    const Route route = guard_->route(facts_of(request));
    if (route == Route::kPageSocket) {
      // The WebSocket stream brings its own timeouts, and a deadline left on the TCP stream would
      // cut the page off after 30 seconds.
      stream.expires_never();
      co_await open_page(std::move(stream), request);
      co_return;
    }
    auto response = answer(request, route);
    const bool keep_alive = response.keep_alive();
    auto [write_error, written] = co_await http::async_write(stream, response, kTuple);
    if (write_error || !keep_alive) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> LoopbackHost::open_page(beast::tcp_stream stream,
                                              const http::request<http::string_body>& request) {
  websocket::stream<beast::tcp_stream> ws(std::move(stream));
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws.read_message_max(kMessageLimit);
  // Other connections run while the handshake is awaited, so page_ is looked at only afterwards.
  // From there to the read loop nothing suspends, and the loop never sees a half-made switch of
  // pages.
  auto [error] = co_await ws.async_accept(request, kTuple);
  if (error) co_return;
  // This page is window "main" now; the one before it is closed and forgotten.
  if (page_) page_->close();
  ++generation_;
  outbox_.document_started();
  page_ = std::make_shared<PageSocket>(std::move(ws), generation_, *this);
  std::shared_ptr<PageSocket> page = page_;
  co_await page->read_loop();
}

// Hands one call from the page to invoke. The sink holds the loop, not the host, and only pushes,
// so the answer may come late and from another thread; drain then checks whether the page that
// asked is still there.
bool LoopbackHost::receive(const PageSocket& socket, std::string_view text) {
  if (page_.get() != &socket) return true;  // a page that has been replaced; it is closing
  auto call = parse_call_line(text);
  if (!call) return false;
  Reply::Sink sink = [loop = loop_, generation = generation_, number = call->call](CallAnswer a) {
    Loop::push(loop, QueuedReply{generation, number, std::move(a)});
  };
  invoke(std::move(call->cmd), std::move(call->body), std::move(sink));
  return true;
}

void LoopbackHost::socket_ended(const PageSocket& socket) {
  if (page_.get() != &socket) return;
  // Its listeners, channels and pending replies go with it.
  page_.reset();
  ++generation_;
  outbox_.document_started();
}

// Takes the mailbox's items in order on the loop thread. Events and channel messages are gathered
// in the outbox and go out as batches, while replies are sent as frames of their own. Without a
// page all three are dropped.
void LoopbackHost::drain() {
  for (Item& item : loop_->mailbox.take_all()) {
    if (auto* event = std::get_if<QueuedEvent>(&item)) {
      if (page_ && !outbox_.add_event(event->name, event->payload)) {
        log_line("event " + event->name + " dropped: its payload is not valid UTF-8");
      }
    } else if (auto* message = std::get_if<QueuedChannelMessage>(&item)) {
      if (page_ && message->generation == generation_ &&
          !outbox_.add_channel_message(message->channel, message->message)) {
        log_line("a channel message was dropped: it is not valid UTF-8");
      }
    } else if (auto* reply = std::get_if<QueuedReply>(&item)) {
      if (page_ && reply->generation == generation_) {
        // A reply names the last batch sent before it: what was queued before it goes first.
        if (std::optional<std::string> batch = outbox_.take_batch()) page_->send(std::move(*batch));
        page_->send(outbox_.reply_json(std::to_string(reply->call), reply->answer));
      }
    } else {
      // The first exit decides the code: after exit(3) and exit(0) the result is 3. Whatever was
      // queued behind the exit is discarded.
      if (!exit_code_) exit_code_ = std::get<QueuedExit>(item).code;
      loop_->io.stop();
      return;
    }
  }
  // The items above may only have filled the outbox; this call starts sending if the socket is
  // idle.
  if (page_) page_->write_next();
}

}  // namespace

// An unset port stays empty and lets the system choose. An explicit 0 parses but is refused, and
// 70000 does not fit the 16-bit type.
base::Result<LoopbackOptions> loopback_options_from(const base::EnvLookup& env) {
  LoopbackOptions options;
  if (std::optional<std::string> port = env("QUILLMOX_LOOPBACK_PORT")) {
    const std::optional<std::uint16_t> value = base::parse_decimal<std::uint16_t>(*port);
    if (!value || *value == 0) {
      return base::fail("QUILLMOX_LOOPBACK_PORT is not a port number from 1 to 65535: " + *port);
    }
    options.port = *value;
  }
  options.dialog_script = env("QUILLMOX_LOOPBACK_DIALOGS");
  options.record_file = env("QUILLMOX_LOOPBACK_RECORD");
  options.test_page_dir = env("QUILLMOX_LOOPBACK_TEST_PAGE");
  return options;
}

// Listening comes last, so an unusable record file, test page or dialog script fails the start
// before a port is opened.
base::Result<std::unique_ptr<ShellHost>> make_loopback_host(const page_assets::PageAssets& assets,
                                                            LoopbackOptions options) {
  std::shared_ptr<RecordFile> record;
  if (options.record_file) {
    QM_TRY_ASSIGN(record, RecordFile::open(*options.record_file));
  }
  std::optional<TestPageFiles> test_page;
  if (options.test_page_dir) {
    QM_TRY_ASSIGN(test_page, load_test_page(assets, *options.test_page_dir));
    log_line("serving the test page from " + *options.test_page_dir);
  }
  auto host = std::make_unique<LoopbackHost>(assets, std::move(test_page), std::move(record));
  if (options.dialog_script) QM_TRY(load_dialog_script(*options.dialog_script, *host));
  QM_TRY(host->listen_on(options.port));
  return std::unique_ptr<ShellHost>(std::move(host));
}

}  // namespace quillmox::desktop::shell::loopback
