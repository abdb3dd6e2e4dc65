/*
 * Tests the relay compatibility check from its parts up to whole exchanges. Table tests cover the
 * mapping of a relay URL to its health URL, the verdict from protocol and minimum version, and the
 * strict reading of the health JSON. The remaining tests run check_relay_compatibility on a real
 * runtime against servers on the loopback address, over TLS and in plain HTTP, with good, bad and
 * stalled answers. A relay that cannot be checked must come out as unknown, which is kept apart
 * from incompatible throughout.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "pairing/compatibility.hpp"
#include "platform/runtime_tasks.hpp"
#include "platform/tls.hpp"
#include "testing/relay/loopback_relay.hpp"

namespace quillmox::pairing::compatibility {
namespace {

TEST(RelayCompatibility, MapsTheRelayUrlToItsHealthUrl) {
  // Trailing slashes are trimmed, then one last segment that is exactly `ws` is dropped, and the
  // path ends in a slash: `/ws/ws` gives `/ws/`, while `/wss` and `/WS` stay. The query is kept
  // and the fragment dropped. A port disappears only when it is the default of the new scheme: 443
  // goes under https but stays under http.
  const std::pair<std::string, std::string> cases[] = {
      {"wss://relay.example.com/ws", "https://relay.example.com/"},
      {"ws://h/base/ws/", "http://h/base/"},
      {"https://h/ws", "https://h/"},
      {"http://h/x", "http://h/x/"},
      {"WSS://Relay.Example.COM:443/ws?room=1#frag", "https://relay.example.com/?room=1"},
      {"ws://h:443/ws", "http://h:443/"},
      {"wss://h:80/ws", "https://h:80/"},
      {"ws://h:8080/ws", "http://h:8080/"},
      {"wss://user:pw@h/ws", "https://user:pw@h/"},
      {"ws://h/ws?", "http://h/?"},
      // Paths: relay URL to health URL.
      {"ws://h", "http://h/"},
      {"ws://h/", "http://h/"},
      {"ws://h/ws//", "http://h/"},
      {"ws://h/relay/ws", "http://h/relay/"},
      {"ws://h/relay/ws/", "http://h/relay/"},
      {"ws://h/relay///", "http://h/relay/"},
      {"ws://h/relay//ws", "http://h/relay//"},
      {"ws://h/ws/ws", "http://h/ws/"},
      {"ws://h/wss", "http://h/wss/"},
      {"ws://h/WS", "http://h/WS/"},
      {"ws://h/a%20b/ws", "http://h/a%20b/"},
  };
  for (const auto& [relay, health] : cases) {
    auto url = map_relay_url_to_http(relay);
    // ASSERT ends the test before the dereference below could touch a failed result; the streamed
    // URL tells which row it was.
    ASSERT_TRUE(url) << relay << ": " << url.error().message();
    EXPECT_EQ(url->href(), health) << relay;
  }
  // The texts are compared in full, so rewording an error means changing this table. Port 70000
  // fails because ports end at 65535.
  const std::pair<std::string, std::string> failures[] = {
      {"ftp://h/ws", "unsupported relay URL scheme ftp"},
      {"foo:bar", "unsupported relay URL scheme foo"},
      {"", "relative URL without a base"},
      {"wss://", "empty host"},
      {"wss://h:70000/ws", "invalid port number"},
  };
  for (const auto& [relay, text] : failures) {
    auto url = map_relay_url_to_http(relay);
    ASSERT_FALSE(url) << relay;
    EXPECT_EQ(url.error().message(), text);
  }
}

// One row of the verdict table: what the relay states, and what must come out. Reason and action
// stay empty in compatible rows, where no issue exists to compare them with.
struct VerdictCase {
  // None stands for a relay that does not state its protocol; the rows expect that to be accepted.
  std::optional<std::uint16_t> protocol;
  std::optional<std::string> min_cli;
  CliCompatibilityVerdict::Kind kind;
  std::string reason, action;
};

TEST(RelayCompatibility, DecidesByProtocolThenMinimumVersion) {
  using Kind = CliCompatibilityVerdict::Kind;
  // Protocol comes first: the row with protocol 2 and minimum 9.9.9 reports the protocol, though
  // the version falls short too. Protocol 0 asks for a server upgrade, a higher one for a CLI
  // upgrade. A pre-release sorts below its release, so 0.1.4-rc.1 is met by 0.1.4, while
  // 0.1.4+meta is expected to rank above it. `v0.2.0`, `0.2` and the empty text are not full
  // versions and set no minimum; read as 0.2.0, the first two would be incompatible.
  const VerdictCase cases[] = {
      {std::nullopt, std::nullopt, Kind::kCompatible, "", ""},
      {1, "0.1.4", Kind::kCompatible, "", ""},
      {1, "0.1.4-rc.1", Kind::kCompatible, "", ""},
      {1, "0.1.3+build", Kind::kCompatible, "", ""},
      {1, "v0.2.0", Kind::kCompatible, "", ""},
      {1, "0.2", Kind::kCompatible, "", ""},
      {1, "", Kind::kCompatible, "", ""},
      {1, "0.1.5", Kind::kIncompatible, "CLI 0.1.4 is below required 0.1.5", "upgrade_cli"},
      {std::nullopt, "1.0.0-alpha", Kind::kIncompatible, "CLI 0.1.4 is below required 1.0.0-alpha",
       "upgrade_cli"},
      {1, "0.1.4+meta", Kind::kIncompatible, "CLI 0.1.4 is below required 0.1.4+meta",
       "upgrade_cli"},
      {0, std::nullopt, Kind::kIncompatible, "unsupported relay protocol 0", "upgrade_server"},
      {2, "9.9.9", Kind::kIncompatible, "unsupported relay protocol 2", "upgrade_cli"},
      {65535, std::nullopt, Kind::kIncompatible, "unsupported relay protocol 65535", "upgrade_cli"},
  };
  for (const auto& c : cases) {
    const RelayHealthResponse health{"ok", "1.2.3", c.protocol, c.min_cli};
    // The expected reasons spell out 0.1.4, so the rows hold only while kCliVersion is that
    // version; raising it means revising the table.
    const auto verdict = check_cli_compatibility(health, kCliVersion);
    EXPECT_EQ(verdict.kind, c.kind) << c.min_cli.value_or("-");
    // An issue must be present exactly when the verdict is incompatible, so a compatible one that
    // carries an issue fails as well.
    ASSERT_EQ(verdict.issue.has_value(), c.kind == Kind::kIncompatible);
    if (verdict.issue) {
      EXPECT_EQ(verdict.issue->reason, c.reason);
      EXPECT_EQ(verdict.issue->action, c.action);
      EXPECT_EQ(verdict.issue->server_version, "1.2.3");
      // The relay's minimum is passed on as stated, even when the protocol caused the rejection:
      // it is 9.9.9 for protocol 2 and none for protocol 0.
      EXPECT_EQ(verdict.issue->min_cli_version, c.min_cli);
    }
  }
}

// Over TLS with the process's client context: a relay whose certificate the trusted store
// (here the test's own, through SSL_CERT_FILE, as for OpenSSL) vouches for is checked; one that
// answers under another name is not, and the check is unknown.
TEST(RelayHealth, OverTlsTheRelaysCertificateMustNameIt) {
  // The process id keeps runs at the same time from sharing a directory and overwriting each
  // other's key.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("relay-health-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
      (dir / "key.pem").string() + "' -out '" + (dir / "cert.pem").string() + "' >/dev/null 2>&1";
  // Needs the openssl command line tool; its output is discarded, so only the exit status shows a
  // failure.
  ASSERT_EQ(std::system(command.c_str()), 0);
  // Before the shared context is made: it reads the trusted store once.
  ASSERT_EQ(::setenv("SSL_CERT_FILE", (dir / "cert.pem").c_str(), 1), 0);
  platform::init_tls_client();
  auto runtime = platform::Runtime::build({.workers = 2, .blocking_threads = 1});
  ASSERT_TRUE(runtime);
  auto relay = quillmox::testing::LoopbackRelay::start(
      {.tls =
           quillmox::testing::RelayTls{(dir / "cert.pem").string(), (dir / "key.pem").string()}});
  ASSERT_TRUE(relay) << relay.error().full_text();
  const std::string port = std::to_string((*relay)->port());
  EXPECT_EQ((*runtime)
                ->block_on(check_relay_compatibility(**runtime, "wss://127.0.0.1:" + port + "/ws"))
                .kind,
            CliCompatibilityVerdict::Kind::kCompatible);
  // Same relay, port and trusted certificate as above; only the host name differs, so the unknown
  // verdict can come only from the name.
  EXPECT_EQ((*runtime)
                ->block_on(check_relay_compatibility(**runtime, "wss://localhost:" + port + "/ws"))
                .kind,
            CliCompatibilityVerdict::Kind::kUnknown);
  // One entry for two checks: the second connection was given up before any request was sent over
  // it. The path is `/` because `/ws` was mapped to the health URL.
  EXPECT_EQ((*relay)->health_paths(), std::vector<std::string>{"/"});
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quillmox::pairing::compatibility

#include <thread>

#include "platform/tests/loopback_listener.hpp"

namespace quillmox::pairing::compatibility {
namespace {

TEST(RelayHealth, ReadsStrictJson) {
  // Unknown members are ignored, even when repeated, and null counts as absent for the optional
  // fields. The array form lists the same four fields in order, so its missing values must be
  // written as null.
  const std::string good_cases[] = {
      R"({"status":"ok","version":"1.2.3"})",
      R"( {"version":"1.2.3","extra":[1,{"a":null}],"extra":2,"status":"ok","protocol_version":null} )",
      R"(["ok","1.2.3",null,null])",
  };
  for (const auto& body : good_cases) {
    auto health = parse_relay_health(body);
    ASSERT_TRUE(health) << body << ": " << health.error().message();
    EXPECT_EQ(health->status, "ok");
    EXPECT_EQ(health->version, "1.2.3");
    EXPECT_EQ(health->protocol_version, std::nullopt);
    EXPECT_EQ(health->min_cli_version, std::nullopt);
  }
  // 65535 is the largest protocol number a 16-bit field holds; 65536 is among the refused bodies
  // below.
  auto full = parse_relay_health(
      R"({"status":"ok","version":"2","protocol_version":65535,"min_cli_version":"0.1.5"})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->protocol_version, 65535);
  EXPECT_EQ(full->min_cli_version, "0.1.5");
  auto array = parse_relay_health(R"(["ok","2",1,"0.1.5"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->protocol_version, 1);
  EXPECT_EQ(array->min_cli_version, "0.1.5");

  // Each body breaks one rule: a protocol that is not a whole number from 0 to 65535, a known
  // member given twice, a required member missing, null or of the wrong type, text after the
  // value, an array of three or five elements instead of four, or no object or array at all.
  const std::string unreadable[] = {
      R"({"status":"ok","version":"1","protocol_version":1.0})",
      R"({"status":"ok","version":"1","protocol_version":-1})",
      R"({"status":"ok","version":"1","protocol_version":65536})",
      R"({"status":"ok","version":"1","protocol_version":"1"})",
      R"({"status":"ok","version":"1","version":"2"})",
      R"({"version":"1"})",
      R"({"status":"ok","version":null})",
      R"({"status":"ok","version":1})",
      R"({"status":"ok","version":"1","min_cli_version":5})",
      R"({"status":"ok","version":"1"} x)",
      R"(["ok","1",1])",
      R"(["ok","1",1,null,null])",
      R"("ok")",
      "",
      "not json",
  };
  for (const auto& body : unreadable) EXPECT_FALSE(parse_relay_health(body)) << body;
}

// Answers one HTTP request on 127.0.0.1 with `reply`, or holds it until the client gives up.
class HealthServer {
 public:
  // Starts the thread that serves a single connection, so every check needs a server of its own.
  explicit HealthServer(std::string reply, bool stall = false) {
    // The thread works on this object's members through `this`, so it must be joined before they
    // are destroyed; finish() sees to that.
    thread_ = std::thread([this, reply = std::move(reply), stall] {
      auto peer = listener_.accept();
      // Reads the request up to the blank line that ends its headers. Lines keep their CR LF,
      // which is why the blank one equals "\r\n" and the expected request line ends in it too.
      while (auto line = peer.read_line()) {
        if (*line == "\r\n") break;
        if (request_line_.empty()) request_line_ = *line;
      }
      if (stall) {
        (void)peer.wait_for_end();  // the client's give-up is what is checked
      } else {
        (void)peer.write(reply);  // a client that left early is the client's check
      }
    });
  }
  // Destroying a std::thread that is still joinable would terminate the process.
  ~HealthServer() { finish(); }
  void finish() {
    // The test lets request_line() join first and the destructor call this again; joining twice
    // would throw.
    if (thread_.joinable()) thread_.join();
  }
  std::string relay_url(const std::string& path) const {
    return "ws://" + listener_.address() + path;
  }
  // The request line, once the exchange has ended.
  const std::string& request_line() {
    // Joining first orders the thread's write of request_line_ before the read here; without it
    // the two would race.
    finish();
    return request_line_;
  }

 private:
  platform::testing::LoopbackListener listener_;
  std::string request_line_;
  std::thread thread_;
};

// Content-Length is taken from the body, so a reply is complete and a failure in the check comes
// from its content, not from a cut-off message.
std::string http(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

TEST(RelayHealth, ChecksARelayEndToEnd) {
  auto runtime = platform::Runtime::build({.workers = 2, .blocking_threads = 2});
  ASSERT_TRUE(runtime);
  using Kind = CliCompatibilityVerdict::Kind;
  struct Case {
    std::string reply;
    Kind kind;
    std::string reason;
  };
  // The 404 row carries a body that would be incompatible under status 200, which shows that the
  // status is judged first. min_gui_version is an unknown member and is ignored. The last body is
  // valid JSON with good fields and some 70000 bytes of padding, so only its size can make it
  // unknown.
  const Case cases[] = {
      {http("200 OK", R"({"status":"ok","version":"1.0.0","min_gui_version":"0.1.8"})"),
       Kind::kCompatible, ""},
      {http("200 OK", R"({"status":"ok","version":"1.0.0","protocol_version":0})"),
       Kind::kIncompatible, "unsupported relay protocol 0"},
      {http("200 OK", R"({"status":"ok","version":"1.0.0","protocol_version":2})"),
       Kind::kIncompatible, "unsupported relay protocol 2"},
      {http("200 OK", R"({"status":"ok","version":"1.0.0","min_cli_version":"0.1.5"})"),
       Kind::kIncompatible, "CLI 0.1.4 is below required 0.1.5"},
      {http("404 Not Found", R"({"status":"ok","version":"1.0.0","protocol_version":2})"),
       Kind::kUnknown, ""},
      {http("200 OK", "garbage"), Kind::kUnknown, ""},
      {http("200 OK", R"(["ok","1.0.0",1])"), Kind::kUnknown, ""},
      {http("200 OK", R"(["ok","1.0.0",1,null,"0.1.8"])"), Kind::kUnknown, ""},
      {http("200 OK",
            R"({"status":"ok","version":"1.0.0","pad":")" + std::string(70000, 'x') + "\"}"),
       Kind::kUnknown, ""},
  };
  for (const auto& c : cases) {
    HealthServer server(c.reply);
    const auto verdict = (*runtime)->block_on(
        check_relay_compatibility(**runtime, server.relay_url("/base/ws?room=1#f")));
    EXPECT_EQ(verdict.kind, c.kind) << c.reply.substr(0, 120);
    // A verdict without an issue compares as an empty reason, matching the compatible and unknown
    // rows.
    EXPECT_EQ(verdict.issue ? verdict.issue->reason : "", c.reason);
    // `/base/ws?room=1#f` reaches the server as `/base/?room=1`: the segment is dropped, the query
    // sent and the fragment kept back. Reading the line joins the server thread, so it must come
    // after the check has run.
    EXPECT_EQ(server.request_line(), "GET /base/?room=1 HTTP/1.1\r\n");
  }
  {
    // The server takes the request but sends nothing until the client closes, so only the limit of
    // 200 milliseconds can end the check.
    HealthServer stalled("", /*stall=*/true);
    const auto verdict = (*runtime)->block_on(check_relay_compatibility(
        **runtime, stalled.relay_url("/ws"), HealthLimits{std::chrono::milliseconds(200), 65536}));
    EXPECT_EQ(verdict.kind, Kind::kUnknown);
  }
  // Refused by the URL mapping because of its scheme, so no server has to listen on port 1. The
  // caller gets an unknown verdict rather than an error.
  const auto ftp =
      (*runtime)->block_on(check_relay_compatibility(**runtime, "ftp://127.0.0.1:1/ws"));
  EXPECT_EQ(ftp.kind, Kind::kUnknown);
}

