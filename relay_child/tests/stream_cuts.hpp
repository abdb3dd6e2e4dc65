#pragma once
// Ways of cutting one byte stream into chunks, for tests that a stream filter's result does not
// depend on where its reads end, and the recorded output of real programs to cut.
#include <string>
#include <string_view>
#include <vector>

namespace quillmox::relay_child::test_support {

// Chunks of the given sizes, repeated until the data is used up (a size may be 0).
std::vector<std::string_view> cut_by(std::string_view data, const std::vector<std::size_t>& sizes);
std::vector<std::string_view> byte_cuts(std::string_view data);
// Chunks of 0 to 9 bytes chosen by the seed.
std::vector<std::string_view> random_cuts(std::string_view data, unsigned seed);

// The typescripts of real programs at 80x24 kept with the screen's tests.
std::vector<std::string> recorded_stream_names();
std::string recorded_stream(std::string_view name);

}  // namespace quillmox::relay_child::test_support
