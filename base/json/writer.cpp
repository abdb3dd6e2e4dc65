/*
 * Builds JSON text by appending to one string. A stack of flags, one per open container, lets
 * before_value decide on commas and line breaks ahead of each key or value. The caller must pair
 * each begin with its end and write a key before each member's value. Invalid UTF-8 does not stop
 * the writing: it sets a flag that finish turns into an error.
 */
#include "base/json/writer.hpp"

#include <array>
#include <charconv>

#include "base/base64.hpp"
#include "base/utf8.hpp"

namespace quillmox::base::json {
namespace {

// 0: written as is; otherwise the letter after the backslash ('u' for \u00xx).
constexpr std::array<char, 256> kEscapeTable = [] {
  std::array<char, 256> t{};
  // Must come first, since the short forms below overwrite some of these entries: 0x0a ends as
  // 'n', while 0x0b keeps 'u'. Bytes from 0x80 up stay 0, so multi-byte UTF-8 passes through.
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

template <class Int>
void append_integer(std::string& out, Int n) {
  // The longest 64-bit integers take 20 characters, so to_chars cannot run out of room here.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Room for the common case (nothing to escape) at once, so a long text is not copied while
  // the buffer doubles.
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  const char* p = text.data();
  const char* end = p + text.size();
  while (p != end) {
    // Bytes that need no escape are copied as one run: a"b gives the run a, the escape, then the
    // run b.
    const char* run = p;
    while (p != end && kEscapeTable[static_cast<unsigned char>(*p)] == 0) ++p;
    out.append(run, p);
    if (p == end) break;
    const unsigned char c = static_cast<unsigned char>(*p++);
    const char e = kEscapeTable[c];
    out.push_back('\\');
    out.push_back(e);
    if (e == 'u') {
      out.append("00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  out.push_back('"');
}

void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(2 * has_items_.size(), ' ');
}

// A value after a key goes straight behind the colon, because key has already placed the comma and
// indentation through its own call. At the top level there is nothing to separate.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_.push_back(',');
  has_items_.back() = true;
  if (style_ == Style::kPretty) newline_indent();
}

void Writer::open(char bracket) {
  // The bracket is an item of the enclosing container, so this must run before the new container's
  // flag is pushed.
  before_value();
  out_.push_back(bracket);
  has_items_.push_back(false);
}

void Writer::close(char bracket) {
  // Needs an open container. The pop comes before the indent so that the bracket lines up with the
  // parent's level; an empty container stays [] even in pretty style.
  const bool had_items = has_items_.back();
  has_items_.pop_back();
  if (style_ == Style::kPretty && had_items) newline_indent();
  out_.push_back(bracket);
}

void Writer::begin_object() { open('{'); }
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open('['); }
void Writer::end_array() { close(']'); }

void Writer::key(std::string_view name) {
  before_value();
  if (!is_valid_utf8(name)) invalid_utf8_ = true;
  append_escaped(out_, name);
  out_.append(style_ == Style::kPretty ? ": " : ":");
  after_key_ = true;
}

void Writer::string(std::string_view text) {
  before_value();
  if (!is_valid_utf8(text)) invalid_utf8_ = true;
  append_escaped(out_, text);
}

void Writer::u64(std::uint64_t n) {
  before_value();
  append_integer(out_, n);
}

void Writer::i64(std::int64_t n) {
  before_value();
  append_integer(out_, n);
}

void Writer::f64(double d) {
  before_value();
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d);
  const std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  out_.append(text);
  // to_chars gives the shortest text that reads back as the same double, which for 5.0 is 5; the
  // suffix restores 5.0. 1e+30 has an exponent and stays as it is.
  if (text.find_first_of(".en") == std::string_view::npos) out_.append(".0");
}

void Writer::base64(std::span<const std::uint8_t> bytes) {
  before_value();
  out_.push_back('"');
  base64_encode_append(out_, bytes, kBase64Standard);
  out_.push_back('"');
}

void Writer::raw(std::string_view json_text) {
  before_value();
  out_.append(json_text);
}

void Writer::boolean(bool b) {
  before_value();
  out_.append(b ? "true" : "false");
}

void Writer::null() {
  before_value();
  out_.append("null");
}

void Writer::string_or_null(const std::optional<std::string>& text) {
  if (text) {
    string(*text);
  } else {
    null();
  }
}

// Recurses once per nesting level, so the depth of the value sets the stack used.
void Writer::value(const Value& v) {
  switch (v.type()) {
    case Type::kNull:
    case Type::kIncomplete: null(); return;
    case Type::kBoolean: boolean(v.as_bool()); return;
    case Type::kNumber: {
      const Number& n = v.as_number();
      if (n.kind == Number::Kind::kU64) u64(n.u);
      else if (n.kind == Number::Kind::kI64) i64(n.i);
      else f64(n.f);
      return;
    }
    case Type::kString: string(v.as_string()); return;
    case Type::kArray:
      begin_array();
      if (const std::vector<std::uint8_t>* bytes = v.byte_items()) {
        for (const std::uint8_t byte : *bytes) u64(byte);
      } else {
        for (const Value& item : v.items()) value(item);
      }
      end_array();
      return;
    case Type::kObject:
      begin_object();
      for (const Member& m : v.members()) {
        key(m.key);
        value(m.value);
      }
      end_object();
      return;
  }
}

Result<std::string> Writer::finish() && {
  if (invalid_utf8_) return fail("string contains invalid UTF-8 characters");
  return std::move(out_);
}

Result<std::string> to_string(const Value& v, Style style) {
  Writer w(style);
  w.value(v);
  return std::move(w).finish();
}

}  // namespace quillmox::base::json
