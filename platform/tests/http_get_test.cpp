#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_get.hpp"

namespace quillmox::platform {
namespace {

using namespace std::chrono_literals;

// A one-connection-at-a-time HTTP listener on 127.0.0.1: records each request head and answers
// with fixed bytes, or holds the connection open until the server is destroyed.
class TestServer {
 public:
  explicit TestServer(std::string reply, bool stall = false)
      : reply_(std::move(reply)), stall_(stall) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "listener";
    }
    port_ = ntohs(address.sin_port);
    if (::pipe2(stop_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
    thread_ = std::thread([this] { serve(); });
  }
  ~TestServer() {
    (void)::write(stop_[1], "x", 1);
    thread_.join();
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  // Waits for `fd` to be readable; false once the server is stopping.
  bool wait_readable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    return ::poll(fds, 2, -1) > 0 && (fds[1].revents & POLLIN) == 0;
  }
  void serve() {
    while (wait_readable(listener_)) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos && wait_readable(connection)) {
        const auto n = ::read(connection, buffer, sizeof buffer);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(head);
      }
      if (stall_) {
        (void)wait_readable(stop_[0]);
      } else {
        (void)::send(connection, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      }
      ::close(connection);
    }
  }

  std::string reply_;
  bool stall_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

std::string http_reply(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

TEST(HttpGet, ReadsASuccessfulBodyAndSendsThePathAsGiven) {
  TestServer server(http_reply("200 OK", R"({"status":"ok"})"));
  auto response = http_get(server.url("/base/?q=1"), {});
  ASSERT_TRUE(response) << response.error().full_text();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, R"({"status":"ok"})");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(server.requests()[0].starts_with("GET /base/?q=1 HTTP/1.1\r\n"))
      << server.requests()[0];
}

TEST(HttpGet, AFailedStatusComesWithoutItsBody) {
  TestServer server(http_reply("404 Not Found", R"({"status":"ok","version":"1"})"));
  auto response = http_get(server.url("/"), {});
  ASSERT_TRUE(response) << response.error().full_text();
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->body, "");
}

TEST(HttpGet, CapsTheBody) {
  const std::string body(64, 'x');
  TestServer server(http_reply("200 OK", body));
  auto exact = http_get(server.url("/"), {3000ms, 64});
  ASSERT_TRUE(exact) << exact.error().full_text();
  EXPECT_EQ(exact->body, body);
  auto over = http_get(server.url("/"), {3000ms, 63});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "HTTP response body exceeds 63 bytes");
}

TEST(HttpGet, TheWholeRequestIsTimeLimited) {
  TestServer server("", /*stall=*/true);
  auto response = http_get(server.url("/"), {200ms, 1024});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().full_text(), "HTTP request failed: Timeout was reached");
}

TEST(HttpGet, RefusesOtherSchemesAndUnreachableServers) {
  EXPECT_FALSE(http_get("ftp://127.0.0.1/", {}));
  int port;
  {
    TestServer closed("");
    port = std::stoi(closed.url("").substr(17));
  }
  auto response = http_get("http://127.0.0.1:" + std::to_string(port) + "/", {1000ms, 1024});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "HTTP request failed");
}

TEST(HttpGet, VerifiesTlsAgainstTheCaStore) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("quillmox_tls_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  const std::string make_cert =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj "
      "/CN=127.0.0.1"
      " -addext subjectAltName=IP:127.0.0.1 -keyout '" +
      key + "' -out '" + cert + "' 2>/dev/null";
  ASSERT_EQ(std::system(make_cert.c_str()), 0);
  const char* source_dir = std::getenv("QUILLMOX_SOURCE_DIR");
  const std::string script =
      std::string(source_dir ? source_dir : "..") + "/platform/tests/tls_server.py";
  FILE* server =
      ::popen(("/usr/bin/python3 '" + script + "' '" + cert + "' '" + key + "' 3").c_str(), "r");
  ASSERT_NE(server, nullptr);
  int port = 0;
  ASSERT_EQ(std::fscanf(server, "%d", &port), 1);
  const std::string by_address = "https://127.0.0.1:" + std::to_string(port) + "/";
  const std::string by_name = "https://localhost:" + std::to_string(port) + "/";

  EXPECT_FALSE(http_get(by_address, {}));  // not in the system store
  ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
  auto trusted = http_get(by_address, {});
  auto wrong_name = http_get(by_name, {});  // the certificate names only the address
  ::unsetenv("SSL_CERT_FILE");
  ::pclose(server);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(trusted) << trusted.error().full_text();
  EXPECT_EQ(trusted->body, "tls ok");
  EXPECT_FALSE(wrong_name);
}

}  // namespace
}  // namespace quillmox::platform
