// The health URL (checked against Node's URL as an independent reference), the health answer's
// reading and the verdict, each as one table.
#include "desktop/relay/relay_compatibility.hpp"

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "platform/tests/run_program.hpp"

namespace quillmox::desktop::relay {
namespace {

// Folds both outcomes into one text so that a row can expect either. The "error: " prefix is also
// what the test below uses to tell the rows that do not map.
std::string mapped(std::string_view relay_url) {
  auto url = relay_http_base_url(relay_url);
  return url ? url->href() : "error: " + url.error().message();
}

TEST(RelayHttpBaseUrl, MapsEveryPathRowSchemeAndPort) {
  // The path rows pin the order of the steps. "/relay//ws" has no trailing slash, loses "/ws" to
  // become "/relay/", and gains a slash: "/relay//". "/ws/ws" loses one "/ws" only, while "/wss"
  // and "/WS" are not matches and stay. Port 443 vanishes under https, where it is the default,
  // but is kept under http. Outer spaces and inner tabs are dropped by URL parsing, and the host
  // is lower-cased while the path keeps its case.
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"ws://relay.example", "http://relay.example/"},
      {"ws://relay.example/", "http://relay.example/"},
      {"ws://relay.example/ws", "http://relay.example/"},
      {"ws://relay.example/ws/", "http://relay.example/"},
      {"ws://relay.example/ws//", "http://relay.example/"},
      {"ws://relay.example/relay/ws", "http://relay.example/relay/"},
      {"ws://relay.example/relay/ws/", "http://relay.example/relay/"},
      {"ws://relay.example/relay", "http://relay.example/relay/"},
      {"ws://relay.example/relay/", "http://relay.example/relay/"},
      {"ws://relay.example/relay///", "http://relay.example/relay/"},
      {"ws://relay.example/relay//ws", "http://relay.example/relay//"},
      {"ws://relay.example/ws/ws", "http://relay.example/ws/"},
      {"ws://relay.example/wss", "http://relay.example/wss/"},
      {"ws://relay.example/WS", "http://relay.example/WS/"},
      {"wss://relay.example:443/ws", "https://relay.example/"},
      {"ws://relay.example:443/ws", "http://relay.example:443/"},
      {"wss://relay.example:8443/ws", "https://relay.example:8443/"},
      {"http://relay.example:80/x", "http://relay.example/x/"},
      {"https://relay.example/ws", "https://relay.example/"},
      {"  ws://relay.example/ws  ", "http://relay.example/"},
      {"ws://relay.ex\tample/w\ts", "http://relay.example/"},
      {"WSS://RELAY.Example/Ws", "https://relay.example/Ws/"},
      {"ws://relay.example/relay/ws?a=1&b#frag", "http://relay.example/relay/?a=1&b"},
      {"ws://user:pw@127.0.0.1:9/ws", "http://user:pw@127.0.0.1:9/"},
      {"ftp://relay.example/ws", "error: unsupported relay URL scheme ftp"},
      {"file:///tmp/ws", "error: file URLs are not supported"},
      {"", "error: relative URL without a base"},
      {"relay.example/ws", "error: relative URL without a base"},
      {"ws://", "error: empty host"},
  };
  for (const auto& [relay_url, health_url] : rows) {
    EXPECT_EQ(mapped(relay_url), health_url) << relay_url;
  }

