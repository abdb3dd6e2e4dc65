// The relay check, links and the Android manifest through the dispatcher against a scripted
// HTTP server (and python's TLS server), comparing the exact replies.
#include "desktop/commands/network_commands.hpp"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "desktop/commands/tests/command_fixture.hpp"
#include "platform/piped_child.hpp"
#include "platform/tests/run_program.hpp"
#include "platform/tests/temp_dir.hpp"
#include "testing/http/scripted_http_server.hpp"

namespace quillmox::desktop::commands {
namespace {

using namespace std::chrono_literals;
using shell::CallAnswer;
using test_support::Desktop;
using testing::HttpScript;
using testing::ScriptedHttpServer;

// Addresses the scripted server the way a relay is configured. The check turns ws into plain HTTP
// on the same port, so the script answers it without speaking WebSocket.
std::string ws_url(const ScriptedHttpServer& server, std::string_view target) {
  return "ws://127.0.0.1:" + std::to_string(server.port()) + std::string(target);
}

// The reply for a check that reached no verdict. Replies are compared as text, so the order of the
// fields matters, and the reason goes in unescaped: it must hold no quote or backslash.
std::string unverified(std::string_view reason) {
  return R"({"status":"unverified","action":null,"server_version":null,"min_gui_version":null,)"
         R"("min_cli_version":null,"reason":")" +
         std::string(reason) + R"("})";
}

// append_escaped supplies the quotes around the address as well as the escapes, so none are
// written here.
std::string check_body(std::string_view relay_url) {
  std::string body = R"({"relayUrl":)";
  base::json::append_escaped(body, relay_url);
  return body + "}";
}

// A port nothing listens on.
std::string refused_url(std::string_view target) {
  // The address is built while the server still has its port, and the server is gone once the
  // function returns, so a later connection is refused. The fixture's own servers are already
  // listening by then and hold other ports.
  ScriptedHttpServer closed;
  return closed.url(target);
}

// Each test gets its own desktop and server, so scripts, recorded requests and changed timeouts do
// not carry over. Paths must be scripted before check() is called, as it waits for the answer.
class RelayCheck : public ::testing::Test {
 protected:
  CallAnswer check(std::string_view relay_url) {
    return desktop.call("check_relay_compatibility", check_body(relay_url)).answer;
  }
  Desktop desktop;
  ScriptedHttpServer server;
};

