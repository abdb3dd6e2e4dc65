// The records inside workspace results and their response payloads: written bytes and exact
// sizes, the sizes' closed formulas at every header boundary, round trips on both decoding
// routes, the route differences run against every record, the edge cases of each record, and
// the envelopes of workspace responses and events through the message envelope.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <random>
#include <string>

#include "base/tests/python_reference.hpp"
#include "protocol/message_sizes.hpp"
#include "protocol/plain_msg.hpp"
#include "protocol/workspace/event.hpp"
#include "protocol/workspace/payloads.hpp"
#include "protocol/workspace/response.hpp"
#include "wire_builder.hpp"

// The largest single allocation made while a probe is armed (forged counts must not reserve).
// The replacement pairs malloc with free itself; the compiler cannot see that across the pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
namespace {
// Set only while ForgedCountsAllocateLittle runs a decode, so the allocations of gtest, of the
// test setup and of failure messages stay out of the measurement.
std::atomic<bool> g_probe_armed{false};
// The largest request, not a running total: many small allocations leave it small, and one reserve
// sized from a forged count raises it at once. It keeps its value between probes, so a probe has
// to set it to 0 first.
std::atomic<std::size_t> g_largest_allocation{0};
}  // namespace

// Replaces the global allocation function for the whole test program, so vector and string growth
// inside the decoders passes through here too. The bookkeeping uses atomics alone; anything that
// used new in this function would call it again.
void* operator new(std::size_t n) {
  if (g_probe_armed.load(std::memory_order_relaxed)) {
    std::size_t seen = g_largest_allocation.load(std::memory_order_relaxed);
    // A failed exchange reloads `seen` with the current maximum, so the loop compares again and
    // stops as soon as the stored value is at least n. With 100 stored and n = 300 it writes 300;
    // if another thread has stored 500 meanwhile, it ends without writing.
    while (n > seen && !g_largest_allocation.compare_exchange_weak(seen, n)) {}
  }
  // malloc(0) may return null, which would look like exhausted memory here, so a request for zero
  // bytes asks for one. A null result otherwise becomes bad_alloc, because operator new must not
  // return null.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The unsized and the sized form are both replaced, because the compiler may call either one and
// the memory came from malloc. The default array forms forward to these.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace quillmox::protocol {
namespace {

using testing::Bytes;
using testing::from_hex;
using testing::to_hex;
using testing::Wire;
using K = WorkspaceResponseKind;

template <class T>
std::string error_text(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error().message();
}

// Writes with `write`, checking that the counting sink agrees with the length.
template <class Fn>
Bytes written(Fn&& write) {
  // `write` is handed to encode_with and again to encoded_size_with, so it has to produce the same
  // bytes on a second run; a callback that moved from its value or drew random numbers would make
  // the two lengths disagree.
  return testing::encode([&](Writer& w) { write(w); });
}

template <class T, class Decode>
Result<T> from_stream(const Bytes& input, Decode&& decode) {
  // The reader lives for this call, and the caller names T because it appears in the return type
  // alone. Bytes left over after the value are not looked at, so a test about surplus input has to
  // put it inside the value, for example in an array with one element too many.
  Reader r(input);
  return decode(r);
}

// The buffered route: the value read whole first, then decoded from the tree.
template <class T, class DecodeBuffered>
Result<T> from_buffered(const Bytes& input, DecodeBuffered&& decode) {
  // An input that cannot be read whole fails here with the buffering error, and `decode` is not
  // called. The held value stays alive until the decoded result is returned.
  Reader r(input);
  auto held = msgpack::buffer_msgpack_value(r);
  if (!held) return base::fail(held.error());
  return decode(*held);
}

std::string text_of(std::size_t n, char c = 'x') { return std::string(n, c); }

// ---- Samples ----

DirectoryEntry sample_entry() { return {"a.txt", "src/a.txt", false, 300, std::uint64_t{1} << 31}; }
// Parentheses are needed: std::string{64, 'f'} would be the two characters 64 and 'f'. At 64
// characters the text is past the 31 that fit a one-byte header, so it is written as d9 40 and its
// bytes.
const std::string kFingerprint(64, 'f');
GitSummary sample_summary() { return {"main", "origin/main", 2, 0, 1, 0, 3, kFingerprint}; }
// The absent exit code is still written, as one nil byte. The 80-byte record therefore grows by
// the code's length less one when a test sets it: -129 takes three bytes and gives 82.
ShellDescriptor sample_descriptor() {
  return {"shell-1", "Shell 1", 80, 24, 0, false, std::nullopt};
}
// 74 bytes of header and keys, texts of 42, 8, 21 and 11 bytes, a nine-byte time, an empty list
// (1) and a list with one 40-character parent (43) add up to the 209 of the golden row.
GitHistoryItem sample_item() {
  return {text_of(40, 'a'),  text_of(7, 'a'),   text_of(20, 's'),
          text_of(10, 'n'),  1'700'000'000'000, {},
          {text_of(40, 'p')}};
}
GitRef sample_ref() { return {"refs/heads/main", "main", "local", true, text_of(40, 'c')}; }

// ASSERT_TRUE returns without a value, so it needs a function returning void; inside the lambda it
// compiles, while directly in response_bytes it would not.
Bytes response_bytes(const WorkspaceResponse& response) {
  return written([&](Writer& w) { ASSERT_TRUE(write_workspace_response(w, response)); });
}

// ---- Goldens ----

TEST(WorkspaceRecords, GoldenBytesAndSizes) {
  // `bytes` is what the writer produced, `counted` what the closed size function says, and
  // `length` the expected number. Rows without a size function of their own repeat the length as
  // `counted`, so their real check is the size of `bytes` and the hex.
  struct Golden {
    const char* what;
    Bytes bytes;
    std::uint64_t counted;
    std::size_t length;
    std::string hex;  // empty: only the length is given
  };
  // Without a time the key goes as well as the value: 22 bytes of key and 5 of uint 32 fall away
  // from 76, which leaves 49.
  DirectoryEntry no_time = sample_entry();
  no_time.modified_unix_seconds.reset();
  const ArchiveEntry archive{"a", false, 5, std::nullopt};
  const DatabaseColumn column{"id", "INTEGER", false, true};
  const FilePreview binary = FilePreviewBinary{"a/b.c", 10};
  const ContentPage last_page{{0x6f, 0x6b, 0x0a}, std::nullopt, false};
  const ContentPage empty_page{};
  const GitChange change{"src/main.c", std::nullopt, "modified", true};
  const GitChange rename{"b.txt", "a.txt", "renamed", false};
  // An absent upstream is one nil byte in place of the 12 bytes of "origin/main", so 174 becomes
  // 163. Clearing the branch as well turns 5 bytes into the single header byte a0, which gives
  // 159.
  GitSummary no_upstream = sample_summary();
  no_upstream.upstream.reset();
  GitSummary no_branch = no_upstream;
  no_branch.branch.clear();
  // A default item still writes its seven keys: 74 bytes of header and keys, four empty texts, a
  // zero time and two empty lists make 81.
  const GitHistoryItem empty_item{};
  // The golden row for this value uses write_shell_snapshot, whose 157 bytes include a six-byte
  // key: 6 + 68 + 80 for the descriptor + 2 for the sequence numbers + 1 for the empty bytes. The
  // round trips use write_shell_snapshot_record, which leaves that key out.
  const ShellSnapshot snapshot{sample_descriptor(), 0, 0, {}, false};
  const DirectoryPage page{"src", {}, std::nullopt, false, false};
  // Some size functions take the name of the key that holds the record and count that key too. The
  // rows subtract it to compare with the bare record: 6 for "value", 5 for "diff" and 8 for
  // "summary", which is one header byte and the letters.
  const Golden goldens[] = {
      {"directory entry", written([&](Writer& w) { write_directory_entry(w, sample_entry()); }),
       directory_entry_encoded_size(sample_entry()), 76,
       "85 a4 6e 61 6d 65 a5 61 2e 74 78 74 a4 70 61 74 68 a9 73 72 63 2f 61 2e 74 78 74 ac 69 73 "
       "5f 64 69 72 65 63 74 "
       "6f 72 79 c2 a4 73 69 7a 65 cd 01 2c b5 6d 6f 64 69 66 69 65 64 5f 75 6e 69 78 5f 73 65 63 "
       "6f 6e 64 73 ce 80 00 "
       "00 00"},
      {"directory entry, no time", written([&](Writer& w) { write_directory_entry(w, no_time); }),
       directory_entry_encoded_size(no_time), 49, ""},
      {"archive entry", written([&](Writer& w) { write_archive_entry(w, archive); }),
       archive_entry_encoded_size(archive), 28,
       "83 a4 70 61 74 68 a1 61 ac 69 73 5f 64 69 72 65 63 74 6f 72 79 c2 a4 73 69 7a 65 05"},
      {"database column", written([&](Writer& w) { write_database_column(w, column); }),
       database_column_encoded_size(column), 54, ""},
      {"binary preview", written([&](Writer& w) { write_file_preview(w, binary); }),
       file_preview_encoded_size(binary), 30,
       "83 a4 6b 69 6e 64 a6 62 69 6e 61 72 79 a4 70 61 74 68 a5 61 2f 62 2e 63 a4 73 69 7a 65 0a"},
      {"last content page", written([&](Writer& w) { write_content_page_record(w, last_page); }),
       content_page_encoded_size("value", last_page) - 6, 36,
       "83 a5 62 79 74 65 73 c4 03 6f 6b 0a ab 6e 65 78 74 5f 63 75 72 73 6f 72 c0 a9 74 72 75 6e "
       "63 61 74 65 64 c2"},
      {"empty content page", written([&](Writer& w) { write_content_page_record(w, empty_page); }),
       content_page_encoded_size("diff", empty_page) - 5, 32, ""},
      {"git change", written([&](Writer& w) { write_git_change(w, change); }),
       git_change_encoded_size(change), 51,
       "84 a4 70 61 74 68 aa 73 72 63 2f 6d 61 69 6e 2e 63 a8 6f 6c 64 5f 70 61 74 68 c0 a6 73 74 "
       "61 74 75 73 a8 6d 6f "
       "64 69 66 69 65 64 a6 73 74 61 67 65 64 c3"},
      {"git rename", written([&](Writer& w) { write_git_change(w, rename); }),
       git_change_encoded_size(rename), 50, ""},
      {"git ref", written([&](Writer& w) { write_git_ref(w, sample_ref()); }),
       git_ref_encoded_size(sample_ref()), 104, ""},
      {"git summary", written([&](Writer& w) { write_git_summary_record(w, sample_summary()); }),
       git_summary_encoded_size("value", sample_summary()) - 6, 174, ""},
      {"git summary, no upstream",
       written([&](Writer& w) { write_git_summary_record(w, no_upstream); }),
       git_summary_encoded_size("summary", no_upstream) - 8, 163, ""},
      {"git summary, no branch",
       written([&](Writer& w) { write_git_summary_record(w, no_branch); }),
       git_summary_encoded_size("value", no_branch) - 6, 159, ""},
      {"empty history item", written([&](Writer& w) { write_git_history_item(w, empty_item); }),
       git_history_item_encoded_size(empty_item), 81,
       "87 a3 6f 69 64 a0 a9 73 68 6f 72 74 5f 6f 69 64 a0 a7 73 75 62 6a 65 63 74 a0 a6 61 75 74 "
       "68 6f 72 a0 b3 61 75 "
       "74 68 6f 72 65 64 5f 61 74 5f 75 6e 69 78 5f 6d 73 00 ab 64 65 63 6f 72 61 74 69 6f 6e 73 "
       "90 ab 70 61 72 65 6e "
       "74 5f 6f 69 64 73 90"},
      {"history item", written([&](Writer& w) { write_git_history_item(w, sample_item()); }),
       git_history_item_encoded_size(sample_item()), 209, ""},
      {"shell descriptor",
       written([&](Writer& w) { write_shell_descriptor(w, sample_descriptor()); }),
       shell_descriptor_encoded_size(sample_descriptor()), 80,
       "87 a8 73 68 65 6c 6c 5f 69 64 a7 73 68 65 6c 6c 2d 31 a5 74 69 74 6c 65 a7 53 68 65 6c 6c "
       "20 31 a4 63 6f 6c 73 "
       "50 a4 72 6f 77 73 18 af 6c 61 73 74 5f 6f 75 74 70 75 74 5f 73 65 71 00 a6 65 78 69 74 65 "
       "64 c2 a9 65 78 69 74 "
       "5f 63 6f 64 65 c0"},
      {"shell snapshot value entry", written([&](Writer& w) { write_shell_snapshot(w, snapshot); }),
       shell_snapshot_encoded_size(snapshot), 157, ""},
      {"directory page", written([&](Writer& w) { write_directory_page(w, page); }), 50, 50,
       "85 a4 70 61 74 68 a3 73 72 63 a7 65 6e 74 72 69 65 73 90 ab 6e 65 78 74 5f 6f 66 66 73 65 "
       "74 c0 a8 68 61 73 5f "
       "6d 6f 72 65 c2 a6 63 61 70 70 65 64 c2"},
      {"git_history response", response_bytes(make_workspace_response<K::kGitHistory>({})), 45, 45,
       "82 a4 6b 69 6e 64 ab 67 69 74 5f 68 69 73 74 6f 72 79 a5 76 61 6c 75 65 82 a5 69 74 65 6d "
       "73 90 ab 6e 65 78 74 "
       "5f 63 75 72 73 6f 72 c0"},
      {"git_refs response, no refs", response_bytes(make_workspace_response<K::kGitRefs>({})), 22,
       22, "82 a4 6b 69 6e 64 a8 67 69 74 5f 72 65 66 73 a5 76 61 6c 75 65 90"},
  };
  for (const Golden& g : goldens) {
    SCOPED_TRACE(g.what);
    EXPECT_EQ(g.bytes.size(), g.length);
    EXPECT_EQ(g.counted, g.length);
    if (!g.hex.empty()) {
      EXPECT_EQ(to_hex(g.bytes), g.hex);
    }
  }
}

TEST(WorkspaceRecords, WrittenDetails) {
  // The summary's fingerprint takes a two-byte header; the ref's 40-digit oid d9 28.
  EXPECT_EQ(to_hex(written([&](Writer& w) {
              write_git_summary_record(w, sample_summary());
            })).substr(0, 6),
            "88 a6 ");
  // The pattern starts with the key, so d9 28 is matched as the header of the oid value and not
  // somewhere else in the record. 28 is 40 in hex, and 40 is beyond the 31 bytes a one-byte header
  // can announce.
  const std::string ref_hex = to_hex(written([&](Writer& w) { write_git_ref(w, sample_ref()); }));
  EXPECT_NE(ref_hex.find("a3 6f 69 64 d9 28"), std::string::npos);
  // A 300-byte first page: bin header c5 01 2c and the cursor "300".
  const ContentPage first{Bytes(300, 'a'), "300", true};
  const std::string page_hex =
      to_hex(written([&](Writer& w) { write_content_page_record(w, first); }));
  EXPECT_EQ(page_hex.substr(0, 29), "83 a5 62 79 74 65 73 c5 01 2c");
  // The trailing a9 is the header of the next key, `truncated`, so the match also proves that the
  // cursor ends after "300".
  EXPECT_NE(page_hex.find("a3 33 30 30 a9"), std::string::npos);
  // An index object carries table_name and an empty column array; a table has header 0x83.
  const DatabaseObject index{"ix", "index", "t", {}};
  const DatabaseObject table{"t", "table", std::nullopt, {{"id", "INTEGER", false, true}}};
  // The fourth entry of an index is table_name, which an object without one leaves out together
  // with its key. The empty column list stays in the map as 90.
  EXPECT_EQ(written([&](Writer& w) { write_database_object(w, index); })[0], 0x84);
  EXPECT_TRUE(to_hex(written([&](Writer& w) {
                write_database_object(w, index);
              })).ends_with("a7 63 6f 6c 75 6d 6e 73 90"));
  EXPECT_EQ(written([&](Writer& w) { write_database_object(w, table); })[0], 0x83);
  // Capabilities: the service's values, 1000 as cd 03 e8, shell_limit last as one byte.
  const WorkspaceCapabilities caps{true, true, true, true, 100, 1000, 20, 524288, 70000, 3};
  // The searches pick the number forms by their marker: 1000 does not fit one byte and takes uint
  // 16, and 70000 (hex 11170) does not fit two and takes uint 32. The tail check also fixes
  // shell_limit as the last key.
  const std::string caps_hex =
      to_hex(written([&](Writer& w) { write_workspace_capabilities(w, caps); }));
  EXPECT_EQ(caps_hex.substr(0, 3), "8a ");
  EXPECT_NE(caps_hex.find("cd 03 e8"), std::string::npos);
  EXPECT_NE(caps_hex.find("ce 00 01 11 70"), std::string::npos);
  EXPECT_TRUE(caps_hex.ends_with("ab 73 68 65 6c 6c 5f 6c 69 6d 69 74 03"));
  // Page offsets: 300 as cd 01 2c, 100 as one byte.
  const std::string with_offset = to_hex(written([&](Writer& w) {
    write_directory_page(w, {"src", {}, 300, true, false});
  }));
  EXPECT_NE(with_offset.find("74 cd 01 2c a8"), std::string::npos);
  // The size equals that of the golden page whose offset is nil, since 100 and nil take one byte
  // each.
  EXPECT_EQ(written([&](Writer& w) {
              write_directory_page(w, {"src", {}, 100, true, false});
            }).size(),
            50u);
  // The success field and an empty text preview content.
  EXPECT_EQ(to_hex(written([&](Writer& w) { msgpack::write_success_field(w, std::nullopt); })),
            "a7 73 75 63 63 65 73 73 c0");
  const FilePreview text = FilePreviewText{"a", "plain_text", "", false};
  EXPECT_NE(to_hex(written([&](Writer& w) {
              write_file_preview(w, text);
            })).find("a7 63 6f 6e 74 65 6e 74 a0"),
            std::string::npos);
}

TEST(WorkspaceRecords, ExitCodeForms) {
  // Several values sit just past the edge of a signed form: -33 is the first that needs int 8 (256
  // - 33 is hex df), -129 the first that needs int 16 and -32769 the first that needs int 32.
  // Positive codes take unsigned markers, so 255 is cc ff and 65536 is ce 00 01 00 00.
  const std::pair<std::int32_t, const char*> forms[] = {
      {-1, "ff"},
      {255, "cc ff"},
      {-129, "d1 ff 7f"},
      {-65536, "d2 ff ff 00 00"},
      {65536, "ce 00 01 00 00"},
      {-33, "d0 df"},
      {-32769, "d2 ff ff 7f ff"},
      {127, "7f"},
  };
  for (const auto& [code, hex] : forms) {
    ShellDescriptor d = sample_descriptor();
    d.exit_code = code;
    const Bytes out = written([&](Writer& w) { write_shell_descriptor(w, d); });
    const std::string out_hex = to_hex(out);
    // The exit code is the last value of the record, so its encoding is the tail of the hex. For
    // -1 the tail ff would also fit 255 (cc ff); reading the record back below settles which
    // number was written.
    EXPECT_EQ(out_hex.substr(out_hex.size() - std::string(hex).size()), hex) << code;
    EXPECT_EQ(from_stream<ShellDescriptor>(out, ShellDescriptorCodec::from_stream).value(), d);
  }
}

// ---- Sizes: the closed formulas at every header boundary ----

std::uint64_t H(std::uint64_t n) { return n < 32 ? 1 : n < 256 ? 2 : n < 65536 ? 3 : 5; }
std::uint64_t T(const std::string& s) { return s.size() + H(s.size()); }
// Shortest unsigned form: the value itself below 128, then a marker with 1, 2, 4 or 8 bytes.
// U(300) is 3, for cd 01 2c.
std::uint64_t U(std::uint64_t v) {
  return v < 128 ? 1 : v < 256 ? 2 : v < 65536 ? 3 : v < (std::uint64_t{1} << 32) ? 5 : 9;
}
// Non-negative values take the unsigned forms, as the writer does. The negative side ends at the
// five-byte form, which is enough for 32-bit exit codes but would be too small below -2147483648.
// I(-32) is 1, I(-33) is 2 and I(-32769) is 5.
std::uint64_t I(std::int64_t v) {
  if (v >= 0) return U(static_cast<std::uint64_t>(v));
  return v >= -32 ? 1 : v >= -128 ? 2 : v >= -32768 ? 3 : 5;
}
// Array headers have no form with a one-byte length, so the size jumps from 1 at 15 elements to 3
// at 16.
std::uint64_t L(std::uint64_t n) { return n < 16 ? 1 : n < 65536 ? 3 : 5; }
// Empty bytes are written as the empty array 90 and not as c4 00, hence 1 for zero. From there the
// bin header adds 2, 3 or 5: three bytes take 5 and 300 take 303.
std::uint64_t B(std::uint64_t n) {
  return n == 0 ? 1 : n < 256 ? n + 2 : n < 65536 ? n + 3 : n + 5;
}
std::uint64_t texts_size(const std::vector<std::string>& list) {
  // The array header first, then each text with its own header: {"HEAD", ""} gives 1 + 5 + 1 = 7.
  std::uint64_t n = L(list.size());
  for (const std::string& s : list) n += T(s);
  return n;
}

// The expected sizes are computed from the small helpers above plus constants for the map header,
// the keys and the one-byte booleans, so a renamed key or an added field shows up as a constant
// that no longer fits. Writing the record as well, as done for the directory entry and the exit
// codes, ties the formula to real output.
TEST(WorkspaceRecordSizes, FormulasHoldAtEveryBoundary) {
  // The lengths stand on both sides of the steps in H and B: 31 and 32, 255 and 256, 65535 and
  // 65536. The same length serves for texts and for byte arrays.
  const std::size_t text_lengths[] = {0, 31, 32, 255, 256, 65535, 65536};
  // These are the first and last values of the integer forms, up to 2^32, the first that needs
  // eight bytes.
  const std::uint64_t ints[] = {
      0, 127, 128, 255, 256, 65535, 65536, 4294967295u, std::uint64_t{1} << 32};
  const std::size_t list_lengths[] = {0, 15, 16};
  const std::int32_t codes[] = {0, -1, -33, -129, -32769, 65536, 127, 128};
  for (std::size_t n : text_lengths) {
    const std::string s = text_of(n);
    for (std::uint64_t v : ints) {
      SCOPED_TRACE(std::to_string(n) + " bytes, value " + std::to_string(v));
      const DirectoryEntry e{s, s, true, v, v};
      // 30 is the map header (1), the keys name (5), path (5), is_directory (13) and size (5), and
      // the boolean (1). 22 is the key modified_unix_seconds, kept apart because it goes away with
      // the time. For n = 0 and v = 0 the total is 30 + 1 + 1 + 1 + 22 + 1 = 56.
      EXPECT_EQ(directory_entry_encoded_size(e), 30 + T(s) + T(s) + U(v) + 22 + U(v));
      EXPECT_EQ(written([&](Writer& w) { write_directory_entry(w, e); }).size(),
                directory_entry_encoded_size(e));
      const ArchiveEntry a{s, false, v, std::nullopt};
      EXPECT_EQ(archive_entry_encoded_size(a), 25 + T(s) + U(v));
      const DatabaseColumn c{s, s, true, false};
      // Header 1, name 5, declared_type 14, nullable 9, primary_key 12 and two booleans make 43.
      EXPECT_EQ(database_column_encoded_size(c), 43 + T(s) + T(s));
      const GitChange g{s, s, s, true};
      // 1 + 5 + 9 + 7 + 7 for the header and the keys path, old_path, status and staged, and 1 for
      // the boolean.
      EXPECT_EQ(git_change_encoded_size(g), 30 + T(s) + T(s) + T(s));
      const GitRef ref{s, s, s, false, s};
      // Header 1, name 5, short_name 11, kind 5, current 8 with its boolean 1, and oid 4.
      EXPECT_EQ(git_ref_encoded_size(ref), 35 + 4 * T(s));
      // The cast keeps the low 32 bits, so the last value, 2^32, becomes 0 and repeats the first
      // case; 4294967295 is the largest count tested.
      const std::uint32_t v32 = static_cast<std::uint32_t>(v);
      const GitSummary sum{s, std::nullopt, v32, v32, v32, v32, v32, s};
      // The leading 6 is the key "value" and the single 1 the nil upstream. 86 holds the map
      // header and eight keys, whose lengths with their header bytes are 7, 9, 6, 7, 13, 15, 16
      // and 12.
      EXPECT_EQ(git_summary_encoded_size("value", sum), 6 + 86 + T(s) + 1 + 5 * U(v32) + T(s));
      const ContentPage page{Bytes(n, 'b'), s, true};
      // 5 is the key "diff"; 30 is the header 1, bytes 6, next_cursor 12, truncated 10 and its
      // boolean 1. The page bytes go through B, so n = 0 adds one byte.
      EXPECT_EQ(content_page_encoded_size("diff", page), 5 + 30 + B(n) + T(s));
      ShellDescriptor d{
          s,    s,           static_cast<std::uint16_t>(v), static_cast<std::uint16_t>(v), v,
          true, std::nullopt};
      // 60 is the header 1, seven keys of 9, 6, 5, 5, 16, 7 and 10 bytes, and the boolean 1. The
      // closing 1 is the nil exit code. cols and rows are 16 bits wide, so 65536 counts as 0
      // there.
      const std::uint64_t descriptor =
          60 + T(s) + T(s) + 2 * U(static_cast<std::uint16_t>(v)) + U(v) + 1;
      EXPECT_EQ(shell_descriptor_encoded_size(d), descriptor);
      const ShellSnapshot snap{d, v, v, Bytes(n, 'o'), false};
      // The descriptor is nested whole, so its size is simply added. 68 is the header, five keys
      // of 11, 17, 16, 6 and 16 bytes and one boolean; 6 is the key in front of the record.
      EXPECT_EQ(shell_snapshot_encoded_size(snap), 6 + 68 + descriptor + 2 * U(v) + B(n));
    }
    // At 15 and 16 elements the array header grows from 1 to 3 bytes. The largest lists hold 16
    // texts of 65536 bytes, about a megabyte apiece.
    for (std::size_t count : list_lengths) {
      const std::vector<std::string> list(count, s);
      // count % 9 picks a time out of the nine values: 0 elements take index 0 (0), 15 take index
      // 6 (65536) and 16 take index 7 (4294967295).
      const GitHistoryItem item{s, s, s, s, ints[count % 9], list, list};
      // 74 is the header and the keys of 4, 10, 8, 7, 20, 12 and 12 bytes.
      EXPECT_EQ(git_history_item_encoded_size(item),
                74 + 4 * T(s) + U(item.authored_at_unix_ms) + 2 * texts_size(list));
      DatabaseObject o{s, s, s, std::vector<DatabaseColumn>(count, {s, "", true, true})};
      // 19 is the header with the keys name, kind and columns; 11 is the key table_name, which is
      // present here. A column adds 43, its name and one byte for the empty declared type.
      EXPECT_EQ(database_object_encoded_size(o),
                19 + 2 * T(s) + L(count) + count * (43 + T(s) + 1) + 11 + T(s));
    }
  }
  for (std::int32_t code : codes) {
    ShellDescriptor d = sample_descriptor();
    d.exit_code = code;
    // The sample's 80 bytes hold a nil code, so its byte is taken off before the code's own size
    // is added: for -129, 80 - 1 + 3 = 82.
    EXPECT_EQ(shell_descriptor_encoded_size(d), 80 - 1 + I(code)) << code;
    EXPECT_EQ(written([&](Writer& w) { write_shell_descriptor(w, d); }).size(),
              shell_descriptor_encoded_size(d));
  }
}

// ---- Round trips: random records, counted, decoded back on both routes ----

class Gen {
 public:
  // Equal seeds give equal records: the engine's output is fixed by the standard, and the draws
  // are reduced with % and shifts instead of the library distributions, whose results may differ
  // between implementations. Values inside braces are drawn from left to right, so adding a field
  // or a draw changes what follows for a given seed.
  explicit Gen(std::uint64_t seed) : rng_(seed) {}

  // Shifting by 0 to 63 bits spreads the values over the lengths of the integer forms; an
  // unshifted draw would nearly always need nine bytes. A draw with the top byte ff and a shift of
  // 56 gives 255. The shift stays below 64, where it would be undefined.
  std::uint64_t u64() { return rng_() >> (rng_() % 64); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(u64()); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u64()); }
  bool coin() { return rng_() % 2 == 0; }
  // The result is 0 to n - 1, so n must not be 0.
  std::size_t small(std::size_t n) { return rng_() % n; }
  std::string text() {
    static const std::size_t lengths[] = {0, 1, 5, 31, 32, 40, 255, 256};
    std::string t(lengths[small(8)], 'a');
    for (char& c : t) c = static_cast<char>('a' + rng_() % 26);
    // Two bytes replace the first letter, so the text grows by one byte and stays valid UTF-8. A
    // drawn length of 31 becomes 32 and moves to the two-byte header. An empty text has no first
    // letter to replace.
    if (!t.empty() && coin()) t = "\xc3\xa9" + t.substr(1);  // a two-byte character
    return t;
  }
  std::optional<std::string> maybe_text() { return coin() ? std::optional(text()) : std::nullopt; }
  std::optional<std::uint64_t> maybe_u64() { return coin() ? std::optional(u64()) : std::nullopt; }
  Bytes bytes() {
    // Half the draws are empty at once, because empty bytes take the separate form 90; the rest
    // have 0 to 299 bytes, which reaches both the one-byte and the two-byte bin length.
    Bytes b(coin() ? 0 : small(300));
    for (auto& x : b) x = static_cast<std::uint8_t>(rng_());
    return b;
  }
  template <class F>
  auto list(std::size_t max, F&& make) {
    // `max` is exclusive: list(18, ...) has at most 17 elements, enough to pass the step from 15
    // to 16 where the array header grows. The elements are default-constructed first and then
    // filled in order.
    std::vector<decltype(make())> out(small(max));
    for (auto& x : out) x = make();
    return out;
  }

  DirectoryEntry entry() { return {text(), text(), coin(), u64(), maybe_u64()}; }
  ArchiveEntry archive_entry() { return {text(), coin(), u64(), maybe_u64()}; }
  DatabaseObject object() {
    return {text(), text(), maybe_text(), list(4, [&] {
              return DatabaseColumn{text(), text(), coin(), coin()};
            })};
  }
  ContentPage page() { return {bytes(), maybe_text(), coin()}; }
  GitChange change() { return {text(), maybe_text(), text(), coin()}; }
  GitRef ref() { return {text(), text(), text(), coin(), text()}; }
  GitSummary summary() { return {text(), maybe_text(), u32(), u32(), u32(), u32(), u32(), text()}; }
  GitHistoryItem item() {
    return {text(), text(), text(), text(), u64(), list(18, [&] { return text(); }), list(3, [&] {
              return text();
            })};
  }
  ShellDescriptor descriptor() {
    std::optional<std::int32_t> code;
    // The low 32 bits of a draw become the code, so negative numbers come up about as often as
    // positive ones.
    if (coin()) code = static_cast<std::int32_t>(rng_());
    return {text(), text(), u16(), u16(), u64(), coin(), code};
  }
  ShellSnapshot snapshot() { return {descriptor(), u64(), u64(), bytes(), coin()}; }
  FilePreview preview() {
    // One case for each of the six preview kinds; the number here has to follow the cases, as a
    // larger one would only favour the default.
    switch (small(6)) {
      case 0: return FilePreviewText{text(), text(), text(), coin()};
      case 1: return FilePreviewImage{text(), text(), u32(), u32(), bytes(), coin()};
      case 2:
        return FilePreviewArchive{text(), text(), list(5, [&] { return archive_entry(); }), coin()};
      case 3:
        return FilePreviewDatabase{text(), text(), u64(), list(4, [&] { return object(); }),
                                   coin()};
      case 4: return FilePreviewBinary{text(), u64()};
      default: return FilePreviewTooLarge{text(), u64(), u64()};
    }
  }

  WorkspaceResponse response() {
    // The kinds are drawn by number, which needs enumerators that run from 0 to
    // kWorkspaceResponseKindCount - 1 without a gap. A new kind without a case here would fall
    // through to the default response at the end.
    switch (static_cast<K>(small(kWorkspaceResponseKindCount))) {
      case K::kCapabilities:
        return make_workspace_response<K::kCapabilities>({coin(), coin(), coin(), coin(), u16(),
                                                          u16(), u16(), u32(), u32(),
                                                          static_cast<std::uint8_t>(u64())});
      case K::kDirectory: {
        std::optional<std::uint16_t> next;
        if (coin()) next = u16();
        return make_workspace_response<K::kDirectory>(
            {text(), list(18, [&] { return entry(); }), next, coin(), coin()});
      }
      case K::kFileSearch:
        return make_workspace_response<K::kFileSearch>({list(5, [&] { return entry(); }), coin()});
      case K::kFile: return make_workspace_response<K::kFile>(preview());
      case K::kGitSummary: return make_workspace_response<K::kGitSummary>(summary());
      case K::kGitStatus:
        return make_workspace_response<K::kGitStatus>(
            {text(), list(5, [&] { return change(); }), text()});
      case K::kGitDiff: return make_workspace_response<K::kGitDiff>(page());
      case K::kGitHistory:
        return make_workspace_response<K::kGitHistory>(
            {list(4, [&] { return item(); }), maybe_text()});
      case K::kGitCommitDetail:
        return make_workspace_response<K::kGitCommitDetail>(
            {item(), text(), list(4, [&] { return change(); }), page()});
      case K::kGitRefs:
        return make_workspace_response<K::kGitRefs>(list(17, [&] { return ref(); }));
      case K::kGitMutation: return make_workspace_response<K::kGitMutation>({text(), summary()});
      case K::kShellList:
        return make_workspace_response<K::kShellList>(list(4, [&] { return descriptor(); }));
      case K::kShellCreated: return make_workspace_response<K::kShellCreated>(snapshot());
      case K::kShellSnapshot: return make_workspace_response<K::kShellSnapshot>(snapshot());
      case K::kAck: return WorkspaceResponse{};
    }
    return WorkspaceResponse{};
  }

  WorkspaceEvent event() {
    switch (small(4)) {
      case 0: {
        std::optional<std::uint8_t> percent;
        if (coin()) percent = static_cast<std::uint8_t>(u64());
        // The first coin decides whether there is a success value and the second what it is, so
        // absent, false and true can all occur.
        std::optional<bool> success;
        if (coin()) success = coin();
        return GitProgressEvent{text(), text(), text(), percent, coin(), success};
      }
      case 1: return GitStatusChangedEvent{text()};
      case 2: return ShellOutputEvent{text(), u64(), bytes()};
      default: {
        std::optional<std::int32_t> code;
        if (coin()) code = static_cast<std::int32_t>(rng_());
        return ShellExitEvent{text(), code};
      }
    }
  }

 private:
  std::mt19937_64 rng_;
};

template <class T, class Write, class Decode, class DecodeBuffered>
void check_round_trip(const T& value, Write&& write, Decode&& decode,
                      DecodeBuffered&& decode_buffered) {
  // One encoding feeds both routes, and the decoded values are compared with the original instead
  // of with each other, so an error shared by both routes still shows. ASSERT_TRUE leaves only
  // this function on failure; the caller's loop goes on with the next record.
  const Bytes wire = written([&](Writer& w) { write(w, value); });
  auto streamed = from_stream<T>(wire, decode);
  ASSERT_TRUE(streamed) << streamed.error().message() << " for " << to_hex(wire);
  EXPECT_TRUE(*streamed == value) << to_hex(wire);
  auto buffered = from_buffered<T>(wire, decode_buffered);
  ASSERT_TRUE(buffered) << buffered.error().message() << " for " << to_hex(wire);
  EXPECT_TRUE(*buffered == value) << to_hex(wire);
}

TEST(WorkspaceRecords, RandomRoundTripsOnBothRoutes) {
  Gen gen(20261215);
  for (int round = 0; round < 60; ++round) {
    check_round_trip(gen.page(), write_content_page_record, ContentPageCodec::from_stream,
                     ContentPageCodec::from_buffered);
    check_round_trip(gen.summary(), write_git_summary_record, GitSummaryCodec::from_stream,
                     GitSummaryCodec::from_buffered);
    check_round_trip(gen.item(), write_git_history_item, GitHistoryItemCodec::from_stream,
                     GitHistoryItemCodec::from_buffered);
    check_round_trip(gen.descriptor(), write_shell_descriptor, ShellDescriptorCodec::from_stream,
                     ShellDescriptorCodec::from_buffered);
    // The plain record writer is used because the decoders start at the record's map;
    // write_shell_snapshot would put a key in front of it.
    check_round_trip(gen.snapshot(), write_shell_snapshot_record, ShellSnapshotCodec::from_stream,
                     ShellSnapshotCodec::from_buffered);
    check_round_trip(gen.change(), write_git_change, GitChangeCodec::from_stream,
                     GitChangeCodec::from_buffered);
    check_round_trip(gen.ref(), write_git_ref, GitRefCodec::from_stream,
                     GitRefCodec::from_buffered);
    check_round_trip(gen.entry(), write_directory_entry, DirectoryEntryCodec::from_stream,
                     DirectoryEntryCodec::from_buffered);
    check_round_trip(gen.preview(), write_file_preview, decode_file_preview_from_stream,
                     decode_file_preview_from_buffered);
    // Every payload kind through its codec row, on both routes.
    const WorkspaceResponse response = gen.response();
    if (response.kind() == K::kAck) continue;
    // The table is indexed with the kind's number, so its rows must stand in the order of the
    // enumerators. A row bundles the writer and both decoders of one payload, all working on the
    // common WorkspacePayload type.
    const auto& row = workspace_response_codecs()[static_cast<std::size_t>(response.kind())];
    const Bytes wire = written([&](Writer& w) { ASSERT_TRUE(row.write(w, response.payload)); });
    // The decoded payload is written again and its bytes compared, besides the value comparison:
    // this also proves that the decoder chose the payload type the row's writer accepts.
    auto again = [&](const WorkspacePayload& payload) {
      return written([&](Writer& w) { ASSERT_TRUE(row.write(w, payload)); });
    };
    auto streamed = from_stream<WorkspacePayload>(wire, row.decode);
    ASSERT_TRUE(streamed) << streamed.error().message();
    EXPECT_TRUE(*streamed == response.payload) << to_hex(wire);
    EXPECT_EQ(to_hex(again(*streamed)), to_hex(wire));
    auto buffered = from_buffered<WorkspacePayload>(wire, row.decode_buffered);
    ASSERT_TRUE(buffered) << buffered.error().message();
    EXPECT_TRUE(*buffered == response.payload) << to_hex(wire);
    EXPECT_EQ(to_hex(again(*buffered)), to_hex(wire));
  }
}

TEST(WorkspaceRecords, TypedPayloadAccess) {
  const WorkspaceResponse r = make_workspace_response<K::kGitDiff>(ContentPage{{1}, "1", true});
  // Asking for the kind the response holds gives a pointer to its payload; asking for another kind
  // gives null. The pointer is checked with ASSERT_NE first because the next line dereferences it.
  ASSERT_NE(workspace_payload<K::kGitDiff>(r), nullptr);
  EXPECT_EQ(workspace_payload<K::kGitDiff>(r)->next_cursor, "1");
  EXPECT_EQ(workspace_payload<K::kGitSummary>(r), nullptr);
}

// ---- The route differences, run against every record ----

// A decode as text: "ok" and the value written back, or the error.
using DecodeText = std::function<std::string(const Bytes&)>;

template <class T, class Decode, class Write>
DecodeText stream_text(Decode decode, Write write) {
  // The decoder and writer are captured by copy, since the returned function is called after this
  // one has ended. On success the value is written again, so inputs in other shapes, such as a
  // positional array, can be compared with the written map.
  return [=](const Bytes& input) -> std::string {
    auto got = from_stream<T>(input, decode);
    if (!got) return got.error().message();
    return "ok " + to_hex(written([&](Writer& w) { write(w, *got); }));
  };
}
template <class T, class Decode, class Write>
DecodeText buffered_text(Decode decode, Write write) {
  return [=](const Bytes& input) -> std::string {
    auto got = from_buffered<T>(input, decode);
    if (!got) return got.error().message();
    return "ok " + to_hex(written([&](Writer& w) { write(w, *got); }));
  };
}

// One row of the route comparison: the encoded sample, a decoder for each route, and the names of
// the fields that the malformed values are put into. An empty field name switches the checks for
// that kind of field off.
struct RecordUnderTest {
  std::string name;
  std::string struct_text;
  std::string length_text;
  Bytes sample;       // the written map, every field present
  DecodeText stream;  // empty: the record only arrives buffered
  DecodeText buffered;
  // list_element_text is what an element of list_field is expected to be; while it is empty, the
  // check with a non-empty bin is left out.
  std::string text_field, bool_field, int_field, list_field, list_element_text, bytes_field;
  bool int_marker = true;  // a str in an integer field gives the marker error on the stream
};

template <class T, class Write, class Decode, class DecodeBuffered>
RecordUnderTest record(std::string name, const T& sample, Write write, Decode decode,
                       DecodeBuffered decode_buffered) {
  // The field count in length_text is taken from the encoded sample, so the sample must have its
  // optional fields set. An ArchiveEntry without a time would encode three entries and expect
  // "with 3 elements", while the decoder speaks of 4.
  RecordUnderTest r;
  r.name = name;
  r.struct_text = "struct " + name;
  r.sample = written([&](Writer& w) { write(w, sample); });
  r.length_text = r.struct_text + " with " + std::to_string(testing::map_entries(r.sample).size()) +
                  " elements";
  // nullptr in place of a stream decoder leaves r.stream empty. The test has to be made at compile
  // time, because stream_text would otherwise be instantiated with something that cannot be
  // called.
  if constexpr (!std::is_same_v<Decode, std::nullptr_t>) r.stream = stream_text<T>(decode, write);
  r.buffered = buffered_text<T>(decode_buffered, write);
  return r;
}

RecordUnderTest& with(RecordUnderTest& r, std::string text, std::string boolean,
                      std::string integer) {
  r.text_field = std::move(text);
  r.bool_field = std::move(boolean);
  r.int_field = std::move(integer);
  return r;
}

std::vector<RecordUnderTest> records_under_test() {
  std::vector<RecordUnderTest> out;
  auto add = [&](RecordUnderTest r, std::string text, std::string boolean,
                 std::string integer) -> RecordUnderTest& {
    // The returned reference points into `out` and is good until the next add, whose push_back may
    // move the elements. The blocks below use it at once and let it go out of scope before another
    // record is added.
    out.push_back(std::move(r));
    return with(out.back(), std::move(text), std::move(boolean), std::move(integer));
  };
  add(record("DirectoryEntry", sample_entry(), write_directory_entry,
             DirectoryEntryCodec::from_stream, DirectoryEntryCodec::from_buffered),
      "name", "is_directory", "size");
  // Archive entries, columns and database objects have no stream decoder here, so nullptr is
  // passed and they are checked on the buffered route alone.
  add(record("ArchiveEntry", ArchiveEntry{"a", true, 1, 2}, write_archive_entry, nullptr,
             ArchiveEntryCodec::from_buffered),
      "path", "is_directory", "size");
  add(record("DatabaseColumn", DatabaseColumn{"a", "b", true, false}, write_database_column,
             nullptr, DatabaseColumnCodec::from_buffered),
      "declared_type", "primary_key", "");
  {
    // table_name is set although the object is a table, because an absent one would be left out of
    // the map and lower the field count to 3.
    auto& r = add(record("DatabaseObject", DatabaseObject{"t", "table", "x", {}},
                         write_database_object, nullptr, DatabaseObjectCodec::from_buffered),
                  "kind", "", "");
    r.list_field = "columns";
  }
  {
    auto& r = add(record("ContentPage", ContentPage{{1, 2}, "7", true}, write_content_page_record,
                         ContentPageCodec::from_stream, ContentPageCodec::from_buffered),
                  "next_cursor", "truncated", "");
    r.bytes_field = "bytes";
  }
  add(record("GitChange", GitChange{"p", "o", "modified", true}, write_git_change,
             GitChangeCodec::from_stream, GitChangeCodec::from_buffered),
      "status", "staged", "");
  add(record("GitRef", sample_ref(), write_git_ref, GitRefCodec::from_stream,
             GitRefCodec::from_buffered),
      "oid", "current", "");
  add(record("GitSummary", sample_summary(), write_git_summary_record, GitSummaryCodec::from_stream,
             GitSummaryCodec::from_buffered),
      "fingerprint", "", "untracked_count");
  {
    auto item = sample_item();
    item.decorations = {"HEAD"};
    auto& r = add(record("GitHistoryItem", item, write_git_history_item,
                         GitHistoryItemCodec::from_stream, GitHistoryItemCodec::from_buffered),
                  "subject", "", "authored_at_unix_ms");
    r.list_field = "decorations";
    r.list_element_text = "a string";
  }
  ShellDescriptor exited = sample_descriptor();
  exited.exit_code = -1;
  add(record("ShellDescriptor", exited, write_shell_descriptor, ShellDescriptorCodec::from_stream,
             ShellDescriptorCodec::from_buffered),
      "title", "exited", "cols");
  {
    // The snapshot has no text field of its own, so that name stays empty; its texts belong to the
    // nested descriptor.
    auto& r = add(
        record("ShellSnapshot", ShellSnapshot{exited, 1, 2, {9}, true}, write_shell_snapshot_record,
               ShellSnapshotCodec::from_stream, ShellSnapshotCodec::from_buffered),
        "", "complete_screen", "last_output_seq");
    r.bytes_field = "bytes";
  }
  // The response payloads: the workspace message rules (integers refuse a str as a wrong type).
  {
    auto& r = add(record("WorkspaceCapabilities",
                         WorkspaceCapabilities{true, false, true, false, 1, 2, 3, 4, 5, 6},
                         write_workspace_capabilities, WorkspaceCapabilitiesCodec::from_stream,
                         WorkspaceCapabilitiesCodec::from_buffered),
                  "", "git_write", "text_preview_limit");
    // Turns the stream's expected text for a str in an integer field from the marker error into
    // the wrong-type error that the buffered route gives.
    r.int_marker = false;
  }
  {
    auto& r = add(record("DirectoryPage", DirectoryPage{"src", {sample_entry()}, 3, true, false},
                         write_directory_page, DirectoryPageCodec::from_stream,
                         DirectoryPageCodec::from_buffered),
                  "path", "capped", "next_offset");
    r.int_marker = false;
    r.list_field = "entries";
    r.list_element_text = "struct DirectoryEntry";
  }
  {
    auto& r =
        add(record("FileSearchPage", FileSearchPage{{sample_entry()}, true}, write_file_search_page,
                   FileSearchPageCodec::from_stream, FileSearchPageCodec::from_buffered),
            "", "capped", "");
    r.list_field = "entries";
    r.list_element_text = "struct DirectoryEntry";
  }
  {
    auto& r =
        add(record("GitStatus", GitStatus{"main", {{"a", std::nullopt, "added", true}}, "f"},
                   write_git_status, GitStatusCodec::from_stream, GitStatusCodec::from_buffered),
            "branch", "", "");
    r.list_field = "changes";
    r.list_element_text = "struct GitChange";
  }
  {
    auto& r =
        add(record("GitHistoryPage", GitHistoryPage{{sample_item()}, "20"}, write_git_history_page,
                   GitHistoryPageCodec::from_stream, GitHistoryPageCodec::from_buffered),
            "next_cursor", "", "");
    r.list_field = "items";
    r.list_element_text = "struct GitHistoryItem";
  }
  {
    auto& r = add(record("GitCommitDetail", GitCommitDetail{sample_item(), "body", {}, {}},
                         write_git_commit_detail, GitCommitDetailCodec::from_stream,
                         GitCommitDetailCodec::from_buffered),
                  "body", "", "");
    r.list_field = "changed_paths";
    r.list_element_text = "struct GitChange";
  }
  add(record("GitMutationResult", GitMutationResult{"git-1", sample_summary()},
             write_git_mutation_result, GitMutationResultCodec::from_stream,
             GitMutationResultCodec::from_buffered),
      "operation_id", "", "");
  return out;
}

// The sample with one entry's value replaced (or its key, when `key` is given).
Bytes with_value(const RecordUnderTest& r, const std::string& field, const Bytes& value,
                 const Bytes* key = nullptr) {
  // The sample is rebuilt entry by entry from its own bytes, so the input differs from a valid map
  // in one place. Putting Wire().u(1) into is_directory of a DirectoryEntry, for example, changes
  // a single c2 into 01.
  const auto entries = testing::map_entries(r.sample);
  Bytes out = Wire().map(entries.size());
  bool found = false;
  for (const auto& e : entries) {
    const bool hit = e.name == field;
    found = found || hit;
    // With `key` given, the entry keeps its value and the `value` argument is ignored, which is
    // why that caller passes {}. The field still has to be named to find the entry.
    const Bytes& k = hit && key ? *key : e.key;
    out.insert(out.end(), k.begin(), k.end());
    const Bytes& v = hit && !key ? value : e.value;
    out.insert(out.end(), v.begin(), v.end());
  }
  // A misspelt field would give back the unchanged sample, and a case that expects "ok" would pass
  // without testing anything.
  EXPECT_TRUE(found) << r.name << " has no field " << field;
  return out;
}

Bytes positional(const RecordUnderTest& r, std::size_t extra) {
  // The values are written in their map order without the keys, which is the array form of the
  // record. The extra values are nil and are counted in the header: one extra for a five-field
  // record gives 96, the five values and c0.
  const auto entries = testing::map_entries(r.sample);
  Bytes out = Wire().arr(entries.size() + extra);
  for (const auto& e : entries) out.insert(out.end(), e.value.begin(), e.value.end());
  for (std::size_t i = 0; i < extra; ++i) out.push_back(0xc0);
  return out;
}

TEST(WorkspaceRecordRoutes, DifferencesHoldForEveryRecord) {
  struct Route {
    const char* what;
    Bytes input;
    std::string stream, buffered;  // expected prefixes; "ok" decodes
  };
  for (const RecordUnderTest& r : records_under_test()) {
    SCOPED_TRACE(r.name);
    const auto entries = testing::map_entries(r.sample);
    const std::string n = std::to_string(entries.size());
    // Index 0 in the three-byte uint 16 form. The stream decoder looks at the number and takes it
    // as the first field; the buffered one refuses this width as a field identifier, although a
    // single-byte index is accepted in the tests below.
    const Bytes uint16_key = Wire().raw("cd 00 00");
    // A bin read from the stream acts as a sequence of its bytes, so an empty one is a record with
    // no fields; a buffered bin stays a byte array and is refused. The surplus value is noticed by
    // both routes in different words: for five fields, "expected 5" on the stream and "invalid
    // length 6" from the buffer.
    std::vector<Route> routes = {
        {"the written map", r.sample, "ok " + to_hex(r.sample), "ok " + to_hex(r.sample)},
        {"first key as uint 16", with_value(r, entries[0].name, {}, &uint16_key),
         "ok " + to_hex(r.sample), "invalid type: integer `0`, expected field identifier"},
        {"positional, exact", positional(r, 0), "ok " + to_hex(r.sample), "ok " + to_hex(r.sample)},
        {"positional, one too many", positional(r, 1), "array had incorrect length, expected " + n,
         "invalid length " + std::to_string(entries.size() + 1) + ", expected " + n +
             " elements in sequence"},
        {"empty bin as the record", Wire().bin({}), "invalid length 0, expected " + r.length_text,
         "invalid type: byte array, expected " + r.struct_text},
        {"str as the record", Wire().s("yes"),
         "invalid type: string \"yes\", expected " + r.struct_text,
         "invalid type: string \"yes\", expected " + r.struct_text},
    };
    // a2 ff fe announces two bytes that are no UTF-8. The expected stream text stops after the
    // colon and leaves the rest of the message open, since the cases are compared by prefix.
    if (!r.text_field.empty()) {
      routes.push_back(
          {"invalid UTF-8 str in a text field", with_value(r, r.text_field, Wire().raw("a2 ff fe")),
           "string found to be invalid utf8: ", "invalid value: byte array, expected a string"});
      routes.push_back({"bin of UTF-8 in a text field",
                        with_value(r, r.text_field, Wire().bin({'o', 'k'})), "ok ", "ok "});
    }
    if (!r.bool_field.empty()) {
      // The stream route fails on the marker byte, before the text is read; the buffered route
      // already holds the string and can quote it.
      routes.push_back(
          {"FixStr(3) in a boolean field", with_value(r, r.bool_field, Wire().s("yes")),
           "wrong msgpack marker FixStr(3)", "invalid type: string \"yes\", expected a boolean"});
      routes.push_back({"integer in a boolean field", with_value(r, r.bool_field, Wire().u(1)),
                        "invalid type: integer `1`, expected a boolean",
                        "invalid type: integer `1`, expected a boolean"});
    }
    if (!r.int_field.empty()) {
      // "expected u" stops before the width, because the integer fields here are of different
      // widths, such as u16 and u64, and one expectation has to fit them.
      routes.push_back({"FixStr(3) in an integer field",
                        with_value(r, r.int_field, Wire().s("yes")),
                        r.int_marker ? "wrong msgpack marker FixStr(3)"
                                     : "invalid type: string \"yes\", expected u",
                        "invalid type: string \"yes\", expected u"});
      // A negative number is the right type with a value out of range, hence "invalid value",
      // while the float below is a wrong type even though it is whole.
      routes.push_back({"negative integer", with_value(r, r.int_field, Wire().i(-1)),
                        "invalid value: integer `-1`, expected u",
                        "invalid value: integer `-1`, expected u"});
      routes.push_back({"float",
                        with_value(r, r.int_field, Wire().raw("cb 3f f0 00 00 00 00 00 00")),
                        "invalid type: floating point `1.0`, expected u",
                        "invalid type: floating point `1.0`, expected u"});
    }
    if (!r.list_field.empty()) {
      // An empty bin streams as a sequence without elements, so the list is empty and the record
      // decodes; once buffered it is a byte array and no sequence.
      routes.push_back({"empty bin as a list", with_value(r, r.list_field, Wire().bin({})), "ok ",
                        "invalid type: byte array, expected a sequence"});
      routes.push_back({"map as a list", with_value(r, r.list_field, Wire().map(0)),
                        "invalid type: map, expected a sequence",
                        "invalid type: map, expected a sequence"});
      if (!r.list_element_text.empty()) {
        // 0x41 is 65, and the stream hands it to the element decoder as an integer, so the error
        // names the element type. The buffered route fails earlier, at the list itself.
        routes.push_back({"non-empty bin as a list",
                          with_value(r, r.list_field, Wire().bin({0x41})),
                          "invalid type: integer `65`, expected " + r.list_element_text,
                          "invalid type: byte array, expected a sequence"});
      }
    }
    if (!r.bytes_field.empty()) {
      // Here the buffered route is the more lenient one: a str that is no UTF-8 is held as bytes
      // and is accepted for a bytes field, while the stream rejects it when it reads the text.
      routes.push_back({"invalid UTF-8 str as bytes",
                        with_value(r, r.bytes_field, Wire().raw("a2 ff fe")),
                        "string found to be invalid utf8: ", "ok "});
      routes.push_back({"UTF-8 str as bytes", with_value(r, r.bytes_field, Wire().s("ok")),
                        "invalid type: string \"ok\", expected a sequence",
                        "invalid type: string \"ok\", expected a sequence"});
      // A bytes field may also come as an array of integers, so its elements are checked one by
      // one: a str is refused for its type and 256 for being one above the largest u8.
      routes.push_back(
          {"str as a byte element", with_value(r, r.bytes_field, Wire().arr(1).s("yes")),
           "wrong msgpack marker FixStr(3)", "invalid type: string \"yes\", expected u8"});
      routes.push_back({"256 as a byte element", with_value(r, r.bytes_field, Wire().arr(1).u(256)),
                        "invalid value: integer `256`, expected u8",
                        "invalid value: integer `256`, expected u8"});
      routes.push_back(
          {"bin as bytes", with_value(r, r.bytes_field, Wire().bin({1, 2})), "ok ", "ok "});
    }
    for (const Route& route : routes) {
      SCOPED_TRACE(route.what);
      // Records without a stream decoder have an empty function here, and calling it would throw.
      if (r.stream) {
        const std::string got = r.stream(route.input);
        // Comparison by prefix, with the whole text added to the failure message. substr accepts a
        // count beyond the end, so a shorter result is compared as it is.
        EXPECT_EQ(got.substr(0, route.stream.size()), route.stream) << got;
      }
      const std::string got = r.buffered(route.input);
      EXPECT_EQ(got.substr(0, route.buffered.size()), route.buffered) << got;
    }
  }
}

// ---- The edge cases of each record, as one table ----

template <class T, class Decode>
DecodeText stream_outcome(Decode decode) {
  // Unlike stream_text, this gives a bare "ok" for a decoded value and the complete error
  // otherwise, since the edge tables compare whole strings.
  return [=](const Bytes& input) -> std::string {
    auto got = from_stream<T>(input, decode);
    return got ? std::string("ok") : got.error().message();
  };
}
template <class T, class Decode>
DecodeText buffered_outcome(Decode decode) {
  return [=](const Bytes& input) -> std::string {
    auto got = from_buffered<T>(input, decode);
    return got ? std::string("ok") : got.error().message();
  };
}

struct Edge {
  const char* what;
  DecodeText decode;
  Bytes input;
  std::string expected;  // "ok" or the whole error text
};

void run_edges(const std::vector<Edge>& edges) {
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the label and the input bytes
  // identify the row that failed.
  for (const Edge& e : edges)
    EXPECT_EQ(e.decode(e.input), e.expected) << e.what << ": " << to_hex(e.input);
}

Bytes entry_map_without(const std::string& left_out) {
  Wire w;
  const auto entries =
      testing::map_entries(written([&](Writer& x) { write_directory_entry(x, sample_entry()); }));
  // The header is lowered by one for the entry to be skipped, so `left_out` must name a field of
  // the sample; otherwise the map would hold one entry more than it announces.
  w.map(entries.size() - 1);
  Bytes out = w;
  for (const auto& e : entries) {
    if (e.name == left_out) continue;
    out.insert(out.end(), e.key.begin(), e.key.end());
    out.insert(out.end(), e.value.begin(), e.value.end());
  }
  return out;
}

TEST(WorkspaceRecordEdges, EntriesChangesRefsAndPages) {
  const auto entry_s = stream_outcome<DirectoryEntry>(DirectoryEntryCodec::from_stream);
  const auto entry_b = buffered_outcome<DirectoryEntry>(DirectoryEntryCodec::from_buffered);
  const auto entries_s =
      stream_outcome<std::vector<DirectoryEntry>>(DirectoryEntryCodec::list_from_stream);
  const auto entries_b =
      buffered_outcome<std::vector<DirectoryEntry>>(DirectoryEntryCodec::list_from_buffered);
  const auto change_s = stream_outcome<GitChange>(GitChangeCodec::from_stream);
  const auto changes_s = stream_outcome<std::vector<GitChange>>(GitChangeCodec::list_from_stream);
  const auto ref_s = stream_outcome<GitRef>(GitRefCodec::from_stream);
  const auto page_s = stream_outcome<ContentPage>(ContentPageCodec::from_stream);
  const auto page_b = buffered_outcome<ContentPage>(ContentPageCodec::from_buffered);
  const auto archive_b = buffered_outcome<ArchiveEntry>(ArchiveEntryCodec::from_buffered);
  const auto column_b = buffered_outcome<DatabaseColumn>(DatabaseColumnCodec::from_buffered);
  const auto object_b = buffered_outcome<DatabaseObject>(DatabaseObjectCodec::from_buffered);
  const Bytes no_time =
      Wire().raw("84").s("name").s("a").s("path").s("b").s("is_directory").b(false).s("size").u(1);
  // The rows show several rules. A directory entry may drop its trailing time from an array, so
  // four values are enough, but a length error still names all five. Integer keys count fields
  // from 0, and one past the last, such as 5 here, is skipped with its value. With more than one
  // field missing, the error names the first in field order: a column without nullable and
  // primary_key reports nullable.
  const std::vector<Edge> edges = {
      {"entry of four positional values", entry_s, Wire().arr(4).s("n").s("p").b(false).u(0), "ok"},
      {"entry of four, buffered", entry_b, Wire().arr(4).s("n").s("p").b(false).u(0), "ok"},
      {"entry of three", entry_s, Wire().arr(3).s("n").s("p").b(false),
       "invalid length 3, expected struct DirectoryEntry with 5 elements"},
      {"entry without size", entry_s, entry_map_without("size"), "missing field `size`"},
      {"entry without the time", entry_s, no_time, "ok"},
      {"entry with time nil", entry_b,
       Wire()
           .map(5)
           .s("name")
           .s("a")
           .s("path")
           .s("b")
           .s("is_directory")
           .b(false)
           .s("size")
           .u(1)
           .s("modified_unix_seconds")
           .nil(),
       "ok"},
      {"entry with an extra key", entry_s,
       Wire()
           .map(5)
           .s("name")
           .s("a")
           .s("x")
           .map(1)
           .s("y")
           .arr(0)
           .s("path")
           .s("b")
           .s("is_directory")
           .b(false)
           .s("size")
           .u(1),
       "ok"},
      {"entry key equal to the field count is skipped", entry_s,
       Wire().map(5).u(5).arr(2).u(1).u(2).u(0).s("a").u(1).s("b").u(2).b(true).u(3).u(9), "ok"},
      {"entry key -1", entry_s, Wire().map(1).i(-1).nil(),
       "invalid type: integer `-1`, expected field identifier"},
      {"entry key nil", entry_b, Wire().map(1).nil().nil(),
       "invalid type: unit value, expected field identifier"},
      {"time given twice, first nil", entry_s,
       Wire().map(2).s("modified_unix_seconds").nil().s("modified_unix_seconds").u(1),
       "duplicate field `modified_unix_seconds`"},
      {"entries: empty array", entries_s, Wire().arr(0), "ok"},
      {"entries: bin on the stream", entries_s, Wire().bin({0x41}),
       "invalid type: integer `65`, expected struct DirectoryEntry"},
      {"entries: empty bin element", entries_s, Wire().arr(1).bin({}),
       "invalid length 0, expected struct DirectoryEntry with 5 elements"},
      {"entries: bin element", entries_s, Wire().arr(1).bin({0x41}),
       "invalid type: integer `65`, expected a string"},
      {"entries: a str element", entries_b, Wire().arr(1).s("x"),
       "invalid type: string \"x\", expected struct DirectoryEntry"},
      {"entries: a map", entries_s, Wire().map(0), "invalid type: map, expected a sequence"},
      {"entries: a bin, buffered", entries_b, Wire().bin({}),
       "invalid type: byte array, expected a sequence"},
      {"change of three", change_s, Wire().arr(3).s("p").nil().s("added"),
       "invalid length 3, expected struct GitChange with 4 elements"},
      {"change of four, old path nil", change_s, Wire().arr(4).s("p").nil().s("added").b(true),
       "ok"},
      {"change without old_path", change_s,
       Wire().map(3).s("path").s("p").s("status").s("typechange").s("staged").b(false), "ok"},
      {"change without status", change_s, Wire().map(2).s("path").s("p").s("staged").b(false),
       "missing field `status`"},
      {"changes: bin on the stream", changes_s, Wire().bin({0x41}),
       "invalid type: integer `65`, expected struct GitChange"},
      {"changes: empty bin element", changes_s, Wire().arr(1).bin({}),
       "invalid length 0, expected struct GitChange with 4 elements"},
      {"ref of four", ref_s, Wire().arr(4).s("n").s("s").s("k").b(true),
       "invalid length 4, expected struct GitRef with 5 elements"},
      {"ref without oid", ref_s,
       Wire().map(4).s("name").s("n").s("short_name").s("s").s("kind").s("k").s("current").b(true),
       "missing field `oid`"},
      {"ref from a bin", ref_s, Wire().bin({0x67}),
       "invalid type: integer `103`, expected a string"},
      {"ref keys reversed, extra key", ref_s,
       Wire()
           .map(6)
           .s("oid")
           .s("o")
           .s("current")
           .b(false)
           .s("upstream")
           .arr(1)
           .nil()
           .s("kind")
           .s("k")
           .s("short_name")
           .s("s")
           .s("name")
           .s("n"),
       "ok"},
      {"ref name twice", ref_s, Wire().map(2).s("name").s("a").s("name").s("b"),
       "duplicate field `name`"},
      {"page [bin, nil, false]", page_s, Wire().arr(3).bin({1}).nil().b(false), "ok"},
      {"page [bin, nil]", page_s, Wire().arr(2).bin({1}).nil(),
       "invalid length 2, expected struct ContentPage with 3 elements"},
      {"page from a bin", page_s, Wire().bin({0x41}),
       "invalid type: integer `65`, expected a sequence"},
      {"page from an empty bin", page_s, Wire().bin({}),
       "invalid length 0, expected struct ContentPage with 3 elements"},
      {"page without truncated", page_s, Wire().map(1).s("bytes").bin({1}),
       "missing field `truncated`"},
      {"page without either", page_b, Wire().map(0), "missing field `bytes`"},
      {"page with empty bytes as 0x90", page_b,
       Wire().map(2).s("bytes").arr(0).s("truncated").b(true), "ok"},
      {"page cursor of another kind", page_s, Wire().map(1).s("next_cursor").u(3),
       "invalid type: integer `3`, expected a string"},
      {"page truncated nil", page_s, Wire().map(1).s("truncated").nil(),
       "invalid type: unit value, expected a boolean"},
      {"archive entry of three", archive_b, Wire().arr(3).s("a").b(false).u(1), "ok"},
      {"archive entry of two", archive_b, Wire().arr(2).s("a").b(false),
       "invalid length 2, expected struct ArchiveEntry with 4 elements"},
      {"object of three", object_b, Wire().arr(3).s("t").s("table").nil(),
       "invalid length 3, expected struct DatabaseObject with 4 elements"},
      {"object table_name nil", object_b,
       Wire()
           .map(4)
           .s("name")
           .s("t")
           .s("kind")
           .s("trigger")
           .s("table_name")
           .nil()
           .s("columns")
           .arr(0),
       "ok"},
      {"object table_name twice", object_b,
       Wire().map(2).s("table_name").nil().s("table_name").s("x"), "duplicate field `table_name`"},
      {"object columns as a bin", object_b, Wire().map(1).s("columns").bin({}),
       "invalid type: byte array, expected a sequence"},
      {"column without primary_key", column_b,
       Wire().map(3).s("name").s("a").s("declared_type").s("").s("nullable").b(true),
       "missing field `primary_key`"},
      {"column without nullable and primary_key", column_b,
       Wire().map(2).s("name").s("a").s("declared_type").s(""), "missing field `nullable`"},
  };
  run_edges(edges);
}

TEST(WorkspaceRecordEdges, SummaryHistoryAndShells) {
  const auto summary_s = stream_outcome<GitSummary>(GitSummaryCodec::from_stream);
  const auto summary_b = buffered_outcome<GitSummary>(GitSummaryCodec::from_buffered);
  const auto item_s = stream_outcome<GitHistoryItem>(GitHistoryItemCodec::from_stream);
  const auto item_b = buffered_outcome<GitHistoryItem>(GitHistoryItemCodec::from_buffered);
  const auto items_s =
      stream_outcome<std::vector<GitHistoryItem>>(GitHistoryItemCodec::list_from_stream);
  const auto shell_s = stream_outcome<ShellDescriptor>(ShellDescriptorCodec::from_stream);
  const auto shell_b = buffered_outcome<ShellDescriptor>(ShellDescriptorCodec::from_buffered);
  const auto snapshot_s = stream_outcome<ShellSnapshot>(ShellSnapshotCodec::from_stream);
  const auto snapshot_b = buffered_outcome<ShellSnapshot>(ShellSnapshotCodec::from_buffered);
  const auto shells_s =
      stream_outcome<std::vector<ShellDescriptor>>(ShellDescriptorCodec::list_from_stream);
  // Builds a summary around a raw encoding of `ahead`, so a test can use a form the writer would
  // not choose, such as d0 05. The map has seven entries: upstream is left out, which a summary
  // allows.
  auto summary = [](const Bytes& ahead) {
    Bytes out = Wire().map(7).s("branch").s("m").s("ahead");
    out.insert(out.end(), ahead.begin(), ahead.end());
    const Bytes rest = Wire()
                           .s("behind")
                           .u(0)
                           .s("staged_count")
                           .u(0)
                           .s("unstaged_count")
                           .u(0)
                           .s("untracked_count")
                           .u(0)
                           .s("fingerprint")
                           .s("f");
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  };
  const Bytes item_map = written([&](Writer& w) { write_git_history_item(w, sample_item()); });
  // Rebuilds the item with its entries in reverse order and the keys chosen by `key_for`, which
  // gets the field's index and its original key. The values are copied unchanged, so a decoder
  // that went by position would mix the fields up.
  auto item_keyed = [&](auto&& key_for) {
    const auto entries = testing::map_entries(item_map);
    Bytes out = Wire().map(entries.size());
    // The decrement sits in the condition, so i runs from 6 down to 0 and the unsigned index does
    // not wrap inside the body.
    for (std::size_t i = entries.size(); i-- > 0;) {
      const Bytes key = key_for(i, entries[i].key);
      out.insert(out.end(), key.begin(), key.end());
      out.insert(out.end(), entries[i].value.begin(), entries[i].value.end());
    }
    return out;
  };
  const Bytes reversed = item_keyed([](std::size_t, const Bytes& key) { return key; });
  // Keys become 6, 5, ... 0: small integers that stand for the fields by their place in the
  // written order.
  const Bytes by_index = item_keyed([](std::size_t i, const Bytes&) { return Bytes(Wire().u(i)); });
  // Two unknown entries go in front of the real ones: a nested map under `extra`, and index 7, one
  // past the last field. The item's bytes are appended without their own header, which is why
  // copying starts at begin() + 1.
  Bytes with_extra = Wire().raw("88").s("extra").map(1).s("n").arr(1).u(1).u(7).u(1);
  with_extra.insert(with_extra.end(), item_map.begin() + 1, item_map.end());
  // Nine entries follow, seven of the item and two unknown ones, so the provisional header 88 is
  // replaced by 89.
  with_extra[0] = 0x89;
  // 88 announces eight entries: the key 200 as uint 8 (cc c8) with the value 0, then the seven
  // real ones. The next input does the same with 300, which needs uint 16 (cd 01 2c).
  Bytes key_200 = Wire().raw("88 cc c8 00");
  key_200.insert(key_200.end(), item_map.begin() + 1, item_map.end());
  Bytes key_300 = Wire().raw("88 cd 01 2c 00");
  key_300.insert(key_300.end(), item_map.begin() + 1, item_map.end());
  // Six fixed fields and a seventh entry whose key and value the caller supplies as bytes, so that
  // the place of exit_code can be taken by an index, an unknown key or a value out of range.
  auto descriptor = [](const Bytes& key, const Bytes& value) {
    Bytes out = Wire()
                    .map(7)
                    .s("shell_id")
                    .s("s")
                    .s("title")
                    .s("t")
                    .s("cols")
                    .u(1)
                    .s("rows")
                    .u(1)
                    .s("last_output_seq")
                    .u(0)
                    .s("exited")
                    .b(false);
    out.insert(out.end(), key.begin(), key.end());
    out.insert(out.end(), value.begin(), value.end());
    return out;
  };
  // Integer keys behave differently on the two routes: the buffered one skips the unknown indices
  // 7 and 200 but refuses 300, which the stream skips. A range error ends the decode at once, so
  // the row with cols 65536 reports the value although the other fields are missing. Some integer
  // limits are taken from both sides, for example 4294967295 and 4294967296 for a count.
  const std::vector<Edge> edges = {
      {"count 4294967295", summary_s, summary(Wire().u(4294967295u)), "ok"},
      {"count 4294967296", summary_s, summary(Wire().u(std::uint64_t{1} << 32)),
       "invalid value: integer `4294967296`, expected u32"},
      {"count -1", summary_b, summary(Wire().i(-1)), "invalid value: integer `-1`, expected u32"},
      {"count 5 signed", summary_s, summary(Wire().raw("d0 05")), "ok"},
      {"summary without behind and fingerprint", summary_s, Wire().map(1).s("branch").s("m"),
       "missing field `ahead`"},
      {"summary of seven", summary_s, Wire().arr(7).s("m").nil().u(1).u(1).u(1).u(1).u(1),
       "invalid length 7, expected struct GitSummary with 8 elements"},
      {"summary of eight with nil upstream", summary_b,
       Wire().arr(8).s("m").nil().u(1).u(1).u(1).u(1).u(1).s("f"), "ok"},
      {"summary from an empty bin", summary_s, Wire().bin({}),
       "invalid length 0, expected struct GitSummary with 8 elements"},
      {"summary from a bin", summary_s, Wire().bin({0x41}),
       "invalid type: integer `65`, expected a string"},
      {"summary from a bin, buffered", summary_b, Wire().bin({0x41}),
       "invalid type: byte array, expected struct GitSummary"},
      {"summary count as a str", summary_s, summary(Wire().s("abc")),
       "wrong msgpack marker FixStr(3)"},
      {"summary count as a str, buffered", summary_b, summary(Wire().s("abc")),
       "invalid type: string \"abc\", expected u32"},
      {"item keys reversed", item_s, reversed, "ok"},
      {"item keys as indices", item_b, by_index, "ok"},
      {"item with an extra nested key and key 7", item_s, with_extra, "ok"},
      {"item, buffered key 200 (uint 8) skipped", item_b, key_200, "ok"},
      {"item, buffered key 300 (uint 16)", item_b, key_300,
       "invalid type: integer `300`, expected field identifier"},
      {"item, streamed key 300 skipped", item_s, key_300, "ok"},
      {"item without subject and parent_oids", item_s,
       Wire().map(2).s("oid").s("o").s("short_oid").s("s"), "missing field `subject`"},
      {"item of six", item_s, Wire().arr(6).s("").s("").s("").s("").u(0).arr(0),
       "invalid length 6, expected struct GitHistoryItem with 7 elements"},
      {"item of none", item_b, Wire().arr(0),
       "invalid length 0, expected struct GitHistoryItem with 7 elements"},
      {"item from an empty bin", item_s, Wire().bin({}),
       "invalid length 0, expected struct GitHistoryItem with 7 elements"},
      {"decorations as an empty bin", item_s,
       Wire().arr(7).s("").s("").s("").s("").u(0).bin({}).arr(0), "ok"},
      {"decorations as an empty bin, buffered", item_b,
       Wire().arr(7).s("").s("").s("").s("").u(0).bin({}).arr(0),
       "invalid type: byte array, expected a sequence"},
      {"decoration of another kind", item_s,
       Wire().arr(7).s("").s("").s("").s("").u(0).arr(1).u(1).arr(0),
       "invalid type: integer `1`, expected a string"},
      {"time negative", item_s, Wire().arr(7).s("").s("").s("").s("").i(-1).arr(0).arr(0),
       "invalid value: integer `-1`, expected u64"},
      {"items from an empty bin", items_s, Wire().bin({}), "ok"},
      {"items from a bin", items_s, Wire().bin({7}),
       "invalid type: integer `7`, expected struct GitHistoryItem"},
      {"descriptor without exit_code", shell_s,
       Wire()
           .map(6)
           .s("shell_id")
           .s("s")
           .s("title")
           .s("t")
           .s("cols")
           .u(1)
           .s("rows")
           .u(1)
           .s("last_output_seq")
           .u(0)
           .s("exited")
           .b(false),
       "ok"},
      {"descriptor of six", shell_s, Wire().arr(6).s("s").s("t").u(1).u(1).u(0).b(false),
       "invalid length 6, expected struct ShellDescriptor with 7 elements"},
      {"cols 65536", shell_b, Wire().map(1).s("cols").u(65536),
       "invalid value: integer `65536`, expected u16"},
      {"exit code 2147483648", shell_s, descriptor(Wire().s("exit_code"), Wire().u(2147483648u)),
       "invalid value: integer `2147483648`, expected i32"},
      {"exit code -2147483648", shell_b, descriptor(Wire().s("exit_code"), Wire().i(-2147483648LL)),
       "ok"},
      {"key 6 sets exit_code", shell_s, descriptor(Wire().u(6), Wire().i(-3)), "ok"},
      {"key 7 skipped", shell_b, descriptor(Wire().u(7), Wire().arr(1).nil()), "ok"},
      {"negative key", shell_s, descriptor(Wire().i(-6), Wire().nil()),
       "invalid type: integer `-6`, expected field identifier"},
      {"descriptor from a bin", shell_s, Wire().bin({0x41}),
       "invalid type: integer `65`, expected a string"},
      {"snapshot from a bin", snapshot_s, Wire().bin({0x41}),
       "invalid type: integer `65`, expected struct ShellDescriptor"},
      {"snapshot from a bin, buffered", snapshot_b, Wire().bin({0x41}),
       "invalid type: byte array, expected struct ShellSnapshot"},
      {"snapshot from an empty bin", snapshot_s, Wire().bin({}),
       "invalid length 0, expected struct ShellSnapshot with 5 elements"},
      {"snapshot complete_screen as 1", snapshot_s, Wire().map(1).s("complete_screen").u(1),
       "invalid type: integer `1`, expected a boolean"},
      {"empty shell list", shells_s, Wire().arr(0), "ok"},
      {"shell list from a bin", shells_s, Wire().bin({7}),
       "invalid type: integer `7`, expected struct ShellDescriptor"},
  };
  run_edges(edges);
  // What those decode to.
  Bytes descriptor_6 = descriptor(Wire().u(6), Wire().i(-3));
  EXPECT_EQ(
      from_stream<ShellDescriptor>(descriptor_6, ShellDescriptorCodec::from_stream)->exit_code, -3);
  // A default snapshot writes its empty bytes as the array 90; this shows that the buffered route
  // turns it back into an empty byte vector.
  const Bytes empty_bytes =
      written([&](Writer& w) { write_shell_snapshot_record(w, ShellSnapshot{}); });
  EXPECT_TRUE(
      from_buffered<ShellSnapshot>(empty_bytes, ShellSnapshotCodec::from_buffered)->bytes.empty());
  EXPECT_EQ(from_stream<GitHistoryItem>(reversed, GitHistoryItemCodec::from_stream).value(),
            sample_item());
  EXPECT_EQ(from_buffered<GitHistoryItem>(by_index, GitHistoryItemCodec::from_buffered).value(),
            sample_item());
  EXPECT_EQ(
      from_stream<GitSummary>(summary(Wire().raw("d0 05")), GitSummaryCodec::from_stream)->ahead,
      5u);
}

TEST(WorkspaceRecordEdges, FilePreviews) {
  const auto s = stream_outcome<FilePreview>(decode_file_preview_from_stream);
  const auto b = buffered_outcome<FilePreview>(decode_file_preview_from_buffered);
  const std::string kinds = "one of `text`, `image`, `archive`, `database`, `binary`, `too_large`";
  // Makes an image preview with three parts left open as raw encodings. The map announces seven
  // entries: kind, path, mime, width, height, bytes and truncated; height is 1 throughout.
  auto image = [](const Bytes& kind, const Bytes& width, const Bytes& bytes) {
    Bytes out = Wire().map(7).s("kind");
    for (const Bytes* part : {&kind}) out.insert(out.end(), part->begin(), part->end());
    const Bytes mid = Wire().s("path").s("p").s("mime").s("image/png").s("width");
    out.insert(out.end(), mid.begin(), mid.end());
    out.insert(out.end(), width.begin(), width.end());
    const Bytes h = Wire().s("height").u(1).s("bytes");
    out.insert(out.end(), h.begin(), h.end());
    out.insert(out.end(), bytes.begin(), bytes.end());
    const Bytes t = Wire().s("truncated").b(false);
    out.insert(out.end(), t.begin(), t.end());
    return out;
  };
  // In a map the tag may come first or last; in the array form it is the first element. An array
  // error counts without the tag: three elements with `text` in front are reported as length 2,
  // and four with `binary` as length 3. A str in width gives the wording of the buffered route
  // even when streamed, but a uint 16 tag is accepted on the stream and refused once buffered.
  const std::vector<Edge> edges = {
      {"too_large positional", s, Wire().arr(4).s("too_large").s("p").u(900).u(512), "ok"},
      {"text of two fields", s, Wire().arr(3).s("text").s("p").s("rust"),
       "invalid length 2, expected struct variant FilePreview::Text with 4 elements"},
      {"kind Text", s, Wire().map(1).s("kind").s("Text"),
       "unknown variant `Text`, expected " + kinds},
      {"kind 1 is an image", s, image(Wire().u(1), Wire().u(1), Wire().bin({1})), "ok"},
      {"kind 1 as uint 16, buffered", b,
       image(Wire().raw("cd 00 01"), Wire().u(1), Wire().bin({1})),
       "invalid type: integer `1`, expected variant identifier"},
      {"kind 1 as uint 16, streamed", s,
       image(Wire().raw("cd 00 01"), Wire().u(1), Wire().bin({1})), "ok"},
      {"kind 6", s, Wire().map(1).s("kind").u(6),
       "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {"no kind", b,
       Wire()
           .map(4)
           .s("path")
           .s("p")
           .s("language")
           .s("l")
           .s("content")
           .s("")
           .s("truncated")
           .b(false),
       "missing field `kind`"},
      {"two kinds", s, Wire().map(2).s("kind").s("text").s("kind").s("text"),
       "duplicate field `kind`"},
      {"kind last", s, Wire().map(3).s("path").s("a").s("size").u(3).s("kind").s("binary"), "ok"},
      {"kind as a bool", s, Wire().map(1).s("kind").b(true),
       "invalid type: boolean `true`, expected variant identifier"},
      {"a str", b, Wire().s("text"),
       "invalid type: string \"text\", expected internally tagged enum FilePreview"},
      {"width 4294967296", s,
       image(Wire().s("image"), Wire().u(std::uint64_t{1} << 32), Wire().bin({1})),
       "invalid value: integer `4294967296`, expected u32"},
      {"width -1", b, image(Wire().s("image"), Wire().i(-1), Wire().bin({1})),
       "invalid value: integer `-1`, expected u32"},
      {"width as a str", s, image(Wire().s("image"), Wire().s("abc"), Wire().bin({1})),
       "invalid type: string \"abc\", expected u32"},
      {"image bytes as a str", s, image(Wire().s("image"), Wire().u(1), Wire().s("ab")),
       "invalid type: string \"ab\", expected a sequence"},
      {"image bytes as 0x90", s, image(Wire().s("image"), Wire().u(1), Wire().arr(0)), "ok"},
      {"image bytes as integers", b, image(Wire().s("image"), Wire().u(1), Wire().arr(2).u(1).i(2)),
       "ok"},
      {"text without truncated", s,
       Wire().map(4).s("kind").s("text").s("path").s("p").s("language").s("l").s("content").s(""),
       "missing field `truncated`"},
      {"database without objects", s,
       Wire()
           .map(5)
           .s("kind")
           .s("database")
           .s("path")
           .s("p")
           .s("format")
           .s("sqlite")
           .s("size")
           .u(1)
           .s("has_more")
           .b(false),
       "missing field `objects`"},
      {"archive entries empty", s,
       Wire()
           .map(5)
           .s("kind")
           .s("archive")
           .s("path")
           .s("p")
           .s("format")
           .s("zip")
           .s("entries")
           .arr(0)
           .s("has_more")
           .b(false),
       "ok"},
      {"archive entry malformed", s,
       Wire()
           .map(5)
           .s("kind")
           .s("archive")
           .s("path")
           .s("p")
           .s("format")
           .s("zip")
           .s("entries")
           .arr(1)
           .arr(1)
           .s("a")
           .s("has_more")
           .b(false),
       "invalid length 1, expected struct ArchiveEntry with 4 elements"},
      {"an unknown key beside the tag", s,
       Wire().map(4).s("kind").s("binary").s("path").s("a").s("zz").arr(0).s("size").u(3), "ok"},
      {"a nil key beside the tag", s,
       Wire().map(3).s("kind").s("binary").nil().u(1).s("path").s("a"),
       "invalid type: unit value, expected field identifier"},
      {"a binary of too many", b, Wire().arr(4).s("binary").s("a").u(1).u(2),
       "invalid length 3, expected 2 elements in sequence"},
      {"an empty array", s, Wire().arr(0), "missing field `kind`"},
  };
  run_edges(edges);
  // The two orders are decoded on different routes, tag first from the stream and tag last from
  // the buffer, and must give the same value.
  const Bytes first = Wire().map(3).s("kind").s("binary").s("path").s("a").s("size").u(3);
  const Bytes last = Wire().map(3).s("path").s("a").s("size").u(3).s("kind").s("binary");
  EXPECT_EQ(from_stream<FilePreview>(first, decode_file_preview_from_stream).value(),
            from_buffered<FilePreview>(last, decode_file_preview_from_buffered).value());
  // After the tag the positional values fill the members in order, so 900 must land in the second
  // member and 512 in the third.
  const FilePreview large =
      from_stream<FilePreview>(Wire().arr(4).s("too_large").s("p").u(900).u(512),
                               decode_file_preview_from_stream)
          .value();
  EXPECT_EQ(large, FilePreview(FilePreviewTooLarge{"p", 900, 512}));
  // Written back, the preview is a map of four entries, the tag included, although it was read
  // from an array.
  EXPECT_EQ(written([&](Writer& w) { write_file_preview(w, large); })[0], 0x84);
  const FilePreview wide = FilePreviewImage{"p", "image/png", 70000, 1, {}, false};
  EXPECT_EQ(from_stream<FilePreview>(written([&](Writer& w) { write_file_preview(w, wide); }),
                                     decode_file_preview_from_stream)
                .value(),
            wide);
}

// A response value through the whole union reading, tag first or content first.
std::string response_outcome(const Bytes& input) {
  Reader r(input);
  auto got = decode_workspace_response(r);
  return got ? std::string("ok") : got.error().message();
}

Bytes tagged(const std::string& kind, const Bytes& value, bool value_first = false) {
  // Wire::raw takes hex text, so the finished value is turned into hex to be put into the map
  // unchanged. With value_first the content arrives before its kind is known and has to be held,
  // which gives the errors of the buffered route; with the kind first it is decoded straight from
  // the stream.
  if (value_first) return Wire().map(2).s("value").raw(to_hex(value)).s("kind").s(kind);
  return Wire().map(2).s("kind").s(kind).s("value").raw(to_hex(value));
}

TEST(WorkspaceRecordEdges, ResponsePayloads) {
  const DecodeText resp = response_outcome;
  // An immediately called lambda, because the entries are made in loops. Indices 0 to 3 are the
  // flags, 4 to 9 the numbers, and 10, one past the last field, carries a nested array that must
  // be skipped: 4 + 6 + 1 = 11 entries.
  const Bytes caps_by_index = [] {
    Wire w;
    w.map(11);
    for (int i = 0; i < 4; ++i) w.u(i).b(true);
    for (int i = 4; i < 10; ++i) w.u(i).u(3);
    w.u(10).arr(1).nil();
    return w.bytes();
  }();
  // Several rows come in pairs that differ in the order of kind and value, and the expected error
  // changes with the route. For `files twice` the second value is c1, a byte MessagePack leaves
  // unused, so the duplicate must be reported before that value is read. A response may itself be
  // a bin: 06 00 is read as kind index 6, the git diff, with the integer 0 as its value.
  std::vector<Edge> edges = {
      {"capabilities keyed by index", resp, tagged("capabilities", caps_by_index), "ok"},
      {"capabilities of nine", resp,
       tagged("capabilities",
              Wire().arr(9).b(true).b(true).b(true).b(true).u(1).u(1).u(1).u(1).u(1)),
       "invalid length 9, expected struct WorkspaceCapabilities with 10 elements"},
      {"shell_limit d0 05", resp,
       tagged("capabilities",
              Wire().arr(10).b(true).b(true).b(true).b(true).u(1).u(1).u(1).u(1).u(1).raw("d0 05")),
       "ok"},
      {"shell_limit -1", resp, tagged("capabilities", Wire().map(1).s("shell_limit").i(-1)),
       "invalid value: integer `-1`, expected u8"},
      {"page size 65536", resp,
       tagged("capabilities", Wire().map(1).s("directory_page_size").u(65536)),
       "invalid value: integer `65536`, expected u16"},
      {"capabilities from bin 01", resp, tagged("capabilities", Wire().bin({1})),
       "invalid type: integer `1`, expected a boolean"},
      {"capabilities from an empty bin", resp, tagged("capabilities", Wire().bin({})),
       "invalid length 0, expected struct WorkspaceCapabilities with 10 elements"},
      {"capabilities bin, value first", resp, tagged("capabilities", Wire().bin({1}), true),
       "invalid type: byte array, expected struct WorkspaceCapabilities"},
      {"files twice, second malformed", resp,
       tagged("capabilities", Wire().map(2).s("files").b(true).s("files").raw("c1")),
       "duplicate field `files`"},
      {"directory page of two", resp, tagged("directory", Wire().arr(2).s("src").arr(0)),
       "invalid length 2, expected struct DirectoryPage with 5 elements"},
      {"directory page from bin 41", resp, tagged("directory", Wire().bin({0x41})),
       "invalid type: integer `65`, expected a string"},
      {"directory page, next_offset nil", resp,
       tagged("directory",
              Wire()
                  .map(4)
                  .s("path")
                  .s("p")
                  .s("entries")
                  .arr(0)
                  .s("has_more")
                  .b(false)
                  .s("capped")
                  .b(false),
              true),
       "ok"},
      {"search page keys swapped", resp,
       tagged("file_search", Wire().map(2).s("capped").b(false).s("entries").arr(0)), "ok"},
      {"search page without capped", resp, tagged("file_search", Wire().map(1).s("entries").arr(0)),
       "missing field `capped`"},
      {"search page [[], true]", resp, tagged("file_search", Wire().arr(2).arr(0).b(true)), "ok"},
      {"search page [[]]", resp, tagged("file_search", Wire().arr(1).arr(0)),
       "invalid length 1, expected struct FileSearchPage with 2 elements"},
      {"search page from bin 41", resp, tagged("file_search", Wire().bin({0x41})),
       "invalid type: integer `65`, expected a sequence"},
      {"status with an extra key", resp,
       tagged("git_status", Wire()
                                .map(4)
                                .s("branch")
                                .s("m")
                                .s("ahead")
                                .u(1)
                                .s("changes")
                                .arr(0)
                                .s("fingerprint")
                                .s("f")),
       "ok"},
      {"status branch twice", resp,
       tagged("git_status", Wire().map(2).s("branch").s("m").s("branch").s("n")),
       "duplicate field `branch`"},
      {"status from an empty bin", resp, tagged("git_status", Wire().bin({})),
       "invalid length 0, expected struct GitStatus with 3 elements"},
      {"status from an empty bin, value first", resp, tagged("git_status", Wire().bin({}), true),
       "invalid type: byte array, expected struct GitStatus"},
      {"too_large preview", resp,
       tagged("file", Wire()
                          .map(4)
                          .s("kind")
                          .s("too_large")
                          .s("path")
                          .s("a")
                          .s("size")
                          .u(12)
                          .s("limit")
                          .u(10)),
       "ok"},
      {"history with items only", resp, tagged("git_history", Wire().map(1).s("items").arr(0)),
       "ok"},
      {"history without items", resp, tagged("git_history", Wire().map(1).s("next_cursor").s("20")),
       "missing field `items`"},
      {"history cursor twice", resp,
       tagged("git_history", Wire().map(2).s("next_cursor").nil().s("next_cursor").s("20")),
       "duplicate field `next_cursor`"},
      {"history [[]]", resp, tagged("git_history", Wire().arr(1).arr(0)),
       "invalid length 1, expected struct GitHistoryPage with 2 elements"},
      {"history [[], nil, 5]", resp, tagged("git_history", Wire().arr(3).arr(0).nil().u(5)),
       "array had incorrect length, expected 2"},
      {"history [[], nil, 5], value first", resp,
       tagged("git_history", Wire().arr(3).arr(0).nil().u(5), true),
       "invalid length 3, expected 2 elements in sequence"},
      {"history from c4 00", resp, tagged("git_history", Wire().bin({})),
       "invalid length 0, expected struct GitHistoryPage with 2 elements"},
      {"history from c4 01 07", resp, tagged("git_history", Wire().bin({7})),
       "invalid type: integer `7`, expected a sequence"},
      {"history from c4 01 07, value first", resp, tagged("git_history", Wire().bin({7}), true),
       "invalid type: byte array, expected struct GitHistoryPage"},
      {"detail from c4 01 2a", resp, tagged("git_commit_detail", Wire().bin({42})),
       "invalid type: integer `42`, expected struct GitHistoryItem"},
      {"detail without body and diff", resp,
       tagged("git_commit_detail",
              Wire()
                  .map(2)
                  .s("item")
                  .raw(to_hex(written([&](Writer& w) { write_git_history_item(w, {}); })))
                  .s("changed_paths")
                  .arr(0)),
       "missing field `body`"},
      {"detail key items", resp, tagged("git_commit_detail", Wire().map(1).s("items").arr(0)),
       "missing field `item`"},
      {"detail of three", resp,
       tagged("git_commit_detail",
              Wire()
                  .arr(3)
                  .raw(to_hex(written([&](Writer& w) { write_git_history_item(w, {}); })))
                  .s("b")
                  .arr(0)),
       "invalid length 3, expected struct GitCommitDetail with 4 elements"},
      {"detail changed_paths twice", resp,
       tagged("git_commit_detail",
              Wire().map(2).s("changed_paths").arr(0).s("changed_paths").arr(0)),
       "duplicate field `changed_paths`"},
      {"refs empty bin", resp, tagged("git_refs", Wire().bin({})), "ok"},
      {"refs empty bin, value first", resp, tagged("git_refs", Wire().bin({}), true),
       "invalid type: byte array, expected a sequence"},
      {"refs from c4 01 07", resp, tagged("git_refs", Wire().bin({7})),
       "invalid type: integer `7`, expected struct GitRef"},
      {"refs, a ref of six, value first", resp,
       tagged("git_refs", Wire().arr(1).arr(6).s("n").s("s").s("k").b(true).s("o").nil(), true),
       "invalid length 6, expected 5 elements in sequence"},
      {"shell list from c4 01 07", resp, tagged("shell_list", Wire().bin({7})),
       "invalid type: integer `7`, expected struct ShellDescriptor"},
      {"mutation empty array", resp, tagged("git_mutation", Wire().arr(0)),
       "invalid length 0, expected struct GitMutationResult with 2 elements"},
      {"mutation empty bin", resp, tagged("git_mutation", Wire().bin({})),
       "invalid length 0, expected struct GitMutationResult with 2 elements"},
      {"mutation from bin 67", resp, tagged("git_mutation", Wire().bin({0x67})),
       "invalid type: integer `103`, expected a string"},
      {"mutation empty map", resp, tagged("git_mutation", Wire().map(0)),
       "missing field `operation_id`"},
      {"mutation of three, value first", resp,
       tagged("git_mutation",
              Wire()
                  .arr(3)
                  .s("o")
                  .raw(to_hex(written([&](Writer& w) { write_git_summary_record(w, {}); })))
                  .nil(),
              true),
       "invalid length 3, expected 2 elements in sequence"},
      {"union bin 06 00", resp, Wire().bin({6, 0}),
       "invalid type: integer `0`, expected struct ContentPage"},
      {"union bin 03 00", resp, Wire().bin({3, 0}),
       "invalid type: integer `0`, expected internally tagged enum FilePreview"},
  };
  // A commit detail keyed 3, 2, 1, 0 reads like the written order.
  const GitCommitDetail detail{
      sample_item(), "b", {{"a", std::nullopt, "added", true}}, {{1}, std::nullopt, false}};
  const auto entries =
      testing::map_entries(written([&](Writer& w) { write_git_commit_detail(w, detail); }));
  Bytes by_index = Wire().map(4);
  for (std::size_t i = 4; i-- > 0;) {
    const Bytes key = Wire().u(i);
    by_index.insert(by_index.end(), key.begin(), key.end());
    by_index.insert(by_index.end(), entries[i].value.begin(), entries[i].value.end());
  }
  edges.push_back({"detail keyed 3, 2, 1, 0", resp, tagged("git_commit_detail", by_index), "ok"});
  run_edges(edges);
  // The table shows that the reversed form is accepted; here the result is compared with the
  // original, which proves the four parts reached their own fields.
  const Bytes detail_wire = tagged("git_commit_detail", by_index);
  Reader r(detail_wire);
  auto back = decode_workspace_response(r);
  ASSERT_TRUE(back);
  EXPECT_EQ(*workspace_payload<K::kGitCommitDetail>(*back), detail);
  // shell_created and shell_snapshot carry the same record.
  const ShellSnapshot snap{sample_descriptor(), 1, 2, {3}, true};
  // Both kinds have the same payload type, so equal payloads would not reveal a swapped kind; it
  // is compared separately.
  for (const WorkspaceResponse& shell : {make_workspace_response<K::kShellCreated>(snap),
                                         make_workspace_response<K::kShellSnapshot>(snap)}) {
    const Bytes wire = response_bytes(shell);
    Reader rr(wire);
    auto got = decode_workspace_response(rr);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->kind(), shell.kind());
    EXPECT_TRUE(got->payload == shell.payload);
  }
}

