#pragma once
// Strict RFC 8259 reader, written here because the error texts (and where they are reported) are
// part of the file and line formats.
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result.hpp"

namespace quillmox::base::json {

// Containers may nest this deep; one more is "recursion limit exceeded".
inline constexpr int kMaxDepth = 128;

// A reading failure: its text and, when read from text, where it happened.
struct Fault {
  std::string message;
  std::optional<Position> at;

  // "{message} at line {L} column {C}", or the message alone without a position.
  std::string text() const;
  Error to_error() const { return Error(text()); }
};

// The result of parsing text. On a syntax error `root` holds what was read up to it, with an
// incomplete value where the text broke off, so that a record walk can still report an earlier
// fault first, as a streaming reader would.
struct Document {
  Value root;
  std::optional<Fault> syntax_error;    // inside the value
  std::optional<Fault> trailing_error;  // after a whole value: "trailing characters"
};

Document parse_document(std::string_view text);

// The whole text as one value, or the first fault.
Result<Value> parse(std::string_view text);

}  // namespace quillmox::base::json