// The check drops a final "ws" segment, ends the path with a slash and keeps the query. So "/ws"
// asks for "/", "/down" for "/down/" and "/relay/ws?a=1#f" for "/relay/?a=1"; the scripts are
// registered under those mapped paths.
TEST_F(RelayCheck, AnswersTheVerdictOrUnverifiedWithTheReason) {
  const std::string health = R"({"status":"ok","version":"1.4.0"})";
  server.script("/", HttpScript::ok(health));
  server.script("/down/", {503, "Service Unavailable", {}, "down", {}, false});
  // The server's own phrase, "Whatever", must not reach the reply: the text after the number comes
  // from the code, and 599 has no standard phrase.
  server.script("/odd/", {599, "Whatever", {}, "", {}, false});
  server.script("/html/", HttpScript::ok("<!doctype html><p>relay</p>"));
  server.script("/v2/",
                HttpScript::ok(R"({"status":"ok","version":"2.0.0","protocol_version":2})"));
  server.script("/relay/?a=1", HttpScript::ok(health));
  // Well-formed JSON whose version alone is 1048576 digits, so the whole body is a little over 1
  // MiB. The size, and not the syntax, has to cause the body error.
  server.script("/big/", HttpScript::ok(R"({"status":"ok","version":")" +
                                        std::string(1 << 20, '1') + R"("})"));
  server.script("/end/", HttpScript::ok(health));
  // Ten redirects lead from "/hop/0/" to "/end/", the most that are followed; the test with eleven
  // shows the other side of that limit.
  server.redirect_chain(10, "/end/");

  const std::string compatible =
      R"({"status":"compatible","action":null,"server_version":"1.4.0","min_gui_version":null,)"
      R"("min_cli_version":null,"reason":"compatible"})";
  const std::string port = std::to_string(server.port());
  // Even an empty address or a wrong scheme resolves as unverified with a reason; the call itself
  // is not rejected. The "/missing" case relies on the server answering 404 for a path without a
  // script.
  const std::pair<std::string, std::string> cases[] = {
      {"", unverified("relative URL without a base")},
      {"ftp://127.0.0.1/ws", unverified("unsupported relay URL scheme ftp")},
      {ws_url(server, "/ws"), compatible},
      {" " + ws_url(server, "/ws") + " ", compatible},
      {ws_url(server, "/down"), unverified("health endpoint returned 503 Service Unavailable")},
      {ws_url(server, "/odd"), unverified("health endpoint returned 599 <unknown status code>")},
      {ws_url(server, "/html"), unverified("error decoding response body")},
      {ws_url(server, "/v2/ws"),
       R"({"status":"incompatible","action":"upgrade_gui","server_version":"2.0.0",)"
       R"("min_gui_version":null,"min_cli_version":null,"reason":"unsupported relay protocol 2"})"},
      {ws_url(server, "/relay/ws?a=1#f"), compatible},
      {ws_url(server, "/big"), unverified("request or response body error")},
      {ws_url(server, "/hop/0/"), compatible},
      {"ws://127.0.0.1:" + port + "/missing", unverified("health endpoint returned 404 Not Found")},
  };
  for (const auto& [relay_url, reply] : cases) {
    EXPECT_EQ(check(relay_url), CallAnswer::resolved(reply)) << relay_url;
  }
  // What the server saw: the mapped path and query, never the fragment.
  const auto lines = server.request_lines();
  // The whole line is compared, so this proves both the removed "ws" and the kept query.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "GET /relay/?a=1"), lines.end());
  for (const std::string& line : lines) EXPECT_EQ(line.find('#'), std::string::npos) << line;
}

TEST_F(RelayCheck, AnAddressThatIsNotTextIsRefusedBeforeTheBody) {
  // Unlike a bad address, an argument of the wrong type or a missing one fails the call. The empty
  // request list shows that nothing was sent before the refusal.
  EXPECT_FALSE(desktop.call("check_relay_compatibility", R"({"relayUrl":5})").answer.ok);
  EXPECT_FALSE(desktop.call("check_relay_compatibility", "{}").answer.ok);
  EXPECT_TRUE(server.request_heads().empty());
}

TEST_F(RelayCheck, NamesTheUrlOfASendingOrRedirectError) {
  server.script("/end/", HttpScript::ok(R"({"status":"ok","version":"1"})"));
  server.redirect_chain(11, "/end/");
  const std::string refused = refused_url("/");
  // Cutting the first 4 characters removes "http", and the final "ws" is the segment the check
  // drops again. The address asked is therefore exactly the refused one, which the reason must
  // name.
  EXPECT_EQ(check("ws" + refused.substr(4) + "ws"),
            CallAnswer::resolved(unverified("error sending request for url (" + refused + ")")));
  // Eleven redirects are one too many. Following ten leads from "/hop/0/" to "/hop/10/", whose own
  // redirect is refused, so the error names that address and not the one first asked.
  EXPECT_EQ(check(ws_url(server, "/hop/0/")),
            CallAnswer::resolved(
                unverified("error following redirect for url (" + server.url("/hop/10/") + ")")));
}

