#pragma once
// The page's JSON form of the panel's answers: texts as strings, flags, integers, absent values as
// null, lists as arrays, and records as objects whose keys are the record's fields in order,
// taken from the record's field table declared beside it:
//
//   inline constexpr base::json::Field<GitRefEntry> kGitRefEntryFields[] = {
//       base::json::field<&GitRefEntry::name>("name"), ...};
//   inline constexpr base::json::Table<GitRefEntry> kGitRefEntryTable{"struct GitRefEntry",
//                                                                     kGitRefEntryFields};
//   inline const base::json::Table<GitRefEntry>& json_table(std::type_identity<GitRefEntry>) {
//     return kGitRefEntryTable;
//   }
#include <string>
#include <type_traits>

#include "base/json/table.hpp"
#include "base/result.hpp"

namespace quillmox::desktop::panel {

// The compact JSON text of a value. Names from files, databases and git are made lossy UTF-8
// before they get here; a text that still is not valid UTF-8 fails the answer, never turns it
// into null.
template <class T>
base::Result<std::string> json_text(const T& value) {
  return base::json::codec_text<base::json::Codec<T>>(value, base::json::Style::kCompact,
                                                      base::json::kPageForm);
}

}  // namespace quillmox::desktop::panel