// ---- Events ----

Bytes plain_bytes(const PlainMsg& message) {
  // The size function must agree with the real length; if encoding fails, it is compared with 0
  // and an empty vector is returned, so the calling test goes on.
  auto out = encode_plain_msg(message);
  EXPECT_TRUE(out.has_value());
  EXPECT_EQ(plain_msg_encoded_size(message), out ? out->size() : 0);
  return out ? *out : Bytes{};
}

std::string event_outcome(const Bytes& input) {
  Reader r(input);
  auto got = decode_workspace_event(r);
  return got ? std::string("ok") : got.error().message();
}
std::string envelope_outcome(const Bytes& input) {
  Reader r(input);
  auto got = decode_workspace_event_envelope(r);
  return got ? std::string("ok") : got.error().message();
}

Bytes event_of(const std::string& kind, const Bytes& value, bool value_first = false) {
  return tagged(kind, value, value_first);
}

TEST(WorkspaceEvents, WrittenForms) {
  const WorkspaceEventEnvelope exit{"p1", 300, ShellExitEvent{"s1", -1}};
  const Bytes wire = plain_bytes(PlainMsg{exit});
  // The 93 bytes are 17 for the message map and its key, 34 for the envelope up to and including
  // the key event, 23 for the event's map, its tag and the key value, and 19 for the exit itself.
  EXPECT_EQ(wire.size(), 93u);
  const Bytes expected = Wire()
                             .map(1)
                             .s("workspace_event")
                             .map(3)
                             .s("project_id")
                             .s("p1")
                             .s("event_seq")
                             .raw("cd 01 2c")
                             .s("event")
                             .map(2)
                             .s("kind")
                             .s("shell_exit")
                             .s("value")
                             .map(2)
                             .s("shell_id")
                             .s("s1")
                             .s("code")
                             .raw("ff");
  EXPECT_EQ(to_hex(wire), to_hex(expected));
  // The absent percent and success are written as nil with their keys, in contrast to the time of
  // a directory entry.
  const GitProgressEvent progress{"op", "summary", "m", std::nullopt, false, std::nullopt};
  const std::string progress_hex =
      to_hex(written([&](Writer& w) { write_workspace_event(w, progress); }));
  EXPECT_TRUE(progress_hex.ends_with(
      to_hex(Wire().s("percent").nil().s("completed").b(false).s("success").nil())));
  const Bytes empty = written([&](Writer& w) {
    write_workspace_event(w, ShellOutputEvent{"s", 1, {}});
  });
  EXPECT_TRUE(to_hex(empty).ends_with("a5 62 79 74 65 73 90"));
  // 256 is the first length that needs the two-byte bin header, c5 01 00.
  const Bytes big = written([&](Writer& w) {
    write_workspace_event(w, ShellOutputEvent{"s", 1, Bytes(256, 7)});
  });
  EXPECT_NE(to_hex(big).find("a5 62 79 74 65 73 c5 01 00"), std::string::npos);
  // Each kind, absent optionals included, reads back equal; the empty bytes come back empty.
  const WorkspaceEvent kinds[] = {
      progress, GitProgressEvent{"op", "completed", "done", 100, true, true},
      GitStatusChangedEvent{"f"}, ShellOutputEvent{"s", 1, {}}, ShellExitEvent{"s", std::nullopt}};
  for (const WorkspaceEvent& event : kinds) {
    const WorkspaceEventEnvelope envelope{"p", 1, event};
    // The whole message is decoded, and std::get throws if it came back as something other than a
    // workspace event.
    auto back = decode_plain_msg(plain_bytes(PlainMsg{envelope}));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(std::get<WorkspaceEventEnvelope>(back->value), envelope);
  }
}

