/*
 * Cuts a byte string into consecutive views that together cover it, and loads recorded terminal
 * output to be cut. The chunks point into the caller's data, which must outlive them.
 */
#include "relay_child/tests/stream_cuts.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace quillmox::relay_child::test_support {

std::vector<std::string_view> cut_by(std::string_view data, const std::vector<std::size_t>& sizes) {
  std::vector<std::string_view> chunks;
  std::size_t at = 0;
  for (std::size_t i = 0; at < data.size(); ++i) {
    // The sizes cycle and the last chunk is trimmed: 7 bytes cut by {3, 0} give 3, 0, 3, 0, 1. At
    // least one size must be above zero, or the position never advances.
    const std::size_t n = std::min(sizes[i % sizes.size()], data.size() - at);
    chunks.push_back(data.substr(at, n));
    at += n;
  }
  return chunks;
}

std::vector<std::string_view> byte_cuts(std::string_view data) { return cut_by(data, {1}); }

std::vector<std::string_view> random_cuts(std::string_view data, unsigned seed) {
  // A fixed seed repeats the same cuts, so a failing one can be replayed.
  std::mt19937 rng(seed);
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 64; ++i)
    sizes.push_back(std::uniform_int_distribution<std::size_t>(0, 9)(rng));
  return cut_by(data, sizes);
}

std::vector<std::string> recorded_stream_names() {
  return {"git_log", "less", "ls_color", "top", "vim"};
}

std::string recorded_stream(std::string_view name) {
  // Without the variable, the path is taken from the parent of the working directory.
  const char* root = std::getenv("QUILLMOX_SOURCE_DIR");
  const std::string path = std::string(root ? root : "..") +
                           "/terminal_screen/tests/data/typescripts/" + std::string(name) +
                           ".typescript";
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace quillmox::relay_child::test_support