// Checks the shared test relay itself: tests that use it without setting a health answer depend on
// it counting as compatible.
TEST(RelayHealth, TheLoopbackRelayAnswersCompatibleOrStalls) {
  auto runtime = platform::Runtime::build({.workers = 2, .blocking_threads = 2});
  ASSERT_TRUE(runtime);
  auto relay = quillmox::testing::LoopbackRelay::start();
  ASSERT_TRUE(relay);
  const std::string url = (*relay)->ws_base_url() + "/base/ws";
  EXPECT_EQ((*runtime)->block_on(check_relay_compatibility(**runtime, url)).kind,
            CliCompatibilityVerdict::Kind::kCompatible);
  (*relay)->set_health({.status = 200, .body = "", .stall = true});
  // The short limit keeps the test quick, since the relay now holds its answer back.
  const auto stalled = (*runtime)->block_on(check_relay_compatibility(
      **runtime, url, HealthLimits{std::chrono::milliseconds(200), 65536}));
  EXPECT_EQ(stalled.kind, CliCompatibilityVerdict::Kind::kUnknown);
  // Two entries show that the stalled request did arrive, so the unknown verdict came from waiting
  // and not from a failed connection.
  EXPECT_EQ((*relay)->health_paths(), (std::vector<std::string>{"/base/", "/base/"}));
}

}  // namespace
}  // namespace quillmox::pairing::compatibility