TEST(WorkspaceEvents, ReadingRules) {
  const DecodeText ev = event_outcome;
  const DecodeText env = envelope_outcome;
  const Bytes output = Wire().map(3).s("shell_id").s("s").s("output_seq").u(1).s("bytes").bin({1});
  const Bytes progress6 = Wire().arr(6).s("o").s("p").s("m").nil().b(false).nil();
  // Two sorts of content show here. git_progress is read as a struct and accepts an array, or a
  // bin as a sequence on the stream; the other three are struct variants, for which the rows with
  // arrays, bins and nil fail. The tag may be a name, an unsigned index below 4, or a one-entry
  // map from the name to nil, whereas the signed form d0 01 is refused. Repeating a key fails even
  // after the event is complete, as in `value after content`.
  const std::vector<Edge> edges = {
      {"value before kind", ev, event_of("shell_output", output, true), "ok"},
      {"kind alone", ev, Wire().map(1).s("kind").s("shell_exit"), "missing field `value`"},
      {"value alone", ev, Wire().map(1).s("value").map(0), "missing field `kind`"},
      {"empty map", ev, Wire().map(0), "missing field `kind`"},
      {"kind 4", ev, Wire().map(2).s("kind").u(4).s("value").nil(),
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"kind 2", ev, Wire().map(2).s("kind").u(2).s("value").raw(to_hex(output)), "ok"},
      {"kind as a one-entry map", ev,
       Wire().map(2).s("kind").map(1).s("shell_output").nil().s("value").raw(to_hex(output)), "ok"},
      {"kind map with data", ev, Wire().map(2).s("kind").map(1).s("shell_output").u(1),
       "wrong msgpack marker FixPos(1)"},
      {"kind map of two", ev, Wire().map(2).s("kind").map(2).s("a").nil().s("b").nil(),
       "array had incorrect length, expected 2"},
      {"kind shell", ev, Wire().map(2).s("kind").s("shell").s("value").nil(),
       "unknown variant `shell`, expected one of `git_progress`, `git_status_changed`, "
       "`shell_output`, `shell_exit`"},
      {"kind signed", ev, Wire().map(2).s("kind").raw("d0 01").s("value").nil(),
       "invalid type: integer `1`, expected variant identifier"},
      {"kind twice", ev, Wire().map(2).s("kind").s("shell_exit").s("kind").s("shell_exit"),
       "duplicate field `kind`"},
      {"value twice", ev, Wire().map(3).s("value").nil().s("value").nil().s("kind").s("shell_exit"),
       "duplicate field `value`"},
      {"value after content", ev,
       Wire()
           .map(3)
           .s("kind")
           .s("shell_exit")
           .s("value")
           .map(1)
           .s("shell_id")
           .s("s")
           .s("value")
           .nil(),
       "duplicate field `value`"},
      {"unknown keys everywhere", ev,
       Wire()
           .map(4)
           .s("x")
           .arr(1)
           .u(1)
           .s("kind")
           .s("shell_exit")
           .s("y")
           .nil()
           .s("value")
           .map(2)
           .s("z")
           .map(0)
           .s("shell_id")
           .s("s"),
       "ok"},
      {"output as an array", ev, event_of("shell_output", Wire().arr(3).s("s").u(1).bin({1})),
       "invalid type: sequence, expected struct variant WorkspaceEvent::ShellOutput"},
      {"output as an array, value first", ev,
       event_of("shell_output", Wire().arr(3).s("s").u(1).bin({1}), true),
       "invalid type: sequence, expected struct variant WorkspaceEvent::ShellOutput"},
      {"status changed as a bin", ev, event_of("git_status_changed", Wire().bin({1})),
       "invalid type: byte array, expected struct variant WorkspaceEvent::GitStatusChanged"},
      {"exit as a bin, value first", ev, event_of("shell_exit", Wire().bin({}), true),
       "invalid type: byte array, expected struct variant WorkspaceEvent::ShellExit"},
      {"exit as nil", ev, event_of("shell_exit", Wire().nil()),
       "invalid type: unit value, expected struct variant WorkspaceEvent::ShellExit"},
      {"progress of six", ev, event_of("git_progress", progress6), "ok"},
      {"progress of five", ev,
       event_of("git_progress", Wire().arr(5).s("o").s("p").s("m").nil().b(false)),
       "invalid length 5, expected struct GitProgressEvent with 6 elements"},
      {"progress of seven", ev,
       event_of("git_progress", Wire().arr(7).s("o").s("p").s("m").nil().b(false).nil().nil()),
       "array had incorrect length, expected 6"},
      {"progress of seven, value first", ev,
       event_of("git_progress", Wire().arr(7).s("o").s("p").s("m").nil().b(false).nil().nil(),
                true),
       "invalid length 7, expected 6 elements in sequence"},
      {"progress from an empty bin", ev, event_of("git_progress", Wire().bin({})),
       "invalid length 0, expected struct GitProgressEvent with 6 elements"},
      {"progress from a bin", ev, event_of("git_progress", Wire().bin({0x41})),
       "invalid type: integer `65`, expected a string"},
      {"progress from a bin, value first", ev, event_of("git_progress", Wire().bin({0x41}), true),
       "invalid type: byte array, expected struct GitProgressEvent"},
      {"percent 256", ev,
       event_of("git_progress", Wire().arr(6).s("o").s("p").s("m").u(256).b(false).nil()),
       "invalid value: integer `256`, expected u8"},
      {"percent as a str", ev,
       event_of("git_progress", Wire().arr(6).s("o").s("p").s("m").s("abc").b(false).nil()),
       "invalid type: string \"abc\", expected u8"},
      {"success as a str", ev,
       event_of("git_progress", Wire().arr(6).s("o").s("p").s("m").nil().b(false).s("abc")),
       "wrong msgpack marker FixStr(3)"},
      {"progress without completed", ev,
       event_of("git_progress",
                Wire().map(3).s("operation_id").s("o").s("phase").s("p").s("message").s("m")),
       "missing field `completed`"},
      {"code 2147483648", ev,
       event_of("shell_exit", Wire().map(2).s("shell_id").s("s").s("code").u(2147483648u)),
       "invalid value: integer `2147483648`, expected i32"},
      {"bytes as a str", ev,
       event_of("shell_output",
                Wire().map(3).s("shell_id").s("s").s("output_seq").u(1).s("bytes").s("hi")),
       "ok"},
      {"bytes as integers, value first", ev,
       event_of("shell_output",
                Wire().map(3).s("shell_id").s("s").s("output_seq").u(1).s("bytes").arr(1).u(9),
                true),
       "ok"},
      {"output without bytes", ev,
       event_of("shell_output", Wire().map(2).s("shell_id").s("s").s("output_seq").u(1)),
       "missing field `bytes`"},
      {"event positional", ev, Wire().arr(2).s("shell_exit").map(1).s("shell_id").s("s"), "ok"},
      {"event of none", ev, Wire().arr(0),
       "invalid length 0, expected adjacently tagged enum WorkspaceEvent"},
      {"event of one", ev, Wire().arr(1).s("shell_exit"),
       "invalid length 1, expected adjacently tagged enum WorkspaceEvent"},
      {"event of three", ev, Wire().arr(3).s("shell_exit").map(1).s("shell_id").s("s").nil(),
       "array had incorrect length, expected 2"},
      {"event as a str", ev, Wire().s("shell_exit"),
       "invalid type: string \"shell_exit\", expected adjacently tagged enum WorkspaceEvent"},
      {"event from an empty bin", ev, Wire().bin({}),
       "invalid length 0, expected adjacently tagged enum WorkspaceEvent"},
      {"event from bin 04", ev, Wire().bin({4}),
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"event from bin 01", ev, Wire().bin({1}),
       "invalid length 1, expected adjacently tagged enum WorkspaceEvent"},
      {"event from bin 00 07", ev, Wire().bin({0, 7}),
       "invalid type: integer `7`, expected struct GitProgressEvent"},
      {"event from bin 02 07", ev, Wire().bin({2, 7}),
       "invalid type: integer `7`, expected struct variant WorkspaceEvent::ShellOutput"},
      {"envelope positional", env,
       Wire().arr(3).s("p1").u(1).arr(2).s("shell_exit").map(1).s("shell_id").s("s1"), "ok"},
      {"envelope of four", env,
       Wire().arr(4).s("p1").u(1).arr(2).s("shell_exit").map(1).s("shell_id").s("s1").nil(),
       "array had incorrect length, expected 3"},
      {"envelope of two", env, Wire().arr(2).s("p1").u(1),
       "invalid length 2, expected struct WorkspaceEventEnvelope with 3 elements"},
      {"envelope without project_id and event", env, Wire().map(1).s("event_seq").u(1),
       "missing field `project_id`"},
      {"envelope event_seq twice", env, Wire().map(2).s("event_seq").u(1).s("event_seq").u(2),
       "duplicate field `event_seq`"},
      {"envelope event_seq -1", env, Wire().map(1).s("event_seq").i(-1),
       "invalid value: integer `-1`, expected u64"},
      {"envelope event_seq as a str", env, Wire().map(1).s("event_seq").s("abc"),
       "invalid type: string \"abc\", expected u64"},
      {"envelope with unknown keys", env,
       Wire().map(4).s("x").map(1).s("y").nil().u(0).s("p").u(1).u(2).u(2).raw(
           to_hex(event_of("shell_exit", Wire().map(1).s("shell_id").s("s")))),
       "ok"},
      {"envelope from an empty bin", env, Wire().bin({}),
       "invalid length 0, expected struct WorkspaceEventEnvelope with 3 elements"},
      {"envelope from a bin", env, Wire().bin({0x41}),
       "invalid type: integer `65`, expected a string"},
      {"envelope as nil", env, Wire().nil(),
       "invalid type: unit value, expected struct WorkspaceEventEnvelope"},
  };
  run_edges(edges);
  // What some of them decode to.
  const Bytes value_first = event_of("shell_output", output, true);
  const Bytes kind_first = event_of("shell_output", output);
  Reader same_a(value_first);
  Reader same_b(kind_first);
  EXPECT_EQ(decode_workspace_event(same_a).value(), decode_workspace_event(same_b).value());
  const Bytes str_bytes = event_of(
      "shell_output", Wire().map(3).s("shell_id").s("s").s("output_seq").u(1).s("bytes").s("hi"));
  Reader rs(str_bytes);
  EXPECT_EQ(std::get<ShellOutputEvent>(decode_workspace_event(rs).value()).bytes,
            (Bytes{'h', 'i'}));
  const Bytes positional =
      Wire().arr(3).s("p1").u(1).arr(2).s("shell_exit").map(1).s("shell_id").s("s1");
  Reader rp(positional);
  // The exit map has no code, so the optional stays empty; p1 and 1 come from the first two places
  // of the array.
  EXPECT_EQ(decode_workspace_event_envelope(rp).value(),
            (WorkspaceEventEnvelope{"p1", 1, ShellExitEvent{"s1", std::nullopt}}));
}

