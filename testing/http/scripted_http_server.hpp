#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1:0 for client tests: each request target gets its own
// answer (a status with headers and body, a body cut off by a stall, silence, a redirect), every
// request head is recorded, and each connection is served on a thread of its own so calls may
// overlap. Everything held open ends when the server does.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quillmox::testing {

struct HttpScript {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Only this many bytes of the body are sent (after a Content-Length of the whole), then the
  // connection stays open and silent.
  std::optional<std::size_t> stall_after;
  // The request is read and nothing is answered.
  bool silent = false;

  static HttpScript ok(std::string body);
  static HttpScript redirect(std::string location, int status = 302);
};

class ScriptedHttpServer {
 public:
  ScriptedHttpServer();
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  // The answer for a request target exactly as it stands in the request line ("/a/?q=1"); a
  // target without a script gets 404.
  void script(std::string target, HttpScript script);
  // `count` redirects from "/hop/0/" on, each to the next, the last to `final_target`.
  void redirect_chain(std::size_t count, const std::string& final_target);

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}{target}"
  std::string url(std::string_view target) const;
  // Every request head (request line and headers) in arrival order.
  std::vector<std::string> request_heads() const;
  // The request lines without the version: "GET /a/?q=1".
  std::vector<std::string> request_lines() const;
  // Waits up to `limit` for `count` requests to have arrived.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  void accept_loop();
  void serve_connection(int connection);
  std::optional<HttpScript> script_for(const std::string& head) const;
  bool wait_readable(int fd) const;

  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::map<std::string, HttpScript> scripts_;
  std::vector<std::string> heads_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace quillmox::testing
