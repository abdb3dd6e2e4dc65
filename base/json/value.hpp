#pragma once
// A parsed JSON document: members keep their order (duplicates included) and every value, key and
// closing bracket keeps where it stood, so record readers can report positioned errors.
#include <cstdint>
#include <string>
#include <vector>

namespace quillmox::base::json {

struct Position {
  std::uint32_t line = 0;    // 1-based
  std::uint32_t column = 0;  // 1-based, in bytes
  friend bool operator==(const Position&, const Position&) = default;
};

enum class Type : std::uint8_t {
  null,
  boolean,
  number,
  string,
  array,
  object,
  // Stands where the text stopped being valid JSON; reading it reports the syntax error.
  incomplete,
};

// A number keeps whether it is an integer that fits u64 or i64; anything else is a double.
struct Number {
  enum class Kind : std::uint8_t { u64, i64, f64 };
  Kind kind = Kind::u64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  static Number from_u64(std::uint64_t v) { return {Kind::u64, v, 0, 0}; }
  static Number from_i64(std::int64_t v) { return {Kind::i64, 0, v, 0}; }
  static Number from_f64(double v) { return {Kind::f64, 0, 0, v}; }
  bool is_integer() const noexcept { return kind != Kind::f64; }
  friend bool operator==(const Number&, const Number&) = default;
};

struct Member;

class Value {
 public:
  // Bodies follow `Member`: a vector of an incomplete type cannot be built or destroyed yet.
  Value();
  static Value null();
  static Value boolean(bool b);
  static Value number(Number n);
  static Value string(std::string s);
  static Value array();
  static Value array(std::vector<Value> items);
  static Value object();
  static Value object(std::vector<Member> members);
  static Value incomplete();

  Type type() const noexcept { return type_; }
  bool is_null() const noexcept { return type_ == Type::null; }
  bool as_bool() const noexcept { return boolean_; }
  const Number& as_number() const noexcept { return number_; }
  const std::string& as_string() const noexcept { return string_; }
  std::string& as_string() noexcept { return string_; }
  const std::vector<Value>& items() const noexcept { return items_; }
  std::vector<Value>& items() noexcept { return items_; }
  const std::vector<Member>& members() const noexcept { return members_; }
  std::vector<Member>& members() noexcept { return members_; }

  // Where the value starts, and for containers where its closing bracket stands.
  Position position;
  Position close_position;
  // False for a container whose text broke off inside it (its last element is incomplete).
  bool complete = true;

  // Structural equality (positions not compared).
  friend bool operator==(const Value& a, const Value& b);

 private:
  explicit Value(Type t);
  Type type_ = Type::null;
  bool boolean_ = false;
  Number number_;
  std::string string_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

struct Member {
  std::string key;
  Position key_position;     // the key's closing quote
  bool key_complete = true;  // false when the text broke off before a whole key
  Value value;
  friend bool operator==(const Member& a, const Member& b) {
    return a.key == b.key && a.value == b.value;
  }
};

inline Value::Value() = default;
inline Value::Value(Type t) : type_(t) {}
inline Value Value::null() { return Value(Type::null); }
inline Value Value::incomplete() { return Value(Type::incomplete); }
inline Value Value::boolean(bool b) {
  Value v(Type::boolean);
  v.boolean_ = b;
  return v;
}
inline Value Value::number(Number n) {
  Value v(Type::number);
  v.number_ = n;
  return v;
}
inline Value Value::string(std::string s) {
  Value v(Type::string);
  v.string_ = std::move(s);
  return v;
}
inline Value Value::array() { return Value(Type::array); }
inline Value Value::object() { return Value(Type::object); }
inline Value Value::array(std::vector<Value> items) {
  Value v(Type::array);
  v.items_ = std::move(items);
  return v;
}
inline Value Value::object(std::vector<Member> members) {
  Value v(Type::object);
  v.members_ = std::move(members);
  return v;
}

inline bool operator==(const Value& a, const Value& b) {
  if (a.type_ != b.type_) return false;
  switch (a.type_) {
    case Type::null:
    case Type::incomplete: return true;
    case Type::boolean: return a.boolean_ == b.boolean_;
    case Type::number: return a.number_ == b.number_;
    case Type::string: return a.string_ == b.string_;
    case Type::array: return a.items_ == b.items_;
    case Type::object: return a.members_ == b.members_;
  }
  return false;
}

}  // namespace quillmox::base::json