  // Node's URL, given the same steps, writes the same href for every row that maps.
  std::string inputs = "[";
  // Builds a JSON array by hand, to be passed to the script as a single argument.
  for (const auto& [relay_url, health_url] : rows) {
    // The loop over Node's answers skips by the same condition; the two must stay alike, or
    // answers would be compared with the wrong rows.
    if (health_url.starts_with("error: ")) continue;
    // A size above 1 means that something already follows the opening bracket.
    if (inputs.size() > 1) inputs += ",";
    // Escaping matters here: one row holds raw tabs, which JSON does not allow inside a string.
    base::json::append_escaped(inputs, relay_url);
  }
  inputs += "]";
  // With "-e" there is no script path in process.argv, so index 1 is the first argument after the
  // script. The steps follow the mapping's order: scheme, trailing slashes, one "/ws", the closing
  // slash, then the fragment. Node's own setters and href do the normalising of port, host and
  // white space, which is what makes the comparison independent.
  const std::string script = R"(
    const out = [];
    for (const input of JSON.parse(process.argv[1])) {
      const u = new URL(input);
      u.protocol = { 'ws:': 'http', 'wss:': 'https' }[u.protocol] || u.protocol;
      let p = u.pathname;
      while (p.endsWith('/')) p = p.slice(0, -1);
      if (p.endsWith('/ws')) p = p.slice(0, -3);
      u.pathname = p + '/';
      u.hash = '';
      out.push(u.href);
    }
    console.log(JSON.stringify(out));)";
  // Needs Node at this fixed path; without it the test fails rather than being skipped.
  const auto node = platform::testing::run_program("/usr/bin/node", {"-e", script, inputs});
  // Stops here on failure, showing Node's error text, since there would be no output worth
  // parsing.
  ASSERT_EQ(node.status, 0) << node.err;
  auto expected = base::json::parse(node.out);
  ASSERT_TRUE(expected);
  // Counts the rows that map, not all rows, because Node was given only those.
  std::size_t i = 0;
  for (const auto& [relay_url, health_url] : rows) {
    if (health_url.starts_with("error: ")) continue;
    EXPECT_EQ(mapped(relay_url), expected->items().at(i++).as_string()) << relay_url;
  }
}

// Flattens an answer to "status|version|protocol|min gui|min cli". A dash stands for an empty
// optional, so a missing key and an explicit null look the same, and every refusal is just
// "error".
std::string read(std::string_view body) {
  auto answer = parse_relay_health_response(body);
  if (!answer) return "error";
  std::string out = answer->status + "|" + answer->version + "|" +
                    (answer->protocol_version ? std::to_string(*answer->protocol_version) : "-") +
                    "|" + answer->min_gui_version.value_or("-") + "|" +
                    answer->min_cli_version.value_or("-");
  return out;
}

TEST(RelayHealthResponse, ReadsTheAnswerByTheReadersRules) {
  // The protocol number must be an integer token that fits 16 bits: 65535 reads and 65536 does
  // not, and 1.0 and 1e0 are refused although they equal 1. A repeated unknown key "x" passes
  // where a repeated "version" fails. In the array form a sixth element is refused even when it is
  // null, and anything but white space after the value is an error.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"status":"ok","version":"1.2.0"})", "ok|1.2.0|-|-|-"},
      {R"({"min_cli_version":"0.1.0","version":"2","protocol_version":1,"status":"s",)"
       R"("min_gui_version":"0.1.5"})",
       "s|2|1|0.1.5|0.1.0"},
      {R"({"status":"ok","x":1,"version":"1","x":[true]})", "ok|1|-|-|-"},
      {R"({"status":"ok","version":"1","version":"2"})", "error"},
      {R"({"version":"1"})", "error"},
      {R"({"status":"ok"})", "error"},
      {R"({"status":"ok","version":1})", "error"},
      {R"({"status":"ok","version":"1","protocol_version":null})", "ok|1|-|-|-"},
      {R"({"status":"ok","version":"1","protocol_version":65535})", "ok|1|65535|-|-"},
      {R"({"status":"ok","version":"1","protocol_version":1.0})", "error"},
      {R"({"status":"ok","version":"1","protocol_version":1e0})", "error"},
      {R"({"status":"ok","version":"1","protocol_version":-1})", "error"},
      {R"({"status":"ok","version":"1","protocol_version":65536})", "error"},
      {R"({"status":"ok","version":"1","protocol_version":"1"})", "error"},
      {R"({"status":"ok","version":"1","min_gui_version":null,"min_cli_version":null})",
       "ok|1|-|-|-"},
      {R"({"status":"ok","version":"1","min_gui_version":5})", "error"},
      {R"(["ok"])", "error"},
      {R"(["ok","1"])", "ok|1|-|-|-"},
      {R"(["ok","1",2,"0.1.0","0.2.0"])", "ok|1|2|0.1.0|0.2.0"},
      {R"(["ok","1",2,"0.1.0","0.2.0",null])", "error"},
      {R"({"status":"ok","version":"1"} )", "ok|1|-|-|-"},
      {R"({"status":"ok","version":"1"} x)", "error"},
      {R"({"status":"ok","version":"1"}{})", "error"},
      {"<html><body>relay</body></html>", "error"},
      {"", "error"},
      {R"("ok")", "error"},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(read(body), expected) << body;
}