// ---- Through the message envelope ----

TEST(WorkspacePlainMsg, RandomResponsesAndEventsRoundTrip) {
  Gen gen(7);
  for (int round = 0; round < 300; ++round) {
    WorkspaceResponseEnvelope response{gen.text(), gen.text(), gen.response()};
    // Every seventh round, 43 of the 300, replaces the result with an error, so both outcomes of
    // the envelope are covered.
    if (round % 7 == 0)
      response.result = WorkspaceError{WorkspaceErrorCode::kConflict, gen.text(), gen.coin()};
    const PlainMsg as_response{std::move(response)};
    const Bytes wire = plain_bytes(as_response);
    auto back = decode_plain_msg(wire);
    ASSERT_TRUE(back) << back.error().message() << " for " << to_hex(wire);
    EXPECT_EQ(back->kind(), PlainMsgKind::kWorkspaceResponse);
    // The response is compared through its bytes: encoding the decoded message again must
    // reproduce the input.
    EXPECT_EQ(to_hex(plain_bytes(*back)), to_hex(wire));

    const PlainMsg as_event{WorkspaceEventEnvelope{gen.text(), gen.u64(), gen.event()}};
    auto event = decode_plain_msg(plain_bytes(as_event));
    ASSERT_TRUE(event) << event.error().message();
    EXPECT_EQ(std::get<WorkspaceEventEnvelope>(event->value),
              std::get<WorkspaceEventEnvelope>(as_event.value));
  }
}