TEST_F(RelayCheck, ASilentServerIsGivenThreeSeconds) {
  // The final true keeps the server from answering at all. As no response head arrives, the
  // failure counts as a sending error, unlike the stalled body in the next test.
  server.script("/", {200, "OK", {}, "", {}, true});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(
      check(ws_url(server, "/ws")),
      CallAnswer::resolved(unverified("error sending request for url (" + server.url("/") + ")")));
  // Just a lower bound, since a busy machine may take longer. The timeout is not set here, so this
  // checks the default.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(RelayCheck, ABodyThatStallsIsABodyError) {
  // Shortened so that the test need not wait out the default three seconds.
  desktop.ctx().state.network.relay_check_timeout = 500ms;
  // The 5 stops the body after five bytes. The head has arrived by then, so the reason speaks of
  // the body and names no address.
  server.script("/", {200, "OK", {}, R"({"status":"ok","version":"1"})", 5, false});
  EXPECT_EQ(check(ws_url(server, "/")),
            CallAnswer::resolved(unverified("request or response body error")));
}

TEST_F(RelayCheck, UserInformationTravelsAsBasicAuthorization) {
  server.script("/", HttpScript::ok(R"({"status":"ok","version":"1"})"));
  ASSERT_TRUE(check("ws://someone:s3cret@127.0.0.1:" + std::to_string(server.port()) + "/ws").ok);
  // Fatal, because the next line reads the first entry.
  ASSERT_EQ(server.request_heads().size(), 1u);
  const std::string head = server.request_heads()[0];
  // The request target holds the path alone; the name and password have moved to the header.
  EXPECT_TRUE(head.starts_with("GET / HTTP/1.1\r\n")) << head;
  // The leading line break ties the match to the start of a header line, and the trailing one
  // makes sure nothing follows the encoded value.
  const std::string expected = "\r\nAuthorization: Basic " +
                               base::base64_encode(std::string_view("someone:s3cret")) + "\r\n";
  EXPECT_NE(head.find(expected), std::string::npos) << head;
}

TEST_F(RelayCheck, TwoChecksAtOnceAreEachAnswered) {
  server.script("/a/", HttpScript::ok(R"({"status":"ok","version":"1.0.0"})"));
  server.script("/b/", HttpScript::ok(R"({"status":"ok","version":"2.0.0"})"));
  // Both calls are started before either is waited for. Their servers' versions differ, so swapped
  // answers would be noticed.
  auto a = desktop.host().invoke("check_relay_compatibility",
                                 test_support::json(check_body(ws_url(server, "/a"))));
  auto b = desktop.host().invoke("check_relay_compatibility",
                                 test_support::json(check_body(ws_url(server, "/b"))));
  // The wait is bounded, so a check that hangs is reported here before get() would block on it.
  ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(10s), std::future_status::ready);
  EXPECT_NE(a.get().text.find(R"("server_version":"1.0.0")"), std::string::npos);
  EXPECT_NE(b.get().text.find(R"("server_version":"2.0.0")"), std::string::npos);
}

TEST(RelayCheckTls, AWssRelayIsAskedOverVerifiedTls) {
  platform::testing::TempDir dir;
  const std::string cert = (dir.path() / "cert.pem").native();
  const std::string key = (dir.path() / "key.pem").native();
  // A self-signed certificate acts as its own issuer, so the same file can serve the server and be
  // the client's trusted root. The address has to be in subjectAltName as an IP entry, because
  // that is where a verifying client looks for it.
  const auto made = platform::testing::run_program(
      "/usr/bin/openssl",
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
       key, "-out", cert});
  ASSERT_EQ(made.status, 0) << made.err;
  // QUILLMOX_SOURCE_DIR must be set in the environment, as the script's path is built from it.
  const std::string script =
      std::string(std::getenv("QUILLMOX_SOURCE_DIR")) + "/platform/tests/tls_server.py";
  platform::ChildCommand python("/usr/bin/python3");
  python.args({script, cert, key, "1", R"({"status":"ok","version":"3.1.0"})", "/"});
  auto server = platform::spawn_piped(python);
  ASSERT_TRUE(server);
  // The script prints its port on the first line. Reading a byte at a time stops right at the
  // newline; an error or the end of the output also ends the loop, and the check below then fails
  // on the empty text.
  std::string port;
  char c = 0;
  while (server->output->read(std::span(&c, 1)).value_or(0) == 1 && c != '\n') port += c;
  ASSERT_FALSE(port.empty());

  ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
  // Built after SSL_CERT_FILE is set, so the certificate is in place whenever the client loads its
  // roots. The variable belongs to the whole process and is removed after the call, to keep it
  // from later tests.
  Desktop desktop;
  const CallAnswer answer =
      desktop.call("check_relay_compatibility", check_body("wss://127.0.0.1:" + port + "/ws"))
          .answer;
  ::unsetenv("SSL_CERT_FILE");
  (void)server->child.wait();  // only reaped
  EXPECT_EQ(answer, CallAnswer::resolved(
                        R"({"status":"compatible","action":null,"server_version":"3.1.0",)"
                        R"("min_gui_version":null,"min_cli_version":null,"reason":"compatible"})"));
}

