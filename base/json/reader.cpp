/*
 * Parses JSON text into a Value tree in one forward pass by recursive descent, noting lines and
 * columns for later messages. One cursor moves through the text: parse_value picks a parser by the
 * first byte, and arrays and objects call back into it one level deeper. The first failure is
 * stored as a Fault and travels up as false; open containers mark themselves incomplete on the
 * way, so the partial tree survives. The cursor points into the caller's text, which has to stay
 * alive until the run ends.
 */
#include "base/json/reader.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/utf8.hpp"

namespace quillmox::base::json {

std::string Fault::text() const {
  if (!at) return message;
  return message + " at line " + std::to_string(at->line) + " column " + std::to_string(at->column);
}

namespace {

class Parser {
 public:
  explicit Parser(std::string_view text)
      : p_(text.data()), end_(text.data() + text.size()), line_start_(text.data()) {}

  Document run() {
    Document doc;
    // A false return means that fail() has already filled error_, so syntax_error is sure to be
    // set.
    if (!parse_value(doc.root, 0)) {
      doc.syntax_error = std::move(error_);
      return doc;
    }
    skip_ws();
    // The root stays usable here: `1 2` yields the value 1 plus a fault at column 3.
    if (p_ != end_) doc.trailing_error = Fault{"trailing characters", here()};
    return doc;
  }

 private:
  // Columns are 1-based and count bytes, so a two-byte `é` advances them by two. `q` has to lie on
  // the current line; that holds because just skip_ws steps over a newline.
  Position at(const char* q) const {
    return {line_, static_cast<std::uint32_t>(q - line_start_ + 1)};
  }
  Position here() const { return at(p_); }

  bool fail(const char* message, Position where) {
    error_ = Fault{message, where};
    return false;
  }
  bool fail(const char* message) { return fail(message, here()); }

  void skip_ws() {
    while (p_ != end_) {
      const char c = *p_;
      if (c == ' ' || c == '\t' || c == '\r') {
        ++p_;
      } else if (c == '\n') {
        ++p_;
        ++line_;
        // Columns restart after the newline. A `\r` is plain white space, so `\r\n` counts as one
        // line.
        line_start_ = p_;
      } else {
        break;
      }
    }
  }

  bool parse_value(Value& out, int depth) {
    skip_ws();
    // Set before anything can fail: a scalar that breaks off stays in the tree as incomplete, at
    // the place where it began.
    out = Value::incomplete();
    out.position = here();
    if (p_ == end_) return fail("EOF while parsing a value");
    switch (*p_) {
      case 'n': return parse_literal(out, "null", Value::null());
      case 't': return parse_literal(out, "true", Value::boolean(true));
      case 'f': return parse_literal(out, "false", Value::boolean(false));
      case '"': {
        const Position start = here();
        std::string s;
        if (!parse_string(s)) return false;
        out = Value::string(std::move(s));
        out.position = start;
        return true;
      }
      case '[': return parse_array(out, depth + 1);
      case '{': return parse_object(out, depth + 1);
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return parse_number(out);
        return fail("expected value");
    }
  }

  // A mismatch is reported at the differing byte: `nulx` fails at column 4. What follows the word
  // is left to the caller, so in `nullx` the `x` is refused there.
  bool parse_literal(Value& out, std::string_view word, Value value) {
    const Position start = here();
    for (char c : word) {
      if (p_ == end_) return fail("EOF while parsing a value");
      if (*p_ != c) return fail("expected ident");
      ++p_;
    }
    out = std::move(value);
    out.position = start;
    return true;
  }