// Messages of every record kind: every proper prefix fails with a read error, never a value.
TEST(WorkspacePlainMsg, EveryProperPrefixFails) {
  Gen gen(99);
  std::vector<Bytes> messages;
  for (K kind :
       {K::kFile, K::kGitCommitDetail, K::kShellSnapshot, K::kDirectory, K::kGitMutation}) {
    // Responses are drawn until one of the wanted kind turns up. gen.response() can give any kind,
    // so the loop ends, and the draws thrown away only move the generator on.
    WorkspaceResponse response = gen.response();
    while (response.kind() != kind) response = gen.response();
    messages.push_back(plain_bytes(PlainMsg{WorkspaceResponseEnvelope{"r", "p", response}}));
  }
  messages.push_back(plain_bytes(
      PlainMsg{WorkspaceEventEnvelope{"p", 9, GitProgressEvent{"o", "p", "m", 50, false, true}}}));
  // 300 bytes of output give a bin with a two-byte length, so cuts fall inside a header, inside
  // long data and inside short fields.
  messages.push_back(plain_bytes(
      PlainMsg{WorkspaceEventEnvelope{"p", 9, ShellOutputEvent{"s", 1, Bytes(300, 1)}}}));
  for (const Bytes& message : messages) {
    // n starts at 0, the empty input, and stops one short of the full length, where decoding would
    // succeed.
    for (std::size_t n = 0; n < message.size(); ++n) {
      // The span covers the first n bytes without copying them. A cut at any place must give the
      // read error, because the headers before it announce more than is left.
      auto got = decode_plain_msg(std::span<const std::uint8_t>(message.data(), n));
      ASSERT_FALSE(got) << n << " of " << to_hex(message);
      // rfind with position 0 can match at the start alone, so this tests for a prefix without
      // searching the whole text.
      EXPECT_EQ(got.error().message().rfind("IO error while reading ", 0), 0u)
          << got.error().message();
    }
  }
}

