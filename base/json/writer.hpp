#pragma once
// JSON writer: compact, or pretty with two-space indentation; minimal escapes; UTF-8 written raw.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result.hpp"

namespace quillmox::base::json {

enum class Style { kCompact, kPretty };

class Writer {
 public:
  explicit Writer(Style style = Style::kCompact) : style_(style) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // A member's key; the next value written is its value.
  void key(std::string_view name);

  void string(std::string_view text);
  void u64(std::uint64_t n);
  void i64(std::int64_t n);
  void f64(double d);
  void boolean(bool b);
  void null();
  // The text, or null when there is none.
  void string_or_null(const std::optional<std::string>& text);
  void value(const Value& v);
  // Bytes as a string of standard padded Base64 (which never needs escapes).
  void base64(std::span<const std::uint8_t> bytes);
  // A value that is already JSON text, written as it stands: not parsed, re-indented or checked
  // for UTF-8 (its maker answers for it).
  void raw(std::string_view json_text);
  // Room for `bytes` more of output at once, so a large value is not copied while the text grows.
  void reserve(std::size_t bytes) { out_.reserve(out_.size() + bytes); }

  // The text, or an error when a string was not valid UTF-8 (nothing half-written is returned).
  Result<std::string> finish() &&;
  // The text as written, the bytes of a string that is not UTF-8 included as they are: for the
  // outputs whose form has always carried such bytes.
  std::string text() && { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();
  void open(char bracket);
  void close(char bracket);

  Style style_;
  std::string out_;
  std::vector<bool> has_items_;  // per open container
  bool after_key_ = false;
  bool invalid_utf8_ = false;
};

// Appends `text` as a JSON string with the smallest escape set: \" \\ \b \t \n \f \r, other
// characters below U+0020 as \u00xx in lower case, everything else unchanged.
void append_escaped(std::string& out, std::string_view text);

Result<std::string> to_string(const Value& v, Style style = Style::kCompact);

}  // namespace quillmox::base::json