  bool parse_number(Value& out) {
    const char* start = p_;
    const Position start_pos = here();
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return fail("EOF while parsing a value");
    bool integer = true;
    std::uint64_t magnitude = 0;
    bool overflow = false;
    if (*p_ == '0') {
      ++p_;
      if (p_ != end_ && *p_ >= '0' && *p_ <= '9') return fail("invalid number");
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
        const unsigned digit = static_cast<unsigned>(*p_ - '0');
        // Checked before multiplying, since unsigned arithmetic would wrap silently. With
        // magnitude 1844674407370955161, a next digit 5 reaches exactly 2^64-1, while 6 sets the
        // flag because (max-6)/10 is one less. The wrapped magnitude is then ignored, but the loop
        // goes on to find the end of the digits.
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
        magnitude = magnitude * 10 + digit;
        ++p_;
      }
    } else {
      return fail("invalid number");
    }
    if (p_ != end_ && *p_ == '.') {
      integer = false;
      ++p_;
      if (p_ == end_) return fail("EOF while parsing a value");
      if (*p_ < '0' || *p_ > '9') return fail("invalid number");
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    bool negative_exponent = false;
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) negative_exponent = *p_++ == '-';
      if (p_ == end_) return fail("EOF while parsing a value");
      if (*p_ < '0' || *p_ > '9') return fail("invalid number");
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    Number number;
    // Integers without a minus sign take the unsigned kind even when they would fit a signed one,
    // so the signed kind made here means a value below zero.
    if (integer && !overflow && !negative) {
      number = Number::from_u64(magnitude);
    } else if (integer && !overflow && magnitude != 0 && magnitude <= std::uint64_t{1} << 63) {
      // Negating in unsigned arithmetic avoids signed overflow at the limit: 2^63 negates to
      // itself and converts to the smallest int64.
      number = Number::from_i64(static_cast<std::int64_t>(~magnitude + 1));
    } else if (integer && !overflow && magnitude == 0) {
      number = Number::from_f64(-0.0);  // "-0" is not an integer of either kind
    } else {
      double d = 0;
      const auto [ptr, ec] = std::from_chars(start, p_, d);
      // from_chars gives the same code for too large and too small and leaves `d` as it was, so
      // the exponent's sign decides: `1e999` is refused, `-1e-999` becomes -0.0.
      if (ec == std::errc::result_out_of_range) {
        if (!negative_exponent) return fail("number out of range", start_pos);
        d = negative ? -0.0 : 0.0;  // underflow reads as zero
      } else if (ec != std::errc() || ptr != p_) {
        return fail("invalid number", start_pos);
      }
      number = Number::from_f64(d);
    }
    out = Value::number(number);
    out.position = start_pos;
    return true;
  }

  // Takes an unsigned byte so that UTF-8 bytes from 0x80 up count as plain; as signed chars they
  // would fall below 0x20.
  static bool plain_byte(unsigned char c) { return c != '"' && c != '\\' && c >= 0x20; }

  // `p_` at the opening quote; on success `p_` is past the closing one.
  bool parse_string(std::string& out) {
    ++p_;
    for (;;) {
      const char* run = p_;
      while (p_ != end_ && plain_byte(static_cast<unsigned char>(*p_))) ++p_;
      if (p_ != run) {
        const std::string_view chunk(run, static_cast<std::size_t>(p_ - run));
        if (auto bad = check_utf8(chunk)) {
          // A character cut by the end of the chunk is only wrong if the chunk is not followed by
          // more of it, which cannot happen: quotes, backslashes and controls are ASCII.
          return fail("invalid unicode code point", at(run + bad->valid_up_to));
        }
        out.append(chunk);
      }
      if (p_ == end_) return fail("EOF while parsing a string");
      const char c = *p_;
      if (c == '"') {
        // Kept for parse_object, which copies it as the key's position straight after the call,
        // before a string in the value can replace it.
        last_quote_ = here();
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!parse_escape(out)) return false;
        continue;
      }
      return fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
  }