// At most 1023 containers are open at once, on the stream and while a value is buffered.
TEST(WorkspacePlainMsg, NestingLimit) {
  auto nested = [](int depth) {
    // Each 91 opens an array with one element, and the nil fills the innermost: depth 2 gives 91
    // 91 c0.
    Bytes out(static_cast<std::size_t>(depth), 0x91);
    out.push_back(0xc0);
    return out;
  };
  // Message map, envelope map, then the nested arrays under an unknown key: 2 + depth open.
  auto event_with = [&](int depth) {
    return Wire()
        .map(1)
        .s("workspace_event")
        .map(4)
        .s("x")
        .raw(to_hex(nested(depth)))
        .s("project_id")
        .s("p")
        .s("event_seq")
        .u(1)
        .s("event")
        .raw(to_hex(event_of("shell_exit", Wire().map(1).s("shell_id").s("s"))))
        .bytes();
  };
  // 1021 arrays and the two maps make 1023 open containers, the most allowed; one more array makes
  // 1024 and fails.
  EXPECT_TRUE(decode_plain_msg(event_with(1021)).has_value());
  EXPECT_EQ(decode_plain_msg(event_with(1022)).error().message(), "depth limit exceeded");
  // Message, envelope, result, response maps, then the content held before its kind: a git diff
  // page whose unknown key nests.
  auto response_with = [&](int depth) {
    // The nested arrays stand under an unknown key inside the page, and the page is written before
    // its kind, so it is being held when the depth is reached.
    const Bytes page =
        Wire().map(3).s("x").raw(to_hex(nested(depth))).s("bytes").bin({1}).s("truncated").b(false);
    return Wire()
        .map(1)
        .s("workspace_response")
        .map(3)
        .s("request_id")
        .s("r")
        .s("project_id")
        .s("p")
        .s("result")
        .map(1)
        .s("Ok")
        .raw(to_hex(tagged("git_diff", page, true)))
        .bytes();
  };
  // Five maps are open around the arrays: message, envelope, result, response and page. 1018 + 5
  // is 1023 and passes, 1019 + 5 is 1024 and fails, so levels opened while buffering add to those
  // opened on the stream.
  EXPECT_TRUE(decode_plain_msg(response_with(1018)).has_value());
  EXPECT_EQ(decode_plain_msg(response_with(1019)).error().message(), "depth limit exceeded");
}

