/*
 * Checks runtime_http_get against a scripted local server. The first test sends each request
 * twice, once through http_get and once as a coroutine under block_on, and compares both the
 * outcomes and the request heads the server recorded. The second test has no such reference and
 * compares the exact error texts instead.
 */
#include "platform/runtime_http_get.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/runtime_tasks.hpp"
#include "testing/http/scripted_http_server.hpp"

namespace quillmox::platform {
namespace {

using namespace std::chrono_literals;

using testing::HttpScript;
using testing::ScriptedHttpServer;

// What either client made of one answer: the status and body, or that it failed.
struct Outcome {
  bool ok = false;
  long status = 0;
  std::string body;
  bool operator==(const Outcome&) const = default;
};

// Every failure becomes the same default Outcome, so two failed clients compare equal whatever
// their error texts say. The texts are checked in the second test.
Outcome outcome_of(const base::Result<HttpResponse>& response) {
  if (!response) return {};
  return {true, response->status, response->body};
}

// The runtime's GET against the HTTP client library's on the same scripts: the same answers, the
// same failures, and the same request bytes on the wire.
TEST(RuntimeHttpGet, AnswersAsTheHttpClientDoes) {
  auto runtime = Runtime::build({.workers = 2, .blocking_threads = 1});
  ASSERT_TRUE(runtime);
  ScriptedHttpServer server;
  server.script("/base/?room=1", HttpScript::ok(R"({"status":"ok"})"));
  server.script("/empty", HttpScript::ok(""));
  // This body and the next sit on either side of the 64-byte limit set below: 64 bytes just reach
  // it, 65 exceed it by one.
  server.script("/exact", HttpScript::ok(std::string(64, 'x')));
  server.script("/over", HttpScript::ok(std::string(65, 'x')));
  server.script("/missing", {404, "Not Found", {}, "not here", {}, false});
  // Headers and then nothing: the status is the answer, the body is not waited for.
  server.script("/stalled-error", {503, "Service Unavailable", {}, "down", 0, false});
  server.script("/cut", {200, "OK", {}, "0123456789", 4, false});
  server.script("/silent", {200, "OK", {}, "", {}, true});
  server.script("/moved", HttpScript::redirect("/base/?room=1"));
  struct Case {
    std::string target;
    std::chrono::milliseconds timeout = 3s;
  };
  // "/unknown" has no script, so the case only asks that both clients make the same of the
  // server's reply. The two cases with 300 ms keep the wait short.
  const Case cases[] = {
      {"/base/?room=1"}, {"/empty"},         {"/exact"},      {"/over"},          {"/missing"},
      {"/unknown"},      {"/stalled-error"}, {"/cut", 300ms}, {"/silent", 300ms}, {"/moved"},
  };
  HttpGetLimits limits;
  limits.max_body_bytes = 64;
  for (const Case& c : cases) {
    limits.timeout = c.timeout;
    // The server's log grows over all cases, so each case finds its own entries by offset. With 4
    // heads logged before, index 4 belongs to http_get and index 5 to the runtime's client, which
    // holds only while the two calls run in this order and each sends one request.
    const std::size_t before = server.request_heads().size();
    const Outcome expected = outcome_of(http_get(server.url(c.target), limits));
    auto url = base::parse_url(server.url(c.target));
    ASSERT_TRUE(url);
    const auto response = (*runtime)->block_on(runtime_http_get(**runtime, *url, limits));
    EXPECT_EQ(outcome_of(response), expected) << c.target;
    // Both heads must be in the log before they are indexed, since at() throws on a missing entry.
    ASSERT_TRUE(server.wait_for_requests(before + 2, 3s)) << c.target;
    const std::vector<std::string> heads = server.request_heads();
    EXPECT_EQ(heads.at(before + 1), heads.at(before)) << c.target;
  }
}

TEST(RuntimeHttpGet, FailsOnTheTimeLimitAClosedPortAndOtherSchemes) {
  auto runtime = Runtime::build({.workers = 1, .blocking_threads = 1});
  ASSERT_TRUE(runtime);
  ScriptedHttpServer server;
  server.script("/silent", {200, "OK", {}, "", {}, true});
  std::string refused;
  {
    // The server lives only for this block. Its URL is copied out first, so the address is well
    // formed but nobody listens there when the request is made.
    ScriptedHttpServer closed;
    refused = closed.url("/");
  }
  HttpGetLimits limits;
  // Applies to all three cases, but only the silent script is meant to run into it.
  limits.timeout = 200ms;
  struct Case {
    std::string url;
    std::string text;
  };
  const Case cases[] = {
      {server.url("/silent"), "HTTP request timed out"},
      {refused, "HTTP request failed: Connection refused"},
      {"ftp://127.0.0.1/", "unsupported HTTP URL scheme ftp"},
  };
  for (const Case& c : cases) {
    auto url = base::parse_url(c.url);
    ASSERT_TRUE(url);
    const auto response = (*runtime)->block_on(runtime_http_get(**runtime, *url, limits));
    ASSERT_FALSE(response) << c.url;
    // The whole text is compared, so a change of wording in the client has to be repeated in the
    // table above.
    EXPECT_EQ(response.error().full_text(), c.text) << c.url;
  }
}

}  // namespace
}  // namespace quillmox::platform
