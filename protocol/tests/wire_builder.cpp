/*
 * Converts between hex text and bytes, cuts an encoded map into its entries and runs the Python
 * MessagePack script for the tests. Tests build inputs from hex, compare or print outputs in the
 * same notation, and cut samples apart to rebuild them with one entry changed. Malformed hex
 * throws, while a bad map or an unset source directory is recorded as a gtest failure and the
 * helper still returns.
 */
#include "wire_builder.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "base/tests/python_reference.hpp"

namespace quillmox::protocol::testing {

Bytes from_hex(std::string_view hex) {
  Bytes out;
  int nibble = -1;
  for (char c : hex) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    // A letter counts from 'a', so 'f' gives 15, while 'g' gives 16 and '-' gives -42; the range
    // check below rejects both.
    const int v =
        std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (v < 0 || v > 15) throw std::invalid_argument("bad hex");
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(nibble * 16 + v));
      nibble = -1;
    }
  }
  if (nibble >= 0) throw std::invalid_argument("odd hex");
  return out;
}

std::string to_hex(const Bytes& bytes) {
  std::string out;
  char buf[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02x" : "%02x", bytes[i]);
    out += buf;
  }
  return out;
}

std::vector<MapEntry> map_entries(const Bytes& map) {
  msgpack::Reader r(map);
  auto head = r.read_head();
  EXPECT_TRUE(head && head->family == msgpack::Family::kMap);
  std::vector<MapEntry> out;
  for (std::uint32_t i = 0; head && i < head->length; ++i) {
    const std::size_t k = r.position();
    // The positions before the key, after it and after the value bound the two copied slices, so
    // entries keep their exact encoding, even a longer integer form.
    auto name = msgpack::read_msgpack_string(r);
    const std::size_t v = r.position();
    EXPECT_TRUE(name && msgpack::skip_msgpack_value(r));
    out.push_back({Bytes(map.begin() + k, map.begin() + v),
                   Bytes(map.begin() + v, map.begin() + r.position()), name ? *name : ""});
  }
  return out;
}

std::string compact_hex(const Bytes& bytes) {
  std::string h = to_hex(bytes);
  std::erase(h, ' ');
  return h;
}

std::vector<std::string> run_msgpack_reference(const std::string& mode_args,
                                               const std::string& input) {
  const char* source = std::getenv("QUILLMOX_SOURCE_DIR");
  if (source == nullptr) {
    ADD_FAILURE() << "QUILLMOX_SOURCE_DIR is not set";
    return {};
  }
  const std::string out = testing_support::run_python(
      "import runpy, sys\n"
      "sys.argv = ['msgpack_reference.py', " +
          mode_args +
          "]\n"
          "runpy.run_path('" +
          std::string(source) + "/protocol/tests/msgpack_reference.py', run_name='__main__')\n",
      input);
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace quillmox::protocol::testing