TEST(WorkspacePlainMsg, PythonReadsTheWriterOutput) {
  const std::vector<Bytes> corpus = {
      written([&](Writer& w) { write_directory_entry(w, sample_entry()); }),
      written([&](Writer& w) {
        write_git_summary_record(w, GitSummary{"main", std::nullopt, 2, 0, 1, 0, 3, "ff"});
      }),
      response_bytes(make_workspace_response<K::kGitHistory>(
          GitHistoryPage{{GitHistoryItem{"o", "s", "t", "a", 5, {"HEAD"}, {"p"}}}, "20"})),
      written([&](Writer& w) {
        write_file_preview(
            w, FilePreviewArchive{
                   "z.zip", "zip", {{"a/", true, 0, 7}, {"b", false, 300, std::nullopt}}, true});
      }),
      written([&](Writer& w) {
        write_file_preview(
            w, FilePreviewDatabase{"d.db",
                                   "sqlite",
                                   4096,
                                   {{"t", "table", std::nullopt, {{"id", "INTEGER", false, true}}}},
                                   false});
      }),
      written([&](Writer& w) {
        write_shell_snapshot_record(
            w, ShellSnapshot{{"shell-1", "Shell 1", 80, 24, 3, true, -1}, 1, 3, {}, false});
      }),
      plain_bytes(
          PlainMsg{WorkspaceEventEnvelope{"p1", 300, ShellOutputEvent{"s1", 2, {0x68, 0x69}}}}),
      plain_bytes(PlainMsg{WorkspaceEventEnvelope{
          "p1", 1, GitProgressEvent{"Fetch-1", "completed", "ok", 100, true, true}}}),
  };
  std::string input;
  for (const Bytes& b : corpus) input += to_hex(b) + "\n";
  // raw=False makes msgpack return str values as text, while a bin stays a bytes object and is
  // printed with b in front.
  const std::string script = R"(
import sys, msgpack
for line in open(sys.argv[1]):
    data = bytes.fromhex(line.replace(' ', '').strip())
    print(repr(msgpack.unpackb(data, raw=False)))
)";
  const std::string out = testing_support::run_python(script, input);
  // A Python dict keeps the order of its insertion, so the printed text fixes the order of the
  // keys too. The shell output appears as b'hi', but the empty snapshot bytes as [], because they
  // are written as an empty array. An absent upstream is None, while an absent time or table_name
  // does not appear.
  EXPECT_EQ(
      out,
      "{'name': 'a.txt', 'path': 'src/a.txt', 'is_directory': False, 'size': 300, "
      "'modified_unix_seconds': 2147483648}\n"
      "{'branch': 'main', 'upstream': None, 'ahead': 2, 'behind': 0, 'staged_count': 1, "
      "'unstaged_count': 0, "
      "'untracked_count': 3, 'fingerprint': 'ff'}\n"
      "{'kind': 'git_history', 'value': {'items': [{'oid': 'o', 'short_oid': 's', 'subject': 't', "
      "'author': 'a', "
      "'authored_at_unix_ms': 5, 'decorations': ['HEAD'], 'parent_oids': ['p']}], 'next_cursor': "
      "'20'}}\n"
      "{'kind': 'archive', 'path': 'z.zip', 'format': 'zip', 'entries': [{'path': 'a/', "
      "'is_directory': True, "
      "'size': 0, 'modified_unix_seconds': 7}, {'path': 'b', 'is_directory': False, 'size': 300}], "
      "'has_more': True}\n"
      "{'kind': 'database', 'path': 'd.db', 'format': 'sqlite', 'size': 4096, 'objects': [{'name': "
      "'t', "
      "'kind': 'table', 'columns': [{'name': 'id', 'declared_type': 'INTEGER', 'nullable': False, "
      "'primary_key': True}]}], 'has_more': False}\n"
      "{'descriptor': {'shell_id': 'shell-1', 'title': 'Shell 1', 'cols': 80, 'rows': 24, "
      "'last_output_seq': 3, "
      "'exited': True, 'exit_code': -1}, 'first_output_seq': 1, 'last_output_seq': 3, 'bytes': [], "
      "'complete_screen': False}\n"
      "{'workspace_event': {'project_id': 'p1', 'event_seq': 300, 'event': {'kind': "
      "'shell_output', "
      "'value': {'shell_id': 's1', 'output_seq': 2, 'bytes': b'hi'}}}}\n"
      "{'workspace_event': {'project_id': 'p1', 'event_seq': 1, 'event': {'kind': 'git_progress', "
      "'value': {'operation_id': 'Fetch-1', 'phase': 'completed', 'message': 'ok', 'percent': 100, "
      "'completed': True, 'success': True}}}}\n");
}

