// Cross-check with an independent implementation (python3-msgpack under the Debian python3):
// it decodes what our writer produced into the expected tree and packs it back to the same bytes
// (so every form we write is the format's shortest), and it writes the widest forms, which our
// reader must accept.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "protocol/enums.hpp"
#include "protocol/terminal_values.hpp"
#include "protocol/workspace/request.hpp"
#include "wire_builder.hpp"

namespace quillmox::protocol {
namespace {

using testing::Bytes;
using testing::from_hex;
using testing::to_hex;

// An absolute path keeps the shell from resolving python3 through PATH, where an interpreter
// without the msgpack module could come first.
constexpr const char* kPython = "/usr/bin/python3";

// Returns what the command wrote to stdout. If the pipe can't be opened the result is empty, and
// the callers notice that through their line counts.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  // pclose waits for the child and returns its status, so a script that died halfway is reported
  // with its command. EXPECT is used because ASSERT can't return from a non-void function.
  EXPECT_EQ(pclose(pipe), 0) << command;
  return out;
}

// getline drops the newline and adds no empty element for a final one: "a\nb\n" gives two lines
// and empty text gives none, so the size can be compared with the number of cases.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The comparison with the script's output is textual, so both sides need the same hex form without
// spaces.
std::string compact_hex(const Bytes& b) {
  std::string h = to_hex(b);
  std::erase(h, ' ');
  return h;
}

// The result is unwrapped without a check, so fn must write something the writer can encode.
template <class Fn>
Bytes encode(Fn&& fn) {
  return msgpack::encode_with(fn).value();
}

// The bytes serve twice: as the input of the reference and as the output expected from its
// re-pack.
struct Case {
  Bytes bytes;
  std::string tree;  // expected JSON tree from the reference, or empty to check only the re-pack
};

// The reference decodes each case into its expected tree (when given) and packs it back to the
// same bytes, so every form written is the format's shortest.
void expect_reference_trees(const std::vector<Case>& cases) {
  // mkstemp overwrites the six X characters in place, so this must be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/quillmox_msgpack_refXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    // The inner scope closes and flushes the stream before the script opens the file; otherwise it
    // could read a truncated list.
    std::ofstream out(path);
    for (const Case& c : cases) out << compact_hex(c.bytes) << "\n";
  }
  // The script path is relative, so the test has to run from the directory that contains tests/.
  const auto got = lines(run(std::string(kPython) + " tests/msgpack_reference.py decode " + path));
  // Removed before the assertions, because a failing ASSERT returns early and would leave the file
  // behind.
  std::remove(path);
  // Guards the indexing below. ASSERT leaves this helper, not the test that called it.
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each output line is the tree, a tab and the re-packed hex. JSON escapes tabs inside strings,
    // so the first raw tab is the separator.
    const std::size_t tab = got[i].find('\t');
    ASSERT_NE(tab, std::string::npos);
    EXPECT_EQ(got[i].substr(tab + 1), compact_hex(cases[i].bytes))
        << "case " << i << " is not in the shortest form";
    if (!cases[i].tree.empty()) {
      EXPECT_EQ(got[i].substr(0, tab), cases[i].tree) << "case " << i;
    }
  }
}

