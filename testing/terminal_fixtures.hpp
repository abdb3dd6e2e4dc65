#pragma once
// Terminal output fixtures shared by tests and benchmarks.
#include <cstdint>
#include <string>

namespace quillmox::testing {

// A screen of `rows` x `cols` filled with text whose every 8-cell run has its own truecolour
// foreground (up to 4000 distinct colours): its snapshot is far over the relay budget at 512x512.
std::string distinct_coloured_screen(std::uint16_t rows, std::uint16_t cols);

}  // namespace quillmox::testing