// Stands in for the configured sites. Names under .test are reserved and do not resolve publicly,
// so a link that slipped through would lead nowhere.
NetworkSettings test_sites() {
  NetworkSettings settings;
  settings.site_hosts = {"maker.test", "maker-app.test", "www.maker.test", "www.maker-app.test",
                         "download.maker.test"};
  settings.code_hosting_site = "code.test";
  settings.repository_page = "https://code.test/maker/quillmox";
  return settings;
}

TEST(AllowedUrls, OnlyTheMakersSitesAndTheRepositoryPage) {
  const std::pair<std::string_view, bool> cases[] = {
      {"https://maker.test", true},
      {"https://www.maker.test/docs/start", true},
      {"https://maker-app.test/", true},
      {"https://www.maker-app.test/x", true},
      {"https://download.maker.test/app.apk", true},
      {"https://https://www.maker.test/docs", true},
      {"https://https://https://maker.test", true},
      {"https://maker.test?ref=app", true},
      {"https://maker.test#top", true},
      {"https://maker.test:443/", false},
      {"https://user@maker.test/", false},
      {"https://maker.test./", false},
      {"https://Maker.test/", false},
      {"HTTPS://maker.test/", false},
      {"http://maker.test/", false},
      {" https://maker.test/", false},
      {"https://maker.test.evil/", false},
      {"https://evil.test/maker.test", false},
      {"https://maker%2etest/", false},
      {"", false},
      {"https://", false},
      {"https:/maker.test", false},
      {"https://code.test/maker/quillmox", true},
      {"https://code.test/maker/quillmox/", false},
      {"https://code.test/maker/quillmox/issues", false},
      {"https://code.test/", false},
      {"https://https://code.test/maker/quillmox", false},
  };
  const NetworkSettings settings = test_sites();
  for (const auto& [url, allowed] : cases) EXPECT_EQ(is_allowed_url(url, settings), allowed) << url;
}