  bool parse_hex4(std::uint32_t& value) {
    value = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) return fail("EOF while parsing a string");
      const char c = *p_;
      std::uint32_t digit;
      if (c >= '0' && c <= '9') digit = static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') digit = static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') digit = static_cast<std::uint32_t>(c - 'A' + 10);
      else return fail("invalid escape");
      value = value * 16 + digit;
      ++p_;
    }
    return true;
  }

  // `p_` at the backslash; on success it is past the whole escape, both halves of a surrogate pair
  // included.
  bool parse_escape(std::string& out) {
    ++p_;
    if (p_ == end_) return fail("EOF while parsing a string");
    const char c = *p_++;
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      // Steps back so that the fault points at the unknown letter, not after it.
      default: --p_; return fail("invalid escape");
    }
    std::uint32_t unit;
    if (!parse_hex4(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("invalid unicode code point");
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
        return fail("lone leading surrogate in hex escape");
      }
      p_ += 2;
      std::uint32_t low;
      if (!parse_hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail("invalid unicode code point");
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, static_cast<char32_t>(unit));
    return true;
  }

  bool enter(int depth) {
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    return true;
  }

  bool parse_array(Value& out, int depth) {
    const Position start = here();
    if (!enter(depth)) return false;
    out = Value::array();
    out.position = start;
    ++p_;
    if (parse_byte_array(out)) return close(out);
    skip_ws();
    if (p_ != end_ && *p_ == ']') return close(out);
    auto& items = out.mutable_items();
    for (;;) {
      // Added before it is parsed, so that a broken element is still in the list for the record
      // readers.
      items.emplace_back();
      if (!parse_value(items.back(), depth)) return broken(out);
      skip_ws();
      if (p_ == end_) return broken(out, "EOF while parsing a list");
      if (*p_ == ']') return close(out);
      if (*p_ != ',') return broken(out, "expected `,` or `]`");
      ++p_;
      skip_ws();
      // Caught before another element is added, so `[1,]` keeps one item and gets its own message.
      if (p_ != end_ && *p_ == ']') return broken(out, "trailing comma");
    }
  }

  // `p_` after the `[` of an array. When the array is integers 0..255 written without spaces up to
  // its `]` (as the page sends bytes), it becomes a byte array and `p_` stands at the `]`.
  // Anything else leaves `out` and `p_` untouched, to be read as an ordinary array, so that what
  // is accepted, refused and reported stays the same.
  bool parse_byte_array(Value& out) {
    // Scans with its own cursor. No white space is accepted, so no newline can be passed and line_
    // stays right.
    std::vector<std::uint8_t> bytes;
    const char* q = p_;
    for (;;) {
      const std::optional<std::uint8_t> byte = byte_digits(q);
      if (!byte) return false;
      bytes.push_back(*byte);
      if (q == end_) return false;
      if (*q == ']') break;
      if (*q != ',') return false;
      ++q;
    }
    const Position start = out.position;
    out = Value::byte_array(std::move(bytes));
    out.position = start;
    p_ = q;
    return true;
  }

  // An integer 0..255 at `q` without a sign, a leading zero, a fraction or an exponent (what
  // follows it is checked by the caller); `q` moves past its digits.
  std::optional<std::uint8_t> byte_digits(const char*& q) const {
    unsigned value = 0;
    const char* digits = q;
    // Four digits are enough to refuse a number and keep `value` below 10000, so it cannot
    // overflow.
    while (q != end_ && *q >= '0' && *q <= '9' && q - digits < 4) {
      value = value * 10 + static_cast<unsigned>(*q - '0');
      ++q;
    }
    const std::ptrdiff_t length = q - digits;
    if (length == 0 || length > 3 || value > 255) return std::nullopt;
    if (length > 1 && *digits == '0') return std::nullopt;
    return static_cast<std::uint8_t>(value);
  }

  bool parse_object(Value& out, int depth) {
    const Position start = here();
    if (!enter(depth)) return false;
    out = Value::object();
    out.position = start;
    ++p_;
    skip_ws();
    if (p_ != end_ && *p_ == '}') return close(out);
    for (;;) {
      auto& members = out.members();
      members.emplace_back();
      Member& m = members.back();
      // The member exists before its key is read; with key_complete still false, a walk over the
      // record knows that the text broke off before the key ended.
      m.value = Value::incomplete();
      m.value.position = here();
      m.key_complete = false;
      if (p_ == end_) return broken(out, "EOF while parsing an object");
      if (*p_ != '"') return broken(out, "key must be a string");
      if (!parse_string(m.key)) return broken(out);
      m.key_position = last_quote_;
      m.key_complete = true;
      skip_ws();
      m.value.position = here();
      if (p_ == end_) return broken(out, "EOF while parsing an object");
      if (*p_ != ':') return broken(out, "expected `:`");
      ++p_;
      if (!parse_value(m.value, depth)) return broken(out);
      skip_ws();
      if (p_ == end_) return broken(out, "EOF while parsing an object");
      if (*p_ == '}') return close(out);
      if (*p_ != ',') return broken(out, "expected `,` or `}`");
      ++p_;
      skip_ws();
      if (p_ != end_ && *p_ == '}') return broken(out, "trailing comma");
    }
  }

  // `p_` has to be at the closing bracket, whose position is where missing fields are later
  // reported.
  bool close(Value& out) {
    out.close_position = here();
    ++p_;
    return true;
  }
  // Leaves error_ alone, so the fault found deeper down is the one that is reported.
  bool broken(Value& out) {
    out.complete = false;
    out.close_position = here();
    return false;
  }
  bool broken(Value& out, const char* message) {
    fail(message);
    return broken(out);
  }

  const char* p_;
  const char* end_;
  const char* line_start_;
  std::uint32_t line_ = 1;
  Position last_quote_;
  std::optional<Fault> error_;
};

}  // namespace

Document parse_document(std::string_view text) { return Parser(text).run(); }

Result<Value> parse(std::string_view text) {
  Document doc = parse_document(text);
  if (doc.syntax_error) return fail(doc.syntax_error->to_error());
  if (doc.trailing_error) return fail(doc.trailing_error->to_error());
  // The explicit move is needed: a member of a local is not moved implicitly on return.
  return std::move(doc.root);
}

}  // namespace quillmox::base::json