// In the trees a map is a list of key and value pairs, which makes field order part of the check,
// and binary data is hex under "bin". Empty bytes are expected as an empty array, while byte_array
// yields plain integers.
TEST(MsgpackReference, ReferenceDecodesOurBytesIntoTheExpectedTree) {
  std::vector<Case> cases = {
      {encode([](Writer& w) { write_terminal_color(w, TerminalColor::rgb(255, 0, 16)); }),
       R"({"map": [["rgb", {"map": [["r", 255], ["g", 0], ["b", 16]]}]]})"},
      {encode([](Writer& w) { write_terminal_color(w, TerminalColor::indexed(300)); }),
       R"({"map": [["indexed", 300]]})"},
      {encode([](Writer& w) {
         write_terminal_cell(w, {"\xe4\xb8\xad", 2});
       }),
       R"({"map": [["text", "中"], ["width", 2]]})"},
      {encode([](Writer& w) { w.bytes({}); }), "[]"},
      {encode([](Writer& w) { w.bytes(Bytes{0x41}); }), R"({"bin": "41"})"},
      {encode([](Writer& w) { w.byte_array(Bytes(12, 0x80)); }),
       "[128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128]"},
  };
  // Values on both sides of each size step: 127 fits in one byte, 128 takes two, 256 three, 65536
  // five and 4294967296 nine.
  for (std::uint64_t v : {0ull, 127ull, 128ull, 255ull, 256ull, 65535ull, 65536ull, 4294967295ull,
                          4294967296ull, 18446744073709551615ull}) {
    cases.push_back({encode([&](Writer& w) { w.uint(v); }), std::to_string(v)});
  }
  // -32 is the last one-byte negative; -33, -129 and -32769 are the first to need 8, 16 and 32
  // bits.
  for (std::int64_t v : {-1ll, -32ll, -33ll, -128ll, -129ll, -32768ll, -32769ll, -2147483648ll}) {
    cases.push_back({encode([&](Writer& w) { w.sint(v); }), std::to_string(v)});
  }
  // Strings change header at 32, 256 and 65536, binary at 256 and 65536, arrays here at 65536. The
  // trees would be huge, so the re-pack alone is checked.
  for (std::size_t n : {31u, 32u, 255u, 256u, 65535u, 65536u}) {
    cases.push_back({encode([&](Writer& w) { w.str(std::string(n, 'q')); }), ""});
    cases.push_back({encode([&](Writer& w) { w.bytes(Bytes(n, 7)); }), ""});
    cases.push_back({encode([&](Writer& w) {
                       w.array_header(n);
                       // Mixes one-byte elements (0 to 127) with two-byte ones (128 to 199).
                       for (std::size_t i = 0; i < n; ++i) w.uint(i % 200);
                     }),
                     ""});
  }
  std::vector<TerminalRow> rows;
  // Forty rows exceed the 15 elements a one-byte array header can count. The products also change
  // width on the way: i * 7 is 126 at row 18, 133 at row 19 and 259 at row 37.
  for (std::uint64_t i = 0; i < 40; ++i) {
    rows.push_back(
        {i * 1000003,
         i % 3 == 0,
         {{static_cast<std::uint32_t>(i * 7), {{"x", 1}, {"\xf0\x9f\x98\x80", 2}, {"", 0}}}}});
  }
  cases.push_back({encode([&](Writer& w) { write_terminal_row_list(w, rows); }), ""});
  // Covers an unset colour next to set ones, and a list of 20 that is too long for the one-byte
  // array header.
  cases.push_back({encode([](Writer& w) {
                     write_palette_state(
                         w, {{},
                             TerminalColor::indexed(1),
                             TerminalColor::rgb(1, 2, 3),
                             std::vector<TerminalColor>(20, TerminalColor::indexed(9))});
                   }),
                   ""});
  cases.push_back(
      {encode([](Writer& w) {
         // write_capabilities_field emits a key and its value, so the enclosing map of one entry
         // must be opened first.
         w.map_header(1);
         const Capability caps[] = {Capability::kCompression, Capability::kTerminalStreams};
         write_capabilities_field(w, caps);
       }),
       R"({"map": [["capabilities", ["compression", "terminal_streams"]]]})"});

  expect_reference_trees(cases);
}

TEST(MsgpackReference, OurReaderAcceptsTheWidestForms) {
  const auto got = lines(run(std::string(kPython) + " tests/msgpack_reference.py wide"));
  // The inputs are picked by position below, up to index 6, so this must stop the test on a short
  // output. The order has to match the script.
  ASSERT_EQ(got.size(), 7u);
  std::vector<Bytes> inputs;
  for (const std::string& line : got) inputs.push_back(from_hex(line));

  Reader rows_reader(inputs[0]);
  // The first number needs more than 32 bits and 70000 more than 16. The second run has no cells
  // at all.
  const std::vector<TerminalRow> rows = {
      {(1ull << 40) + 5, true, {{3, {{"A", 1}, {"\xe4\xb8\xad", 2}, {"", 0}}}, {70000, {}}}}};
  EXPECT_EQ(decode_terminal_row_list(rows_reader).value(), rows);

  Reader attrs_reader(inputs[1]);
  const CellAttr attr{TerminalColor::rgb(255, 0, 16),
                      TerminalColor::indexed(300),
                      true,
                      false,
                      true,
                      false,
                      false,
                      true};
  // The decoder returns a list, so the single attribute is compared as a vector of one.
  EXPECT_EQ(decode_cell_attr(attrs_reader).value(), std::vector<CellAttr>{attr});

  Reader cursor_reader(inputs[2]);
  EXPECT_EQ(decode_cursor_state(cursor_reader).value(),
            (CursorState{3, 10, true, CursorStyle::kBar}));

  Reader palette_reader(inputs[3]);
  const PaletteState palette{
      {}, TerminalColor::indexed(7), TerminalColor::rgb(1, 2, 3), {{}, TerminalColor::indexed(1)}};
  EXPECT_EQ(decode_palette_state(palette_reader).value(), palette);

  // Both inputs must decode to the same three bytes.
  for (int i : {4, 5}) {
    Reader bytes_reader(inputs[static_cast<std::size_t>(i)]);
    EXPECT_EQ(msgpack::decode_bytes_from_stream(bytes_reader).value(), (Bytes{0, 1, 255}));
  }
  Reader caps_reader(inputs[6]);
  EXPECT_EQ(decode_capabilities_lenient(caps_reader).value(),
            (std::vector<Capability>{Capability::kCompression, Capability::kTerminalState,
                                     Capability::kIncrementalScrollback}));
}

