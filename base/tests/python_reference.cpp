/*
 * Writes the script and its input into a fresh temporary directory, runs Python on them, collects
 * its output and removes the files.
 */
#include "python_reference.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace quillmox::testing_support {

std::string run_python(const std::string& script, const std::string& input) {
  char dir[] = "/tmp/qm-pyref-XXXXXX";
  if (!mkdtemp(dir)) return "mkdtemp failed";
  const std::string in = std::string(dir) + "/in", code = std::string(dir) + "/ref.py";
  // Each unnamed stream is closed at the end of its statement, so both files are complete before
  // Python opens them.
  std::ofstream(in, std::ios::binary) << input;
  std::ofstream(code) << script;
  std::string out;
  if (FILE* p = popen(("/usr/bin/python3 " + code + " " + in).c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  std::remove(in.c_str());
  std::remove(code.c_str());
  rmdir(dir);
  return out;
}

}  // namespace quillmox::testing_support
