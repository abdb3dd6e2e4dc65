/*
 * Stores what a parse found: a table of arguments looked up by id, and a matched subcommand held
 * in a vector that is either empty or has one element. Inserting replaces an earlier entry, and
 * removing hands the entry over to the caller.
 */
#include "cli/argparse/matches.hpp"

namespace quillmox::cli::argparse {

const MatchedArg* ArgMatches::get(std::string_view id) const {
  auto found = args_.find(id);
  return found == args_.end() ? nullptr : &found->second;
}

void ArgMatches::insert(std::string id, MatchedArg arg) {
  args_.insert_or_assign(std::move(id), std::move(arg));
}

std::optional<MatchedArg> ArgMatches::remove(std::string_view id) {
  auto found = args_.find(id);
  if (found == args_.end()) return std::nullopt;
  // Moved out before the erase, which destroys the element that found points to.
  MatchedArg arg = std::move(found->second);
  args_.erase(found);
  return arg;
}

const SubcommandMatch* ArgMatches::subcommand() const noexcept {
  return subcommand_.empty() ? nullptr : &subcommand_.front();
}

void ArgMatches::set_subcommand(SubcommandMatch match) {
  // Clearing first keeps the vector at one element at most.
  subcommand_.clear();
  subcommand_.push_back(std::move(match));
}

std::optional<SubcommandMatch> ArgMatches::remove_subcommand() {
  if (subcommand_.empty()) return std::nullopt;
  SubcommandMatch match = std::move(subcommand_.front());
  subcommand_.clear();
  return match;
}

bool operator==(const ArgMatches& a, const ArgMatches& b) {
  return a.args_ == b.args_ && a.subcommand_ == b.subcommand_;
}

}  // namespace quillmox::cli::argparse