Result<WorkspaceRequestEnvelope> decode_request(const Bytes& input) {
  Reader r(input);
  return decode_workspace_request_envelope(r);
}

TEST(MsgpackReference, WorkspaceRequestsPackedByTheReferenceDecode) {
  const auto got = lines(run(std::string(kPython) + " tests/msgpack_reference.py requests"));
  namespace op = workspace_op;
  // Entry i is compared with output line i, so a request added here needs its counterpart at the
  // same place in the script. The limits are included: the largest 64-bit deadline and the largest
  // 32-bit byte count.
  const std::vector<WorkspaceRequestEnvelope> expected = {
      {"r1", "p", 5, std::nullopt, op::Cancel{"r1"}},
      {"r", "p", 1ull << 40, "k", op::ListDirectory{"src", 200, 100}},
      {"r", "p", 18446744073709551615ull, std::nullopt,
       op::GitDiff{git_diff_target::Path{"a", true}, "4096", 4294967295u}},
      {"r", "p", 1, std::nullopt, op::ShellInput{"shell-1", 9, {3, 0xff}}},
      {"r", "p", 7, std::nullopt, op::GitStatus{}},
      {"r", "p", 1, std::nullopt, op::GitCommit{"\xe4\xb8\xad\n", true, false}},
      {"r", "p", 1, std::nullopt, op::GitReset{"9fceb02", GitResetMode::kHard}},
  };
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // The temporary input bytes are gone after this statement, so the decoded envelope must own
    // its data.
    auto decoded = decode_request(from_hex(got[i]));
    // Stops before a failed result is dereferenced; the error message is evaluated on failure
    // alone.
    ASSERT_TRUE(decoded) << i << ": " << decoded.error().message();
    EXPECT_EQ(*decoded, expected[i]) << i;
  }
}

TEST(MsgpackReference, ReferenceDecodesOurRequestsIntoTheExpectedTree) {
  namespace op = workspace_op;
  auto envelope = [](WorkspaceRequest operation) {
    return encode([&](Writer& w) {
      // Writing an envelope can fail, and encode doesn't see this result, so it is checked here.
      EXPECT_TRUE(
          write_workspace_request_envelope(w, {"r", "p", 300, std::nullopt, std::move(operation)}));
    });
  };
  // Left open after the "operation" key: each case appends its operation and then closes the pair,
  // the list and the outer map.
  const std::string head =
      R"({"map": [["request_id", "r"], ["project_id", "p"], ["deadline_unix_ms", 300], )"
      R"(["idempotency_key", null], ["operation", )";
  // An operation without parameters, such as git_status, has no "args" key, whereas an absent
  // optional field is written as null. The 300-byte commit message needs a 16-bit string length
  // and is checked by re-pack.
  const std::vector<Case> cases = {
      {envelope(op::GitStatus{}), head + R"({"map": [["op", "git_status"]]}]]})"},
      {envelope(op::ShellInput{"s", 70000, {1, 2}}),
       head +
           R"({"map": [["op", "shell_input"], ["args", {"map": [["shell_id", "s"], ["input_seq", 70000], )"
           R"(["bytes", {"bin": "0102"}]]}]]}]]})"},
      {envelope(op::GitDiff{git_diff_target::Commit{"abc"}, std::nullopt, 65536}),
       head +
           R"({"map": [["op", "git_diff"], ["args", {"map": [["target", {"map": [["kind", "commit"], ["oid", "abc"]]}], )"
           R"(["cursor", null], ["max_bytes", 65536]]}]]}]]})"},
      {envelope(op::GitStage{{"a", "\xe4\xb8\xad"}}),
       head + R"({"map": [["op", "git_stage"], ["args", {"map": [["paths", ["a", "中"]]]}]]}]]})"},
      {envelope(op::GitReset{"o", GitResetMode::kMixed}),
       head +
           R"({"map": [["op", "git_reset"], ["args", {"map": [["oid", "o"], ["mode", "mixed"]]}]]}]]})"},
      {envelope(op::GitCommit{std::string(300, 'm'), false, true}), ""},
  };
  expect_reference_trees(cases);
}

}  // namespace
}  // namespace quillmox::protocol
