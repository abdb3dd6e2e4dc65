#pragma once
// A parsed JSON document: members keep their order (duplicates included) and every value, key and
// closing bracket keeps where it stood, so record readers can report positioned errors.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Marks a result that refers into the object it is called on, so that clang warns when it
// outlives a temporary one.
#if defined(__clang__)
#define QM_LIFETIME_BOUND [[clang::lifetimebound]]
#else
#define QM_LIFETIME_BOUND
#endif

namespace quillmox::base::json {

struct Position {
  std::uint32_t line = 0;    // 1-based
  std::uint32_t column = 0;  // 1-based, in bytes
  friend bool operator==(const Position&, const Position&) = default;
};

enum class Type : std::uint8_t {
  kNull,
  kBoolean,
  kNumber,
  kString,
  kArray,
  kObject,
  // Stands where the text stopped being valid JSON; reading it reports the syntax error.
  kIncomplete,
};

// A number keeps whether it is an integer that fits u64 or i64; anything else is a double.
struct Number {
  enum class Kind : std::uint8_t { kU64, kI64, kF64 };
  Kind kind = Kind::kU64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  static Number from_u64(std::uint64_t v) { return {Kind::kU64, v, 0, 0}; }
  static Number from_i64(std::int64_t v) { return {Kind::kI64, 0, v, 0}; }
  static Number from_f64(double v) { return {Kind::kF64, 0, 0, v}; }
  bool is_integer() const noexcept { return kind != Kind::kF64; }
  friend bool operator==(const Number&, const Number&) = default;
};

struct Member;
class Items;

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
  // An array of integers 0..255 held as its bytes, as the reader keeps one written without
  // spaces (`[27,91,51]`): two million items would otherwise be two million values. It reads as
  // any other array; its items' positions are those of that text starting at `position`.
  static Value byte_array(std::vector<std::uint8_t> bytes);
  static Value object();
  static Value object(std::vector<Member> members);
  static Value incomplete();

  Type type() const noexcept { return type_; }
  bool is_null() const noexcept { return type_ == Type::kNull; }
  bool as_bool() const noexcept { return boolean_; }
  const Number& as_number() const noexcept { return number_; }
  const std::string& as_string() const noexcept { return string_; }
  std::string& as_string() noexcept { return string_; }
  Items items() const QM_LIFETIME_BOUND;
  // The items to change in place; a byte array becomes an ordinary one first.
  std::vector<Value>& mutable_items();
  // An array held as bytes gives them here (readers of bytes take them directly), any other
  // value null.
  const std::vector<std::uint8_t>* byte_items() const noexcept {
    return bytes_.empty() ? nullptr : &bytes_;
  }
  const std::vector<Member>& members() const noexcept { return members_; }
  std::vector<Member>& members() noexcept { return members_; }
  // The value of the first member named `key` (of a repeated key, the first); null when there is
  // none or this is not an object.
  const Value* find(std::string_view key) const noexcept;

  // Where the value starts, and for containers where its closing bracket stands.
  Position position;
  Position close_position;
  // False for a container whose text broke off inside it (its last element is incomplete).
  bool complete = true;

  // Structural equality (positions not compared).
  friend bool operator==(const Value& a, const Value& b);

 private:
  friend class Items;
  explicit Value(Type t);
  std::vector<Value> items_from_bytes() const;

  Type type_ = Type::kNull;
  bool boolean_ = false;
  Number number_;
  std::string string_;
  std::vector<Value> items_;
  std::vector<std::uint8_t> bytes_;  // a byte array's items, when `items_` is empty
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

// The items of an array, to index or walk. A byte array's items are made on first use and live
// as long as this view: keep the view (`const auto& items = v.items();`), not a reference into a
// temporary one.
class Items {
 public:
  explicit Items(const Value& array QM_LIFETIME_BOUND) : array_(&array) {}
  std::size_t size() const noexcept {
    return array_->bytes_.empty() ? array_->items_.size() : array_->bytes_.size();
  }
  bool empty() const noexcept { return size() == 0; }
  const Value* begin() const QM_LIFETIME_BOUND { return list().data(); }
  const Value* end() const QM_LIFETIME_BOUND { return list().data() + list().size(); }
  const Value& operator[](std::size_t i) const QM_LIFETIME_BOUND { return list()[i]; }
  const Value& at(std::size_t i) const QM_LIFETIME_BOUND { return list().at(i); }
  const Value& front() const QM_LIFETIME_BOUND { return list().front(); }

 private:
  const std::vector<Value>& list() const {
    if (array_->bytes_.empty()) return array_->items_;
    if (made_.empty()) made_ = array_->items_from_bytes();
    return made_;
  }

  const Value* array_;
  mutable std::vector<Value> made_;
};

inline Value::Value() = default;
inline Value::Value(Type t) : type_(t) {}
inline Value Value::null() { return Value(Type::kNull); }
inline Value Value::incomplete() { return Value(Type::kIncomplete); }
inline Value Value::boolean(bool b) {
  Value v(Type::kBoolean);
  v.boolean_ = b;
  return v;
}
inline Value Value::number(Number n) {
  Value v(Type::kNumber);
  v.number_ = n;
  return v;
}
inline Value Value::string(std::string s) {
  Value v(Type::kString);
  v.string_ = std::move(s);
  return v;
}
inline Value Value::array() { return Value(Type::kArray); }
inline Value Value::object() { return Value(Type::kObject); }
inline Value Value::array(std::vector<Value> items) {
  Value v(Type::kArray);
  v.items_ = std::move(items);
  return v;
}
inline Value Value::byte_array(std::vector<std::uint8_t> bytes) {
  Value v(Type::kArray);
  v.bytes_ = std::move(bytes);
  return v;
}
inline Items Value::items() const { return Items(*this); }
inline std::vector<Value> Value::items_from_bytes() const {
  std::vector<Value> items;
  items.reserve(bytes_.size());
  Position at{position.line, position.column + 1};
  for (const std::uint8_t byte : bytes_) {
    items.push_back(number(Number::from_u64(byte)));
    items.back().position = at;
    at.column += byte >= 100 ? 4 : byte >= 10 ? 3 : 2;  // its digits and the comma
  }
  return items;
}
inline std::vector<Value>& Value::mutable_items() {
  if (!bytes_.empty()) {
    items_ = items_from_bytes();
    bytes_ = {};
  }
  return items_;
}
inline Value Value::object(std::vector<Member> members) {
  Value v(Type::kObject);
  v.members_ = std::move(members);
  return v;
}

inline const Value* Value::find(std::string_view key) const noexcept {
  if (type_ != Type::kObject) return nullptr;
  for (const Member& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

inline bool operator==(const Value& a, const Value& b) {
  if (a.type_ != b.type_) return false;
  switch (a.type_) {
    case Type::kNull:
    case Type::kIncomplete: return true;
    case Type::kBoolean: return a.boolean_ == b.boolean_;
    case Type::kNumber: return a.number_ == b.number_;
    case Type::kString: return a.string_ == b.string_;
    case Type::kArray: {
      if (a.byte_items() && b.byte_items()) return a.bytes_ == b.bytes_;
      const Items x = a.items();
      const Items y = b.items();
      return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
    }
    case Type::kObject: return a.members_ == b.members_;
  }
  return false;
}

}  // namespace quillmox::base::json
