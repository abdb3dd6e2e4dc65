#pragma once
// Runs a script under Debian's /usr/bin/python3 (not a pyenv one) with one input file.
#include <string>

namespace quillmox::testing_support {

// The script's standard output; the input is passed as the path in sys.argv[1].
std::string run_python(const std::string& script, const std::string& input);

}  // namespace quillmox::testing_support
