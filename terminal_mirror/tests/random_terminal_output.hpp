#pragma once
// Output of a busy program for randomized terminal tests: text, colours (new attributes), cursor
// moves, scrolling, titles and now and then the alternate screen.
#include <random>
#include <string>

namespace quillmox::terminal_mirror::test {

std::string random_terminal_output(std::mt19937& rng);

}  // namespace quillmox::terminal_mirror::test
