/*
 * Answers HTTP requests on a loopback port from a table of prepared scripts, so a client can be
 * tested against exact replies, redirects and stalls. An accept thread hands each connection to a
 * new thread, which reads one request head, records it, looks up its target and sends the reply.
 * The table, the recorded heads and the list of connection threads are guarded by mutex_. A byte
 * in the stop pipe ends the waits in wait_readable, after which the destructor joins the threads.
 * A script must be in place before its request arrives, or the answer is 404.
 */
#include "testing/http/scripted_http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace quillmox::testing {
namespace {

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error return; without it SIGPIPE could end the whole test process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the client has gone
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string answer_head(const HttpScript& script) {
  std::string head = "HTTP/1.1 " + std::to_string(script.status) + " " + script.reason + "\r\n";
  bool has_length = false;
  for (const auto& [name, value] : script.headers) {
    head += name + ": " + value + "\r\n";
    // A script that brings its own Content-Length keeps it, so a test can announce a length other
    // than the body's. The name is compared exactly, including case.
    if (name == "Content-Length") has_length = true;
  }
  if (!has_length) head += "Content-Length: " + std::to_string(script.body.size()) + "\r\n";
  return head + "Connection: close\r\n\r\n";
}

}  // namespace

HttpScript HttpScript::ok(std::string body) {
  HttpScript script;
  script.body = std::move(body);
  return script;
}

HttpScript HttpScript::redirect(std::string location, int status) {
  HttpScript script;
  script.status = status;
  script.reason = "Found";
  script.headers.emplace_back("Location", std::move(location));
  return script;
}

ScriptedHttpServer::ScriptedHttpServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port stays 0 from the zeroed address, so the system picks a free one; getsockname below
  // writes the chosen port back into the same struct.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(stop_, O_CLOEXEC) != 0) {
    throw std::runtime_error("scripted HTTP server: cannot listen");
  }
  port_ = ntohs(address.sin_port);
  // Started last, because the loop uses listener_ and stop_ as soon as it runs.
  acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
  // A full pipe already wakes the server.
  (void)!::write(stop_[1], "x", 1);
  // The acceptor is joined first: it is what adds to connections_, so afterwards the list can be
  // walked without the lock. The descriptors are closed only when no thread can still poll them.
  acceptor_.join();
  for (std::thread& t : connections_) t.join();
  ::close(listener_);
  ::close(stop_[0]);
  ::close(stop_[1]);
}

void ScriptedHttpServer::script(std::string target, HttpScript script) {
  std::lock_guard lock(mutex_);
  scripts_[std::move(target)] = std::move(script);
}

// With count 2 and final target "/end", "/hop/0/" leads to "/hop/1/" and "/hop/1/" to "/end". A
// count of 0 scripts nothing.
void ScriptedHttpServer::redirect_chain(std::size_t count, const std::string& final_target) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::string next = i + 1 == count ? final_target : "/hop/" + std::to_string(i + 1) + "/";
    script("/hop/" + std::to_string(i) + "/", HttpScript::redirect(next));
  }
}

std::string ScriptedHttpServer::url(std::string_view target) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
}

std::vector<std::string> ScriptedHttpServer::request_heads() const {
  std::lock_guard lock(mutex_);
  return heads_;
}

std::vector<std::string> ScriptedHttpServer::request_lines() const {
  std::vector<std::string> lines;
  for (const std::string& head : request_heads()) {
    const std::string line = head.substr(0, head.find("\r\n"));
    lines.push_back(line.substr(0, line.rfind(' ')));
  }
  return lines;
}

bool ScriptedHttpServer::wait_for_requests(std::size_t count,
                                           std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, limit, [&] { return heads_.size() >= count; });
}

// False once the server is stopping (or the client has hung up, for a connection).
bool ScriptedHttpServer::wait_readable(int fd) const {
  // The byte in the stop pipe is never read, so the pipe stays readable and wakes every present
  // and later poll. Stopping wins even when fd has data too, and a failed poll also gives false.
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
  return ::poll(fds, 2, -1) > 0 && (fds[1].revents & POLLIN) == 0;
}

void ScriptedHttpServer::accept_loop() {
  while (wait_readable(listener_)) {
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, connection] { serve_connection(connection); });
  }
}

std::optional<HttpScript> ScriptedHttpServer::script_for(const std::string& head) const {
  // For "GET /a/?q=1 HTTP/1.1" the first space is at 3, so the target starts at 4 and runs 7
  // characters to the next space, giving "/a/?q=1".
  const std::size_t start = head.find(' ') + 1;
  const std::string target = head.substr(start, head.find(' ', start) - start);
  std::lock_guard lock(mutex_);
  const auto found = scripts_.find(target);
  if (found == scripts_.end()) return std::nullopt;
  return found->second;
}

void ScriptedHttpServer::serve_connection(int connection) {
  std::string head;
  char buffer[4096];
  // The head may arrive in several reads, so the whole text so far is searched for the blank line
  // each time.
  while (head.find("\r\n\r\n") == std::string::npos && wait_readable(connection)) {
    const ssize_t n = ::read(connection, buffer, sizeof buffer);
    if (n <= 0) break;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  if (head.find("\r\n\r\n") == std::string::npos) {
    ::close(connection);
    return;
  }
  // Keeps the line end of the last header and drops the blank line with anything read after it,
  // such as the start of a request body.
  head.resize(head.find("\r\n\r\n") + 2);
  {
    std::lock_guard lock(mutex_);
    heads_.push_back(head);
  }
  // Comes before any reply is sent, so a test can wait for a request even when its script is
  // silent.
  arrived_.notify_all();
  HttpScript script = script_for(head).value_or(HttpScript{404, "Not Found", {}, "", {}, false});
  if (!script.silent) {
    send_all(connection, answer_head(script));
    send_all(
        connection,
        std::string_view(script.body).substr(0, script.stall_after.value_or(script.body.size())));
  }
  if (script.silent || script.stall_after) {
    // Held open until the client hangs up or the server ends.
    while (wait_readable(connection) && ::read(connection, buffer, sizeof buffer) > 0) {}
  }
  ::close(connection);
}

}  // namespace quillmox::testing
