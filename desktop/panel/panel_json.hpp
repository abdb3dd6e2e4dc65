#pragma once
// The page's JSON form of the panel's answers: texts as strings, flags, integers, absent values as
// null, lists as arrays, and records as objects whose keys are the record's fields in order,
// taken from the record's field table:
//
//   template <> struct RecordFields<GitRefEntry> {
//     static constexpr auto fields = std::tuple{field("name", &GitRefEntry::name), ...};
//   };
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/writer.hpp"
#include "base/result.hpp"

namespace quillmox::desktop::panel {

template <class Record, class Member>
struct JsonField {
  std::string_view key;
  Member Record::*member;
};

template <class Record, class Member>
constexpr JsonField<Record, Member> field(std::string_view key, Member Record::*member) {
  return {key, member};
}

template <class T>
struct RecordFields;

template <class T>
concept JsonRecord = requires {
  RecordFields<T>::fields;
};

inline void write_json(base::json::Writer& w, const std::string& text) { w.string(text); }
inline void write_json(base::json::Writer& w, bool flag) { w.boolean(flag); }
inline void write_json(base::json::Writer& w, std::uint32_t n) { w.u64(n); }
inline void write_json(base::json::Writer& w, std::uint64_t n) { w.u64(n); }

template <class T>
void write_json(base::json::Writer& w, const std::optional<T>& value);
template <class T>
void write_json(base::json::Writer& w, const std::vector<T>& items);
template <JsonRecord T>
void write_json(base::json::Writer& w, const T& record);

template <class T>
void write_json(base::json::Writer& w, const std::optional<T>& value) {
  if (value) {
    write_json(w, *value);
  } else {
    w.null();
  }
}

template <class T>
void write_json(base::json::Writer& w, const std::vector<T>& items) {
  w.begin_array();
  for (const T& item : items) write_json(w, item);
  w.end_array();
}

template <JsonRecord T>
void write_json(base::json::Writer& w, const T& record) {
  w.begin_object();
  std::apply([&](const auto&... f) { ((w.key(f.key), write_json(w, record.*(f.member))), ...); },
             RecordFields<T>::fields);
  w.end_object();
}

// The compact JSON text of a value. Names from files, databases and git are made lossy UTF-8
// before they get here; a text that still is not valid UTF-8 fails the answer, never turns it
// into null.
template <class T>
base::Result<std::string> json_text(const T& value) {
  base::json::Writer w;
  write_json(w, value);
  return std::move(w).finish();
}

}  // namespace quillmox::desktop::panel
