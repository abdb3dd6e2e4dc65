#pragma once
// Names for the frames of a backtrace that lie in the executable itself. The program exports only
// what its window module imports (a short dynamic symbol table keeps every start cheap), so the
// dynamic loader, and backtrace_symbols with it, knows almost none of its functions. Their names
// come from the executable's own symbol table instead, read from /proc/self/exe (the file the
// process runs even once an update replaced it on disk) only when a backtrace is taken.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quillmox::base {

struct ProgramFrame {
  std::string symbol;         // mangled; empty outside the executable or without a symbol table
  std::uintptr_t offset = 0;  // of the address from the function's start
};

// One entry per return address, in order. The function that holds a return address is the one
// holding the byte before it: a call that never returns may be its function's last instruction.
std::vector<ProgramFrame> name_program_frames(std::span<void* const> return_addresses);

}  // namespace quillmox::base