// An array header announcing 4,000,000 elements followed by one: the decode fails at the end of
// the input and nothing near the announced size is ever allocated.
TEST(WorkspacePlainMsg, ForgedCountsAllocateLittle) {
  // dd is the array header with a four-byte count; hex 003d0900 is 4,000,000.
  const Bytes forged = Wire().raw("dd 00 3d 09 00");
  // Puts one real element after the forged header, so the decoder starts filling a list before it
  // reaches the end of the input.
  auto after = [&](const Bytes& element) {
    Bytes out = forged;
    out.insert(out.end(), element.begin(), element.end());
    return out;
  };
  const Bytes item = written([&](Writer& w) { write_git_history_item(w, sample_item()); });
  const Bytes entry = written([&](Writer& w) { write_directory_entry(w, sample_entry()); });
  // Here the forged count belongs to a list inside a record: the sixth value, decorations. Nothing
  // follows the single text "d", so the end of the input is met while the list is being read.
  const Bytes item_with_decorations =
      Wire().arr(7).s("").s("").s("").s("").u(0).raw(to_hex(after(Wire().s("d")))).bytes();
  struct Case {
    const char* what;
    DecodeText decode;
    Bytes input;
  };
  // The cases reach a list in different ways: as the whole value on both routes, as a field of a
  // record, as byte elements, inside a tagged response and inside a file preview.
  const Case cases[] = {
      {"history items",
       stream_outcome<std::vector<GitHistoryItem>>(GitHistoryItemCodec::list_from_stream),
       after(item)},
      {"history items, buffered",
       buffered_outcome<std::vector<GitHistoryItem>>(GitHistoryItemCodec::list_from_buffered),
       after(item)},
      {"directory entries",
       stream_outcome<std::vector<DirectoryEntry>>(DirectoryEntryCodec::list_from_stream),
       after(entry)},
      {"decorations", stream_outcome<GitHistoryItem>(GitHistoryItemCodec::from_stream),
       item_with_decorations},
      {"page bytes", stream_outcome<ContentPage>(ContentPageCodec::from_stream),
       Wire().map(1).s("bytes").raw(to_hex(after(Wire().u(1)))).bytes()},
      {"refs in a response", DecodeText(response_outcome),
       tagged("git_refs", after(written([&](Writer& w) { write_git_ref(w, sample_ref()); })))},
      {"a file preview's entries", stream_outcome<FilePreview>(decode_file_preview_from_stream),
       Wire()
           .map(2)
           .s("kind")
           .s("archive")
           .s("entries")
           .raw(to_hex(after(Wire().arr(3).s("a").b(true).u(0))))
           .bytes()},
  };
  for (const Case& c : cases) {
    // The maximum of the previous case has to be cleared before the probe is armed, and the input
    // is built beforehand, so what is measured is the decode with its result text.
    g_largest_allocation = 0;
    g_probe_armed = true;
    const std::string got = c.decode(c.input);
    // Disarmed before the checks, because building a failure message allocates as well.
    g_probe_armed = false;
    EXPECT_EQ(got.rfind("IO error while reading ", 0), 0u) << c.what << ": " << got;
    // The limit is 65536 bytes. Reserving for the announced count would ask for at least 4,000,000
    // bytes even with one-byte elements, far above it, while growth by the elements really read
    // stays below.
    EXPECT_LT(g_largest_allocation.load(), std::size_t{64} << 10) << c.what;
  }
}

}  // namespace
}  // namespace quillmox::protocol
