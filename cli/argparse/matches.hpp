#pragma once
// The result of a successful parse: typed entries keyed by argument id, and at most one
// matched subcommand with a table of its own.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/argparse/command.hpp"

namespace quillmox::cli::argparse {

// Text for ValueType::kText, path for ValueType::kPath, bool for ValueType::kBoolean.
using Value = std::variant<std::string, std::filesystem::path, bool>;

struct MatchedArg {
  ValueType type = ValueType::kText;
  std::vector<Value> values;  // in command-line order; one unless the argument collects
  friend bool operator==(const MatchedArg&, const MatchedArg&) = default;
};

struct SubcommandMatch;

class ArgMatches {
 public:
  const MatchedArg* get(std::string_view id) const;
  bool contains(std::string_view id) const { return get(id) != nullptr; }
  void insert(std::string id, MatchedArg arg);
  // Takes the entry out of the table.
  std::optional<MatchedArg> remove(std::string_view id);
  std::size_t size() const noexcept { return args_.size(); }

  const SubcommandMatch* subcommand() const noexcept;
  void set_subcommand(SubcommandMatch match);
  std::optional<SubcommandMatch> remove_subcommand();

  friend bool operator==(const ArgMatches&, const ArgMatches&);

 private:
  std::map<std::string, MatchedArg, std::less<>> args_;
  std::vector<SubcommandMatch> subcommand_;  // at most one; a vector so the type may nest
};

struct SubcommandMatch {
  std::string name;
  ArgMatches matches;
  friend bool operator==(const SubcommandMatch&, const SubcommandMatch&) = default;
};

}  // namespace quillmox::cli::argparse