TEST(OpenUrl, OpensAnAllowedLinkThroughTheHostAndRefusesTheRest) {
  Desktop desktop;
  desktop.ctx().state.network = test_sites();
  EXPECT_EQ(desktop.call("open_url", R"({"url":"https://evil.test/"})").answer,
            CallAnswer::rejected("blocked url"));
  EXPECT_EQ(desktop.call("open_url", R"({"url":"https://maker.test:443/"})").answer,
            CallAnswer::rejected("blocked url"));
  // Checked before the allowed link is opened, to show that neither refusal reached the host.
  EXPECT_TRUE(desktop.host().opened_urls().empty());
  // The quotes, the shell characters and the doubled prefix must reach the host byte for byte,
  // neither normalised nor expanded. The double quote is also why the body is built with
  // append_escaped.
  const std::string url = "https://https://www.maker.test/p?a=1&b=$(x);'\"%20";
  std::string body = R"({"url":)";
  base::json::append_escaped(body, url);
  EXPECT_EQ(desktop.call("open_url", body + "}").answer, CallAnswer::resolved("null"));
  EXPECT_EQ(desktop.host().opened_urls(), std::vector<std::string>{url});
  EXPECT_EQ(desktop.call("open_url", R"({"url":5})").answer.ok, false);
}

class AndroidManifest : public ::testing::Test {
 protected:
  // The members are declared further down but exist before this body runs, so both servers already
  // have their ports. Replacing the list keeps the tests on local servers.
  AndroidManifest() {
    desktop.ctx().state.network.android_manifest_urls = {first.url("/update/android.json"),
                                                         second.url("/update/android.json")};
  }
  CallAnswer fetch() { return desktop.call("fetch_android_update_manifest", "{}").answer; }
  Desktop desktop;
  ScriptedHttpServer first;
  ScriptedHttpServer second;
};

TEST_F(AndroidManifest, TheFirstEndpointThatAnswersGivesTheText) {
  first.script("/update/android.json", {503, "Service Unavailable", {}, "later", {}, false});
  second.script("/update/android.json", HttpScript::ok(R"({"versionCode":7})"));
  // The manifest comes back as a JSON string holding the text, with its quotes escaped, and not as
  // a parsed object.
  EXPECT_EQ(fetch(), CallAnswer::resolved(R"("{\"versionCode\":7}")"));
  // Comparing the whole list also proves that each endpoint was asked once, with no retry after
  // the 503.
  EXPECT_EQ(first.request_lines(), std::vector<std::string>{"GET /update/android.json"});
  EXPECT_EQ(second.request_lines(), std::vector<std::string>{"GET /update/android.json"});
  for (const ScriptedHttpServer* server : {&first, &second}) {
    EXPECT_NE(server->request_heads()[0].find("\r\nUser-Agent: QuillMox-GUI/android-update\r\n"),
              std::string::npos);
  }
}

TEST_F(AndroidManifest, AFirstAnswerLeavesTheSecondUnasked) {
  // The two bytes of the accented letter are valid UTF-8 and stay; the lone 0xff is not and
  // becomes U+FFFD, the bytes ef bf bd. The text is not JSON either, which this command does not
  // mind.
  first.script("/update/android.json", HttpScript::ok("caf\xc3\xa9 \xff!"));
  EXPECT_EQ(fetch(), CallAnswer::resolved("\"caf\xc3\xa9 \xef\xbf\xbd!\""));
  EXPECT_TRUE(second.request_heads().empty());
}

TEST_F(AndroidManifest, BothFailingGiveBothNotesInOrder) {
  first.script("/update/android.json", {404, "Not Found", {}, "no", {}, false});
  const std::string refused = refused_url("/update/android.json");
  // Replaces the second endpoint after the fixture has set both, so the first fails by status and
  // the second by connection.
  desktop.ctx().state.network.android_manifest_urls[1] = refused;
  const std::string a = first.url("/update/android.json");
  // Each note is the endpoint, a colon and its failure, and a semicolon separates the two. The
  // refused address appears twice, as the prefix and within the error.
  EXPECT_EQ(fetch(), CallAnswer::rejected("failed to fetch Android update manifest: " + a +
                                          ": HTTP 404 Not Found; " + refused +
                                          ": error sending request for url (" + refused + ")"));
}

TEST_F(AndroidManifest, ABodyThatCannotBeReadIsNoted) {
  desktop.ctx().state.network.manifest_timeout = 500ms;
  // Three of the ten bytes arrive and then nothing, so the short timeout above ends the read. A
  // 200 with an unreadable body counts as a failure and the second endpoint is asked.
  first.script("/update/android.json", {200, "OK", {}, "0123456789", 3, false});
  second.script("/update/android.json",
                {302, "Found", {{"Location", "ftp://x.test/"}}, "", {}, false});
  const std::string a = first.url("/update/android.json");
  const std::string b = second.url("/update/android.json");
  // The redirect to ftp is not followed, and the error names the address that sent it, not its
  // target.
  EXPECT_EQ(fetch(), CallAnswer::rejected("failed to fetch Android update manifest: " + a +
                                          ": failed to read response: request or response body "
                                          "error; " +
                                          b + ": error following redirect for url (" + b + ")"));
}

}  // namespace
}  // namespace quillmox::desktop::commands