TEST(RelayHealthResponse, NamesItsRecordInTheReadersTexts) {
  auto wrong = parse_relay_health_response(R"("ok")");
  ASSERT_FALSE(wrong);
  // Looks for a part of the text only, so the wording around the record's name may change freely.
  EXPECT_NE(wrong.error().full_text().find("struct RelayHealthResponse"), std::string::npos)
      << wrong.error().full_text();
  // The message gives the full count of 5, although two elements would be enough to read.
  auto short_array = parse_relay_health_response(R"(["ok"])");
  ASSERT_FALSE(short_array);
  EXPECT_NE(short_array.error().full_text().find("struct RelayHealthResponse with 5 elements"),
            std::string::npos)
      << short_array.error().full_text();
}

// One row: what the relay sends and the exact text expected back.
struct Verdict {
  std::optional<std::string> protocol;  // the JSON value of protocol_version; none: absent
  std::optional<std::string> min_gui;
  std::optional<std::string> min_cli;
  std::string json;  // the verdict's JSON form
};

// The verdict's JSON form with server_version "9.9.9"; a null pointer is null.
std::string verdict(std::string_view status, const char* action, const char* min_gui,
                    const char* min_cli, std::string_view reason) {
  // Quotes without escaping, so the rows may hold only texts that JSON writes unchanged.
  const auto value = [](const char* v) {
    return v == nullptr ? std::string("null") : "\"" + std::string(v) + "\"";
  };
  // The rows compare whole texts, so this fixes the order of the keys as well as their values.
  return R"({"status":")" + std::string(status) + R"(","action":)" + value(action) +
         R"(,"server_version":"9.9.9","min_gui_version":)" + value(min_gui) +
         R"(,"min_cli_version":)" + value(min_cli) + R"(,"reason":")" + std::string(reason) +
         R"("})";
}

