/*
 * Checks the HTTP client against local servers that play scripted answers, and its certificate
 * checks against a real TLS server run as a Python child process. Most tests script a path, send
 * one request under chosen limits, and compare the response or the failure. http_get reports just
 * an error, while http_request also tells at which stage the request failed and which URL that
 * concerns. The limits cover the time of the whole request, the size of the body and the number of
 * redirects.
 */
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
#include "testing/http/scripted_http_server.hpp"

namespace quillmox::platform {
namespace {

using namespace std::chrono_literals;

using testing::HttpScript;
using testing::ScriptedHttpServer;

// Follows no redirects and gives an empty user agent unless the caller asks otherwise.
HttpGetLimits limits(std::chrono::milliseconds timeout, std::size_t cap, std::size_t redirects = 0,
                     std::string user_agent = "") {
  HttpGetLimits out;
  out.timeout = timeout;
  out.max_body_bytes = cap;
  out.max_redirects = redirects;
  out.user_agent = std::move(user_agent);
  return out;
}

TEST(HttpGet, ReadsASuccessfulBodyAndSendsThePathAsGiven) {
  ScriptedHttpServer server;
  server.script("/base/?q=1", HttpScript::ok(R"({"status":"ok"})"));
  auto response = http_get(server.url("/base/?q=1"), {});
  ASSERT_TRUE(response) << response.error().full_text();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, R"({"status":"ok"})");
  // The query string must reach the server unchanged, together with the path.
  EXPECT_EQ(server.request_lines(), std::vector<std::string>{"GET /base/?q=1"});
  const std::string head = server.request_heads().at(0);
  // Unless the caller names a user agent, the header is left out altogether.
  EXPECT_EQ(head.find("User-Agent"), std::string::npos) << head;
}

TEST(HttpGet, AFailedStatusComesWithoutItsBody) {
  ScriptedHttpServer server;
  server.script("/", {404, "Not Found", {}, R"({"status":"ok","version":"1"})", {}, false});
  // Headers and then nothing: the status is the answer, the body is not waited for.
  server.script("/stalled", {503, "Service Unavailable", {}, "down for a while", 0, false});
  auto response = http_get(server.url("/"), {});
  ASSERT_TRUE(response) << response.error().full_text();
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->body, "");
  // The limit of ten seconds is far more than the headers need, so a client that waited for the
  // body would fail here with a timeout instead of giving 503.
  auto stalled = http_request(server.url("/stalled"), limits(10s, 1024));
  ASSERT_TRUE(stalled) << stalled.error().error.full_text();
  EXPECT_EQ(stalled->status, 503);
}

TEST(HttpGet, CapsTheBody) {
  const std::string body(64, 'x');
  ScriptedHttpServer server;
  server.script("/", HttpScript::ok(body));
  // The cap is inclusive: 64 bytes pass under a cap of 64 and fail under 63. Going over is an
  // error, never a shortened body.
  auto exact = http_get(server.url("/"), limits(3000ms, 64));
  ASSERT_TRUE(exact) << exact.error().full_text();
  EXPECT_EQ(exact->body, body);
  auto over = http_get(server.url("/"), limits(3000ms, 63));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "HTTP response body exceeds 63 bytes");
  auto over_kind = http_request(server.url("/"), limits(3000ms, 63));
  ASSERT_FALSE(over_kind);
  EXPECT_EQ(over_kind.error().kind, HttpFailureKind::kBody);
}

TEST(HttpGet, TheWholeRequestIsTimeLimited) {
  ScriptedHttpServer server;
  // The server takes the request but never answers, so only the client's own limit of 200 ms can
  // end it.
  server.script("/", {200, "OK", {}, "", {}, true});
  auto response = http_get(server.url("/"), limits(200ms, 1024));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().full_text(), "HTTP request failed: Timeout was reached");
}

TEST(HttpGet, RefusesOtherSchemesAndUnreachableServers) {
  EXPECT_FALSE(http_get("ftp://127.0.0.1/", {}));
  std::string url;
  {
    // The server ends with this block and its port closes, which leaves a well-formed URL where
    // nothing listens.
    ScriptedHttpServer closed;
    url = closed.url("/");
  }
  auto response = http_get(url, limits(1000ms, 1024));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "HTTP request failed");
}

TEST(HttpRequest, TellsWhereARequestFailed) {
  ScriptedHttpServer server;
  server.script("/silent", {200, "OK", {}, "", {}, true});
  // Part of the ten-byte body arrives and then no more. As the headers came through, the failure
  // belongs to the body and not to sending.
  server.script("/cut", {200, "OK", {}, "0123456789", 4, false});
  // Three redirects are allowed in this case, so it is the target's scheme that stops the request
  // and not the count.
  server.script("/to-ftp", HttpScript::redirect("ftp://127.0.0.1/x"));
  std::string refused;
  {
    ScriptedHttpServer closed;
    refused = closed.url("/r");
  }
  struct Case {
    std::string url;
    std::size_t redirects;
    HttpFailureKind kind;
    // The URL the failure must name. For a refused redirect that is the address that sent it, not
    // the target it points to.
    std::string concerns;
    // The silent and the stalled server's cases end by the time limit; the stalled one's must
    // leave room for the headers to arrive on a busy machine.
    std::chrono::milliseconds time_limit = 30s;
  };
  const Case cases[] = {
      {server.url("/silent"), 0, HttpFailureKind::kSend, server.url("/silent"), 300ms},
      {refused, 0, HttpFailureKind::kSend, refused},
      {server.url("/cut"), 0, HttpFailureKind::kBody, server.url("/cut"), 2s},
      {server.url("/to-ftp"), 3, HttpFailureKind::kRedirect, server.url("/to-ftp")},
      {"ftp://127.0.0.1/", 0, HttpFailureKind::kBuild, "ftp://127.0.0.1/"},
      {"http://[::1", 0, HttpFailureKind::kBuild, "http://[::1"},
  };
  for (const Case& c : cases) {
    auto response = http_request(c.url, limits(c.time_limit, 1024, c.redirects));
    ASSERT_FALSE(response) << c.url;
    EXPECT_EQ(response.error().kind, c.kind) << c.url << ": " << response.error().error.full_text();
    EXPECT_EQ(response.error().url, c.concerns) << c.url;
  }
}

