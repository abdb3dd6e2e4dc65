// Writing, counting and decoding (from the stream and from a buffered value) of the largest
// workspace payloads: a 1000-entry directory page, a 100-item history page and a 768 KiB diff page.
#include <benchmark/benchmark.h>

#include "protocol/workspace/payloads.hpp"

namespace {

using namespace quillmox::protocol;

// Builds the same page on every call, so runs stay comparable. Entry i = 10 gets the path
// "src/components/file_10.tsx", a true flag (as every tenth entry does), 1370 and 1700000010.
DirectoryPage big_directory() {
  DirectoryPage page{"src/components", {}, std::nullopt, false, true};
  for (int i = 0; i < 1000; ++i) {
    const std::string name = "file_" + std::to_string(i) + ".tsx";
    page.entries.push_back(
        {name, "src/components/" + name, i % 10 == 0, 1000u + i * 37u, 1700000000u + i});
  }
  return page;
}

// Only the first item carries two ref strings; the other 99 hold an empty list. The ids cycle
// through six letters, so items 0 and 6 share the id of forty 'a's: they give realistic lengths,
// not unique keys.
GitHistoryPage big_history() {
  GitHistoryPage page{{}, "100"};
  for (int i = 0; i < 100; ++i) {
    const std::string oid(40, static_cast<char>('a' + i % 6));
    page.items.push_back({oid,
                          oid.substr(0, 7),
                          "Fix the thing number " + std::to_string(i),
                          "A. Developer",
                          1700000000000u + i,
                          i == 0 ? std::vector<std::string>{"HEAD -> main", "origin/main"}
                                 : std::vector<std::string>{},
                          {std::string(40, 'f')}});
  }
  return page;
}

ContentPage big_diff() {
  // The parentheses size the vector to 786432 zero bytes (768 * 1024), which the loop then
  // overwrites. The string repeats that count in decimal, so the two must change together.
  ContentPage page{std::vector<std::uint8_t>(786432), "786432", true};
  // The index stays within 0 to 6, so the literal's terminating zero is never copied and a newline
  // falls on every seventh byte.
  for (std::size_t i = 0; i < page.bytes.size(); ++i)
    page.bytes[i] = static_cast<std::uint8_t>("+- abc\n"[i % 7]);
  return page;
}

// Write is a template argument rather than a runtime pointer, so each instantiation is tied to one
// payload writer.
template <class T, void (*Write)(msgpack::Writer&, const T&)>
std::vector<std::uint8_t> encoded(const T& value) {
  return *msgpack::encode_with([&](msgpack::Writer& w) { Write(w, value); });
}

template <class T, void (*Write)(msgpack::Writer&, const T&)>
void encode(benchmark::State& state, const T& value) {
  // One encoding ahead of the loop gives the payload size without being timed; each iteration then
  // encodes from scratch, output buffer included.
  const auto size = encoded<T, Write>(value).size();
  for (auto _ : state)
    benchmark::DoNotOptimize(msgpack::encode_with([&](msgpack::Writer& w) { Write(w, value); }));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

template <class T, void (*Write)(msgpack::Writer&, const T&)>
void count(benchmark::State& state, const T& value) {
  // Counting yields no bytes to measure, so the rate is based on the real encoded size and can be
  // set beside that of encode.
  const auto size = encoded<T, Write>(value).size();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        msgpack::encoded_size_with([&](msgpack::Writer& w) { Write(w, value); }));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

template <class T, void (*Write)(msgpack::Writer&, const T&), Result<T> (*Decode)(msgpack::Reader&)>
void decode(benchmark::State& state, const T& value) {
  const auto wire = encoded<T, Write>(value);
  for (auto _ : state) {
    // Reading advances the reader, so each iteration needs a new one over the same bytes; wire
    // stays alive outside the loop for all of them.
    msgpack::Reader r(wire);
    benchmark::DoNotOptimize(Decode(r));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}

// Buffering the value is part of the route, as for a value that came before its kind.
template <class T, void (*Write)(msgpack::Writer&, const T&),
          Result<T> (*Decode)(const msgpack::BufferedValue&)>
void decode_buffered(benchmark::State& state, const T& value) {
  const auto wire = encoded<T, Write>(value);
  for (auto _ : state) {
    msgpack::Reader r(wire);
    auto held = msgpack::buffer_msgpack_value(r);
    // Decode takes the buffered value here instead of the reader, which has already been consumed
    // by the buffering.
    benchmark::DoNotOptimize(Decode(*held));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}

// Name is pasted into four function names, such as BM_EncodeDirectoryPage1000, so it must be
// unique in this file. make() runs as an argument, before the timed loop starts, and its result
// lives until the benchmark function returns.
#define PAYLOAD_BENCHES(Name, Type, make, write, from_stream, from_buffered)                       \
  void BM_Encode##Name(benchmark::State& s) { encode<Type, write>(s, make()); }                    \
  void BM_Count##Name(benchmark::State& s) { count<Type, write>(s, make()); }                      \
  void BM_DecodeStream##Name(benchmark::State& s) { decode<Type, write, from_stream>(s, make()); } \
  void BM_DecodeBuffered##Name(benchmark::State& s) {                                              \
    decode_buffered<Type, write, from_buffered>(s, make());                                        \
  }                                                                                                \
  BENCHMARK(BM_Encode##Name);                                                                      \
  BENCHMARK(BM_Count##Name);                                                                       \
  BENCHMARK(BM_DecodeStream##Name);                                                                \
  BENCHMARK(BM_DecodeBuffered##Name);

// The numbers in these names are plain text: changing a builder's size leaves them as they are, so
// rename the entry too.
PAYLOAD_BENCHES(DirectoryPage1000, DirectoryPage, big_directory, write_directory_page,
                DirectoryPageCodec::from_stream, DirectoryPageCodec::from_buffered)
PAYLOAD_BENCHES(HistoryPage100, GitHistoryPage, big_history, write_git_history_page,
                GitHistoryPageCodec::from_stream, GitHistoryPageCodec::from_buffered)
PAYLOAD_BENCHES(DiffPage768KiB, ContentPage, big_diff, write_content_page_record,
                ContentPageCodec::from_stream, ContentPageCodec::from_buffered)

}  // namespace

BENCHMARK_MAIN();