TEST(RelayCompatibility, GivesTheFirstRuleThatApplies) {
  const char* none = nullptr;
  // Evaluated for desktop 0.1.8 and core 0.1.4. Rows that break two rules show the order: protocol
  // 2 with a GUI minimum of 9.0.0 reports the protocol, and 0.2.0 for both minimums reports the
  // GUI. A pre-release ranks below its release, so 0.1.8-rc.1 is met while 0.1.9-beta is not. The
  // minimums "1.0", "" and "v0.1.9" do not parse as versions and so block nothing. Minimums equal
  // to our own versions pass.
  const Verdict cases[] = {
      {std::nullopt, std::nullopt, std::nullopt,
       verdict("compatible", none, none, none, "compatible")},
      {"null", std::nullopt, std::nullopt, verdict("compatible", none, none, none, "compatible")},
      {"1", "0.1.8", "0.1.4", verdict("compatible", none, "0.1.8", "0.1.4", "compatible")},
      {"0", std::nullopt, std::nullopt,
       verdict("incompatible", "upgrade_server", none, none, "unsupported relay protocol 0")},
      {"2", std::nullopt, std::nullopt,
       verdict("incompatible", "upgrade_gui", none, none, "unsupported relay protocol 2")},
      {"65535", std::nullopt, std::nullopt,
       verdict("incompatible", "upgrade_gui", none, none, "unsupported relay protocol 65535")},
      {"2", "9.0.0", std::nullopt,
       verdict("incompatible", "upgrade_gui", "9.0.0", none, "unsupported relay protocol 2")},
      {std::nullopt, "0.1.9", std::nullopt,
       verdict("incompatible", "upgrade_gui", "0.1.9", none, "GUI 0.1.8 is below required 0.1.9")},
      {std::nullopt, "0.1.8-rc.1", std::nullopt,
       verdict("compatible", none, "0.1.8-rc.1", none, "compatible")},
      {std::nullopt, "0.1.9-beta", std::nullopt,
       verdict("incompatible", "upgrade_gui", "0.1.9-beta", none,
               "GUI 0.1.8 is below required 0.1.9-beta")},
      {std::nullopt, "1.0", std::nullopt, verdict("compatible", none, "1.0", none, "compatible")},
      {std::nullopt, "", std::nullopt, verdict("compatible", none, "", none, "compatible")},
      {std::nullopt, "v0.1.9", std::nullopt,
       verdict("compatible", none, "v0.1.9", none, "compatible")},
      {std::nullopt, std::nullopt, "0.1.5",
       verdict("incompatible", "upgrade_gui", none, "0.1.5",
               "embedded CLI 0.1.4 is below required 0.1.5")},
      {std::nullopt, "0.2.0", "0.2.0",
       verdict("incompatible", "upgrade_gui", "0.2.0", "0.2.0",
               "GUI 0.1.8 is below required 0.2.0")},
  };
  for (const Verdict& c : cases) {
    // Filled in member order; the version must be the same "9.9.9" that verdict() writes as
    // server_version.
    RelayHealthResponse answer{"ok", "9.9.9", std::nullopt, c.min_gui, c.min_cli};
    // Absent and "null" both leave the optional empty, as the reader does for both. The check also
    // keeps "null" away from std::stoul, which would throw on it.
    if (c.protocol && *c.protocol != "null") {
      // The cast loses nothing as long as the rows stay within 65535.
      answer.protocol_version = static_cast<std::uint16_t>(std::stoul(*c.protocol));
    }
    EXPECT_EQ(relay_compatibility_json(evaluate_relay_compatibility(answer, "0.1.8", "0.1.4")),
              c.json)
        << c.protocol.value_or("-") << " " << c.min_gui.value_or("-");
  }
}

// SemVer precedence ignores build metadata, but the comparison used here gives it a rank, so a
// minimum that carries it is stricter than the bare version.
TEST(RelayCompatibility, OrdersBuildMetadataLast) {
  // 0.1.8+build ranks above 0.1.8, so a desktop at 0.1.8 is below a minimum of 0.1.8+build.
  RelayHealthResponse answer{"ok", "1", std::nullopt, "0.1.8+build", std::nullopt};
  EXPECT_EQ(evaluate_relay_compatibility(answer, "0.1.8", "0.1.4").reason,
            "GUI 0.1.8 is below required 0.1.8+build");
  // The same version on both sides, build part included, is not below.
  EXPECT_EQ(evaluate_relay_compatibility(answer, "0.1.8+build", "0.1.4").reason, "compatible");
}

TEST(RelayCompatibility, TheUnverifiedFormHasOnlyItsReason) {
  EXPECT_EQ(relay_compatibility_json(unverified_relay_compatibility("relative URL without a base")),
            R"({"status":"unverified","action":null,"server_version":null,"min_gui_version":null,)"
            R"("min_cli_version":null,"reason":"relative URL without a base"})");
  // The byte 0xff can never occur in UTF-8, so the first attempt at writing fails and the fallback
  // with replacements runs. The expected text holds ef bf bd, the UTF-8 form of U+FFFD, in its
  // place; the rest of the reason is unchanged.
  EXPECT_EQ(relay_compatibility_json(unverified_relay_compatibility("bad \xff byte")),
            R"({"status":"unverified","action":null,"server_version":null,"min_gui_version":null,)"
            "\"min_cli_version\":null,\"reason\":\"bad \xef\xbf\xbd byte\"}");
}

}  // namespace
}  // namespace quillmox::desktop::relay