TEST(HttpRequest, FollowsRedirectsUpToTheLimitOnly) {
  ScriptedHttpServer server;
  server.script("/end", HttpScript::ok("arrived"));
  // The chain runs from /hop/0/ to /hop/9/ and then to /end, so arriving takes exactly ten
  // redirects.
  server.redirect_chain(10, "/end");
  // None allowed (the relay child's check): the redirect is the answer.
  auto unfollowed = http_request(server.url("/hop/0/"), limits(3s, 1024));
  ASSERT_TRUE(unfollowed);
  EXPECT_EQ(unfollowed->status, 302);
  EXPECT_EQ(unfollowed->body, "");

  auto followed = http_request(server.url("/hop/0/"), limits(3s, 1024, 10, ""));
  ASSERT_TRUE(followed) << followed.error().error.full_text();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "arrived");

  // Nine redirects lead from /hop/0/ to /hop/9/. The answer there would be the tenth, so the error
  // names /hop/9/ and the final page is not requested.
  auto one_too_many = http_request(server.url("/hop/0/"), limits(3s, 1024, 9, ""));
  ASSERT_FALSE(one_too_many);
  EXPECT_EQ(one_too_many.error().kind, HttpFailureKind::kRedirect);
  EXPECT_EQ(one_too_many.error().url, server.url("/hop/9/"));
}

TEST(HttpRequest, SendsTheUserAgentOnEveryRequest) {
  ScriptedHttpServer server;
  server.script("/end", HttpScript::ok("x"));
  server.redirect_chain(1, "/end");
  ASSERT_TRUE(http_request(server.url("/hop/0/"), limits(3s, 1024, 10, "QuillMox-test/1")));
  const auto heads = server.request_heads();
  // One redirect makes two requests, /hop/0/ and /end, and the header must be on both.
  ASSERT_EQ(heads.size(), 2u);
  for (const std::string& head : heads) {
    // The line breaks on both sides make this match a whole header line, so extra text after the
    // agent would fail.
    EXPECT_NE(head.find("\r\nUser-Agent: QuillMox-test/1\r\n"), std::string::npos) << head;
  }
}

TEST(HttpReasonPhrase, GivesTheRegisteredPhraseOrSaysItIsUnknown) {
  // A code without a registered phrase, such as 418 or 599, keeps its number and gets a fixed
  // placeholder.
  const std::pair<long, std::string_view> cases[] = {
      {200, "200 OK"},
      {404, "404 Not Found"},
      {413, "413 Content Too Large"},
      {418, "418 <unknown status code>"},
      {503, "503 Service Unavailable"},
      {511, "511 Network Authentication Required"},
      {599, "599 <unknown status code>"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(http_reason_phrase(code), text);
}

TEST(HttpGet, VerifiesTlsAgainstTheCaStore) {
  // The process id keeps test runs that share the temporary directory apart.
  const auto dir =
      std::filesystem::temp_directory_path() / ("quillmox_tls_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  // The certificate is self-signed, so it can serve as its own authority, and its alternative name
  // holds just the IP address. That is why the same server passes by address and fails as
  // localhost.
  const std::string make_cert =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj "
      "/CN=127.0.0.1"
      " -addext subjectAltName=IP:127.0.0.1 -keyout '" +
      key + "' -out '" + cert + "' 2>/dev/null";
  ASSERT_EQ(std::system(make_cert.c_str()), 0);
  // Without the variable, the script is looked for from the parent of the working directory.
  const char* source_dir = std::getenv("QUILLMOX_SOURCE_DIR");
  const std::string script =
      std::string(source_dir ? source_dir : "..") + "/platform/tests/tls_server.py";
  FILE* server =
      ::popen(("/usr/bin/python3 '" + script + "' '" + cert + "' '" + key + "' 3").c_str(), "r");
  ASSERT_NE(server, nullptr);
  int port = 0;
  // Reading the port also waits for the server: fscanf blocks until the script has printed it.
  ASSERT_EQ(std::fscanf(server, "%d", &port), 1);
  const std::string by_address = "https://127.0.0.1:" + std::to_string(port) + "/";
  const std::string by_name = "https://localhost:" + std::to_string(port) + "/";

  // This request must come before SSL_CERT_FILE is set, as it shows that the certificate is
  // refused without it.
  EXPECT_FALSE(http_get(by_address, {}));  // not in the system store
  ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
  // The variable belongs to the whole process, so it is set just for these two requests and then
  // removed, or later tests would see it.
  auto trusted = http_get(by_address, {});
  auto wrong_name = http_get(by_name, {});  // the certificate names only the address
  ::unsetenv("SSL_CERT_FILE");
  ::pclose(server);
  std::filesystem::remove_all(dir);
  // The results are checked only after the cleanup, because a failed ASSERT leaves the test at
  // once and would skip whatever follows it.
  ASSERT_TRUE(trusted) << trusted.error().full_text();
  EXPECT_EQ(trusted->body, "tls ok");
  EXPECT_FALSE(wrong_name);
}

}  // namespace
}  // namespace quillmox::platform
