/*
 * Checks the relay-state and workspace-terminal line codecs from both sides: exact bytes written,
 * tables of lines with the value or error text they must give, and random messages that must
 * survive encoding and parsing. Helpers flatten a parse result, good or bad, into one string, so a
 * table row is just an input and its expected text. Since bytes and texts are compared whole, a
 * change of key order, spacing, escaping or error wording fails here even when the parsed values
 * stay equal. Terminal lines are also compared with Python's compact JSON.
 */
#include <gtest/gtest.h>

#include <random>

#include "base/tests/python_reference.hpp"
#include "gui_bridge/relay_state_line.hpp"
#include "gui_bridge/workspace_terminal_line.hpp"

namespace quillmox::gui_bridge {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Gives token|revision|state|code|retryable|message, or the error text when parsing fails. An
// absent optional shows as "-", so it can be told from an empty string, which leaves nothing
// between the bars.
std::string relay_outcome(std::string_view line) {
  auto r = parse_gui_relay_state_envelope(line);
  if (!r) return r.error().message();
  const auto& s = r->snapshot;
  std::string out = r->token + "|" + std::to_string(s.revision) + "|" +
                    std::string(gui_relay_state_name(s.state));
  out += "|" + s.code.value_or("-") + "|" + (s.retryable ? (*s.retryable ? "T" : "F") : "-") + "|" +
         s.message.value_or("-");
  return out;
}

TEST(RelayStateLine, EncodesTheExactBytes) {
  // The three absent optionals must leave no key behind, not even a null.
  EXPECT_EQ(*encode_gui_relay_state_envelope("tk", {1, GuiRelayState::kWait, {}, {}, {}}),
            "{\"token\":\"tk\",\"snapshot\":{\"revision\":1,\"state\":\"wait\"}}\n");
  // False and the empty string are present values and must be written; only absence drops a key.
  EXPECT_EQ(
      *encode_gui_relay_state_envelope("t", {12, GuiRelayState::kError, "unknown", false, ""}),
      "{\"token\":\"t\",\"snapshot\":{\"revision\":12,\"state\":\"error\",\"code\":\"unknown\","
      "\"retryable\":false,\"message\":\"\"}}\n");
  EXPECT_EQ(
      *encode_gui_relay_state_envelope("t", {18446744073709551615ull, GuiRelayState::kError, "c",
                                             true, std::string("q\"b\\n\n\x01\xC3\xA9", 9)}),
      "{\"token\":\"t\",\"snapshot\":{\"revision\":18446744073709551615,\"state\":\"error\","
      "\"code\":\"c\",\"retryable\":true,\"message\":\"q\\\"b\\\\n\\n\\u0001\xC3\xA9\"}}\n");
}

TEST(RelayStateLine, DecoderTable) {
  // Accepted rows show what the parser tolerates: trailing white space, even a form feed or
  // U+3000, which JSON itself does not allow; any key order; unknown keys; null for an absent
  // optional; a state written as {"paired":null}; and arrays in field order. Error columns follow
  // the fault: a bad value is reported where it starts (the revision at column 37), a missing
  // field or short array at the closing bracket (28 for the four-element snapshot), and a
  // duplicate key at the end of its second name. One above the largest u64 is read as floating
  // point, hence its odd message.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"token":"t","snapshot":{"revision":1,"state":"wait"}})", "t|1|wait|-|-|-"},
      {"{\"token\":\"t\",\"snapshot\":{\"revision\":1,\"state\":\"wait\"}}\r\n \f",
       "t|1|wait|-|-|-"},
      {"{\"token\":\"t\",\"snapshot\":{\"revision\":1,\"state\":\"wait\"}}\xE3\x80\x80",
       "t|1|wait|-|-|-"},
      {R"({"snapshot":{"message":"m","state":{"paired":null},"revision":7,"x":{"y":[1]}},"token":"t"})",
       "t|7|paired|-|-|m"},
      {R"({"token":"t","snapshot":{"revision":2,"state":"error","code":null,"retryable":null,"message":null}})",
       "t|2|error|-|-|-"},
      {R"(["t",[3,"syncing","c",true,"m"]])", "t|3|syncing|c|T|m"},
      {R"(["t",[3,"syncing",null,null]])",
       "invalid length 4, expected struct GuiRelayStateSnapshot with 5 elements at line 1 column "
       "28"},
      {R"(["t"])",
       "invalid length 1, expected struct GuiRelayStateEnvelope with 2 elements at line 1 column "
       "5"},
      {R"(["t",[3,"wait",null,null,null],1])", "trailing characters at line 1 column 32"},
      {R"({"token":"t","snapshot":{"revision":18446744073709551615,"state":"wait"}})",
       "t|18446744073709551615|wait|-|-|-"},
      {R"({"token":"t","snapshot":{"revision":18446744073709551616,"state":"wait"}})",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 37"},
      {R"({"token":"t","snapshot":{"revision":-1,"state":"wait"}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 37"},
      {R"({"token":"t","snapshot":{"revision":1.0,"state":"wait"}})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 37"},
      {R"({"token":"t","snapshot":{"revision":1e3,"state":"wait"}})",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 37"},
      {R"({"token":"t","snapshot":{"revision":1,"state":"Paired"}})",
       "unknown variant `Paired`, expected one of `wait`, `syncing`, `paired`, `error` at line 1 "
       "column 47"},
      {R"({"token":"t","snapshot":{"state":"wait"}})",
       "missing field `revision` at line 1 column 40"},
      {R"({"token":"t","snapshot":{"revision":1,"state":"wait","state":"wait"}})",
       "duplicate field `state` at line 1 column 60"},
      {R"({"x":1})", "missing field `token` at line 1 column 7"},
      {R"({"token":null,"snapshot":{"revision":1,"state":"wait"}})",
       "invalid type: null, expected a string at line 1 column 10"},
      {R"({"token":"t","snapshot":{"revision":1,"state":"wait"}} {})",
       "trailing characters at line 1 column 56"},
  };
  // Streaming the line names the failing row, as the rows have no labels.
  for (const auto& [line, expected] : cases) EXPECT_EQ(relay_outcome(line), expected) << line;
}

TEST(RelayStateLine, RoundTrips) {
  // A fixed seed gives the same number sequence on each run, so a failure can be repeated.
  std::mt19937 rng(1104);
  for (int i = 0; i < 300; ++i) {
    // The product of two 32-bit draws fits in 64 bits and gives revisions well beyond 32 bits.
    // States and optional fields are drawn independently, so pairs the reporter never sends, such
    // as wait with a code, are tried too.
    GuiRelayStateSnapshot s{
        rng() * std::uint64_t{rng()}, static_cast<GuiRelayState>(rng() % 4), {}, {}, {}};
    // Zero to four copies of one character, three of the four choices needing an escape. Zero
    // copies give a present but empty code, which must not come back as absent.
    if (rng() % 2) s.code = std::string(rng() % 5, "a\n\"\x01"[rng() % 4]);
    if (rng() % 2) s.retryable = rng() % 2 == 0;
    if (rng() % 2) s.message = "m\xC3\xA9" + std::to_string(rng());
    auto line = encode_gui_relay_state_envelope("tok", s);
    ASSERT_TRUE(line);
    auto back = parse_gui_relay_state_envelope(*line);
    ASSERT_TRUE(back) << *line;
    EXPECT_EQ(*back, (GuiRelayStateEnvelope{"tok", s}));
  }
}

// Cuts the message value out of an encoded line, so expectations can leave out the token wrapper.
std::string message_part(const std::string& line) {
  const auto at = line.find("\"message\":");
  // The searched key is 10 characters long, and the 2 dropped at the end are the envelope's
  // closing brace and the line feed.
  return line.substr(at + 10, line.size() - at - 10 - 2);
}

TEST(WorkspaceTerminalLine, EncodesTheExactBytes) {
  using M = GuiWorkspaceTerminalMessage;
  // Dereferences the result without a check, so these cases rely on encoding to succeed.
  auto enc = [](const M& m) { return *encode_gui_workspace_terminal_envelope("tk", m); };
  EXPECT_EQ(message_part(enc(M(GuiWorkspaceTerminalCommand(TerminalAttach{})))),
            R"({"direction":"command","payload":{"kind":"attach"}})");
  EXPECT_EQ(message_part(enc(M(GuiWorkspaceTerminalCommand(TerminalResize{120, 40})))),
            R"({"direction":"command","payload":{"kind":"resize","cols":120,"rows":40}})");
  EXPECT_EQ(message_part(enc(M(GuiWorkspaceTerminalEvent(TerminalHeartbeat{})))),
            R"({"direction":"event","payload":{"kind":"heartbeat"}})");
  // Unlike the optional fields of the relay-state line, an exit without a code writes "code":null.
  // The whole line is compared here, so the token wrapper and the final line feed are covered as
  // well.
  EXPECT_EQ(enc(M(GuiWorkspaceTerminalEvent(TerminalExit{"s1", std::nullopt}))),
            "{\"token\":\"tk\",\"message\":{\"direction\":\"event\",\"payload\":{\"kind\":\"exit\","
            "\"shell_id\":\"s1\",\"code\":null}}}\n");
  EXPECT_EQ(message_part(enc(M(GuiWorkspaceTerminalEvent(TerminalExit{"s", -1})))),
            R"({"direction":"event","payload":{"kind":"exit","shell_id":"s","code":-1}})");
  // Covers the three base64 endings and the empty input: three bytes need no padding, one byte
  // needs "==", two need "=", and none gives an empty string rather than a missing key.
  for (const auto& [input, text] : std::vector<std::pair<std::string, std::string>>{
           {"abc", "YWJj"}, {"a", "YQ=="}, {"ab", "YWI="}, {"", ""}}) {
    EXPECT_EQ(message_part(enc(M(GuiWorkspaceTerminalCommand(TerminalInput{bytes_of(input)})))),
              R"({"direction":"command","payload":{"kind":"input","bytes":")" + text + "\"}}");
  }
  // The same escaping rules as for relay-state messages, here for a shell id; the length 9 again
  // counts bytes.
  EXPECT_EQ(message_part(enc(M(GuiWorkspaceTerminalEvent(
                TerminalStarted{std::string("q\"b\\n\n\x01\xC3\xA4", 9)})))),
            "{\"direction\":\"event\",\"payload\":{\"kind\":\"started\",\"shell_id\":"
            "\"q\\\"b\\\\n\\n\\u0001\xC3\xA4\"}}");
}

// Pins the fixed cost of a line, so any added space, key or escape shows up as a wrong length.
TEST(WorkspaceTerminalLine, LineLengths) {
  using M = GuiWorkspaceTerminalMessage;
  for (std::size_t t : {0u, 1u, 64u}) {
    const std::string token(t, 'k');
    // 75 is the attach line with an empty token: 63 characters up to the kind's value, 8 for
    // "attach" with its quotes, 3 closing braces and the line feed.
    EXPECT_EQ(encode_gui_workspace_terminal_envelope(
                  token, M(GuiWorkspaceTerminalCommand(TerminalAttach{})))
                  ->size(),
              75 + t);
    // Sizes 0 to 3 step through the padding cases; 100 adds a longer run that ends in a partial
    // group.
    for (std::size_t n : {0u, 1u, 2u, 3u, 100u}) {
      const std::vector<std::uint8_t> data(n, 0xAB);
      // Base64 writes 4 characters for each started group of 3 bytes: 1 byte gives 4, and 100
      // bytes give 4 * 34 = 136.
      const std::size_t b64 = 4 * ((n + 2) / 3);
      // 85 covers everything but token and data, so a 64-character token with 100 bytes makes 85 +
      // 64 + 136 = 285.
      EXPECT_EQ(encode_gui_workspace_terminal_envelope(
                    token, M(GuiWorkspaceTerminalCommand(TerminalInput{data})))
                    ->size(),
                85 + t + b64);
      for (std::size_t s : {0u, 5u}) {
        // Output costs 13 more than input: "event" is 2 shorter than "command", "output" is 1
        // longer than "input", and the shell_id key with its quotes and comma adds 14. The id of
        // plain x characters needs no escapes, so it adds just its own length.
        EXPECT_EQ(
            encode_gui_workspace_terminal_envelope(
                token, M(GuiWorkspaceTerminalEvent(TerminalOutput{std::string(s, 'x'), data})))
                ->size(),
            98 + t + s + b64);
      }
    }
  }
}

// Flattens a parsed envelope to token|direction:kind, with any fields after further colons. Bytes
// are appended as raw characters, so table rows should use printable data. A kind without a branch
// here would print nothing after its direction.
std::string describe(const GuiWorkspaceTerminalEnvelope& e) {
  std::string out = e.token + "|";
  if (const auto* c = std::get_if<GuiWorkspaceTerminalCommand>(&e.message)) {
    out += "command:";
    if (std::holds_alternative<TerminalAttach>(*c)) out += "attach";
    if (std::holds_alternative<TerminalDetach>(*c)) out += "detach";
    if (std::holds_alternative<TerminalClose>(*c)) out += "close";
    if (const auto* i = std::get_if<TerminalInput>(c))
      out += "input:" + std::string(i->bytes.begin(), i->bytes.end());
    if (const auto* r = std::get_if<TerminalResize>(c)) {
      out += "resize:" + std::to_string(r->cols) + "x" + std::to_string(r->rows);
    }
  } else {
    const auto& ev = std::get<GuiWorkspaceTerminalEvent>(e.message);
    out += "event:";
    if (std::holds_alternative<TerminalReady>(ev)) out += "ready";
    if (std::holds_alternative<TerminalHeartbeat>(ev)) out += "heartbeat";
    if (const auto* s = std::get_if<TerminalStarted>(&ev)) out += "started:" + s->shell_id;
    if (const auto* o = std::get_if<TerminalOutput>(&ev)) {
      out += "output:" + o->shell_id + ":" + std::string(o->bytes.begin(), o->bytes.end());
    }
    if (const auto* x = std::get_if<TerminalExit>(&ev)) {
      // "none" keeps a missing exit code apart from a code of 0.
      out += "exit:" + x->shell_id + ":" + (x->code ? std::to_string(*x->code) : "none");
    }
  }
  return out;
}

std::string terminal_outcome(std::string_view line) {
  auto r = parse_gui_workspace_terminal_envelope(line);
  return r ? describe(*r) : r.error().message();
}

TEST(WorkspaceTerminalLine, DecoderTable) {
  // The text before a command payload is 56 characters long, so the payload starts at column 57 in
  // the expected errors.
  const auto cmd = [](std::string payload) {
    return R"({"token":"t","message":{"direction":"command","payload":)" + payload + "}}";
  };
  // "event" is two letters shorter than "command", so here the payload starts at column 55.
  const auto ev = [](std::string payload) {
    return R"({"token":"t","message":{"direction":"event","payload":)" + payload + "}}";
  };
  // Tags may come after the fields they govern, and both enums also accept arrays. An object may
  // leave out the exit code, but an array must hold every element: ["exit","s"] fails with length
  // 1, since the tag is not counted. Sizes must fit 16 bits and exit codes a signed 32-bit range.
  // Base64 is strict: padding is required, and the URL-safe alphabet and spaces are refused.
  // "Zh==" fails because h leaves nonzero bits after the first byte, while "Zg==" leaves zeros and
  // gives "f".
  const std::pair<std::string, std::string> cases[] = {
      {cmd(R"({"kind":"attach","extra":[1,{}]})"), "t|command:attach"},
      {cmd(R"({"bytes":"YWJj","kind":"input"})"), "t|command:input:abc"},
      {R"({"message":{"payload":{"kind":"resize","rows":24,"cols":80},"x":1,"direction":"command"},"token":"t"})",
       "t|command:resize:80x24"},
      {R"(["t",["command",["resize",80,24]]])", "t|command:resize:80x24"},
      {R"({"token":"t","message":{"direction":{"event":null},"payload":{"kind":"ready"}}})",
       "t|event:ready"},
      {R"({"token":"t","message":{"direction":{"event":null,"x":null},"payload":{"kind":"ready"}}})",
       "expected value at line 1 column 53"},
      {ev(R"({"kind":"exit","shell_id":"s"})"), "t|event:exit:s:none"},
      {ev(R"({"kind":"exit","shell_id":"s","code":null})"), "t|event:exit:s:none"},
      {ev(R"({"kind":"exit","shell_id":"s","code":-2147483648})"), "t|event:exit:s:-2147483648"},
      {ev(R"({"kind":"exit","shell_id":"s","code":2147483648})"),
       "invalid value: integer `2147483648`, expected i32 at line 1 column 92"},
      {ev(R"(["exit","s"])"),
       "invalid length 1, expected struct variant GuiWorkspaceTerminalEvent::Exit with 2 elements "
       "at line 1 column 66"},
      {ev(R"(["ready",1])"),
       "invalid length 1, expected 0 elements in sequence at line 1 column 65"},
      {ev(R"(["output","s","YQ==",1])"),
       "invalid length 3, expected 2 elements in sequence at line 1 column 77"},
      {ev(R"({"kind":"output","bytes":"YQ=="})"), "missing field `shell_id` at line 1 column 86"},
      {ev(R"({"kind":"output"})"), "missing field `shell_id` at line 1 column 71"},
      {cmd(R"({"kind":"Attach"})"),
       "unknown variant `Attach`, expected one of `attach`, `detach`, `input`, `resize`, `close` "
       "at line 1 column 65"},
      {cmd(R"({"kind":"ready"})"),
       "unknown variant `ready`, expected one of `attach`, `detach`, `input`, `resize`, `close` at "
       "line 1 column 65"},
      {cmd(R"({"cols":1})"), "missing field `kind` at line 1 column 66"},
      {cmd(R"([])"), "missing field `kind` at line 1 column 58"},
      {cmd(R"({"kind":"attach","kind":"attach"})"), "duplicate field `kind` at line 1 column 79"},
      {cmd(R"({"kind":"resize","cols":65535,"rows":1})"), "t|command:resize:65535x1"},
      {cmd(R"({"kind":"resize","cols":65536,"rows":1})"),
       "invalid value: integer `65536`, expected u16 at line 1 column 81"},
      {cmd(R"({"kind":"resize","cols":-1,"rows":1})"),
       "invalid value: integer `-1`, expected u16 at line 1 column 81"},
      {cmd(R"({"kind":"resize","cols":80.0,"rows":1})"),
       "invalid type: floating point `80.0`, expected u16 at line 1 column 81"},
      {cmd(R"({"kind":"input","bytes":"YQ"})"), "invalid input length 2 at line 1 column 81"},
      {cmd(R"({"kind":"input","bytes":"Zh=="})"),
       "invalid last symbol `h` at offset 1 at line 1 column 81"},
      {cmd(R"({"kind":"input","bytes":"Zg=="})"), "t|command:input:f"},
      {cmd(R"({"kind":"input","bytes":"Zm 9"})"),
       "invalid symbol byte 32 at offset 2 at line 1 column 81"},
      {cmd(R"({"kind":"input","bytes":"-_8="})"),
       "invalid symbol `-` at offset 0 at line 1 column 81"},
      {R"({"token":"t","message":{"direction":"sideways","payload":{}}})",
       "unknown variant `sideways`, expected `command` or `event` at line 1 column 37"},
      {R"({"token":"t","message":{"payload":{"kind":"attach"}}})",
       "missing field `direction` at line 1 column 52"},
      {R"({"token":"t","message":{"direction":"command"}})",
       "missing field `payload` at line 1 column 46"},
      {R"({"token":"t","message":{"direction":"command","payload":{"kind":"close"},"payload":{}}})",
       "duplicate field `payload` at line 1 column 82"},
      {R"(["t",["command"]])",
       "invalid length 1, expected adjacently tagged enum GuiWorkspaceTerminalMessage at line 1 "
       "column 16"},
      {R"(["t",["command",["close"],1]])", "trailing characters at line 1 column 27"},
      {R"(["t",["command",["close"]],1])", "trailing characters at line 1 column 28"},
      {R"("t")",
       "invalid type: string \"t\", expected struct GuiWorkspaceTerminalEnvelope at line 1 column "
       "1"},
      {R"({"token":"t","message":5})",
       "invalid type: integer `5`, expected adjacently tagged enum GuiWorkspaceTerminalMessage at "
       "line 1 column 24"},
      {cmd("5"),
       "invalid type: integer `5`, expected internally tagged enum GuiWorkspaceTerminalCommand at "
       "line 1 column 57"},
      {cmd(R"({"kind":"close"})") + "\r\n", "t|command:close"},
      {cmd(R"({"kind":"close"})") + " \f  ", "t|command:close"},
      {cmd(R"({"kind":"close"})") + "{}", "trailing characters at line 1 column 75"},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(terminal_outcome(line), expected) << line;
}

// Draws one of ten kinds, five commands and five events. A new kind needs a case here and a larger
// modulus, or the random tests never reach it.
GuiWorkspaceTerminalMessage random_message(std::mt19937& rng) {
  // Lengths 0 to 19 include empty data and the three base64 padding cases.
  std::vector<std::uint8_t> data(rng() % 20);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  // The fixed part packs a quote, a backslash, a line feed, a control byte and a two-byte
  // character, so an id always exercises escaping.
  const std::string id = "s\"\\\n\x01\xC3\xA4" + std::to_string(rng() % 100);
  switch (rng() % 10) {
    case 0: return GuiWorkspaceTerminalCommand(TerminalAttach{});
    case 1: return GuiWorkspaceTerminalCommand(TerminalDetach{});
    case 2: return GuiWorkspaceTerminalCommand(TerminalInput{data});
    case 3:
      // The casts keep the low 16 bits, so columns and rows can be anything from 0 to 65535.
      return GuiWorkspaceTerminalCommand(
          TerminalResize{static_cast<std::uint16_t>(rng()), static_cast<std::uint16_t>(rng())});
    case 4: return GuiWorkspaceTerminalCommand(TerminalClose{});
    case 5: return GuiWorkspaceTerminalEvent(TerminalReady{});
    case 6: return GuiWorkspaceTerminalEvent(TerminalStarted{id});
    case 7: return GuiWorkspaceTerminalEvent(TerminalOutput{id, data});
    case 8: {
      std::optional<std::int32_t> code;
      // The cast turns draws of 2^31 and above into negative codes, so both signs are tried.
      if (rng() % 2) code = static_cast<std::int32_t>(rng());
      return GuiWorkspaceTerminalEvent(TerminalExit{id, code});
    }
    default: return GuiWorkspaceTerminalEvent(TerminalHeartbeat{});
  }
}

// The round trip alone would miss an encoder and parser that share the same mistake; Python gives
// an independent reading of the bytes.
TEST(WorkspaceTerminalLine, RoundTripsAndMatchesPythonCompactJson) {
  std::mt19937 rng(1106);
  std::string lines;
  for (int i = 0; i < 400; ++i) {
    const auto message = random_message(rng);
    auto line = encode_gui_workspace_terminal_envelope("tok", message);
    ASSERT_TRUE(line);
    auto back = parse_gui_workspace_terminal_envelope(*line);
    ASSERT_TRUE(back) << *line;
    EXPECT_EQ(*back, (GuiWorkspaceTerminalEnvelope{"tok", message}));
    // Lines are gathered so that Python is started once for the batch, not 400 times.
    lines += *line;
  }
  // Python parses and rewrites each line without spaces, with non-ASCII text left raw and keys in
  // their original order. Splitting at "\n" leaves an empty piece after the last line feed, which
  // [:-1] drops. An unescaped line feed inside a string would split a line in two and make the
  // JSON parse fail.
  const std::string script = R"(import json, sys
for line in open(sys.argv[1], encoding="utf-8", newline="\n").read().split("\n")[:-1]:
    sys.stdout.write(json.dumps(json.loads(line), separators=(",", ":"), ensure_ascii=False) + "\n")
)";
  // Equal text means the encoder's spacing and escapes match Python's compact form byte for byte.
  EXPECT_EQ(testing_support::run_python(script, lines), lines);
}

}  // namespace
}  // namespace quillmox::gui_bridge
