/*
 * Builds the command definitions that the parser and the help renderer read. The static factories
 * turn out an Arg with the fields and action its kind needs; the setters of Command fill in texts,
 * arguments and subcommands and return the command itself, so calls can be chained. Arguments and
 * subcommands stay in the order they were added, which is the order in which searches walk them
 * and positionals are filled. A lookup for changing that finds nothing ends the process, while one
 * for reading returns null.
 */
#include "cli/argparse/command.hpp"

#include <cstdio>
#include <cstdlib>

namespace quillmox::cli::argparse {

Arg Arg::option(std::string id, std::string long_name, std::string value_name, ValueType type) {
  Arg arg;
  arg.id = std::move(id);
  arg.long_name = std::move(long_name);
  arg.value_name = std::move(value_name);
  arg.type = type;
  return arg;
}

Arg Arg::flag(std::string id, std::string long_name) {
  Arg arg;
  arg.id = std::move(id);
  arg.long_name = std::move(long_name);
  arg.type = ValueType::kBoolean;
  arg.action = ArgAction::kSetTrue;
  return arg;
}

Arg Arg::positional(std::string id, std::string value_name, ValueType type) {
  Arg arg;
  arg.id = std::move(id);
  arg.value_name = std::move(value_name);
  arg.type = type;
  return arg;
}

Arg Arg::after_separator(std::string id, std::string value_name, ValueType type) {
  // kAppend on an argument without names is what makes the parser keep it for words after "--" and
  // pass it over when it fills ordinary positionals.
  Arg arg = positional(std::move(id), std::move(value_name), type);
  arg.action = ArgAction::kAppend;
  return arg;
}

Arg Arg::action_flag(std::string id, char short_name, std::string long_name, ArgAction action) {
  Arg arg = flag(std::move(id), std::move(long_name));
  arg.short_name = short_name;
  arg.action = action;
  return arg;
}

Command& Command::about(std::string text) {
  about_ = std::move(text);
  return *this;
}

Command& Command::version(std::string text) {
  version_ = std::move(text);
  return *this;
}

Command& Command::after_help(std::string text) {
  after_help_ = std::move(text);
  return *this;
}

Command& Command::help_template(std::string text) {
  help_template_ = std::move(text);
  return *this;
}

Command& Command::subcommand_heading(std::string text) {
  subcommand_heading_ = std::move(text);
  return *this;
}

Command& Command::next_help_heading(std::string text) {
  next_help_heading_ = std::move(text);
  return *this;
}

Command& Command::arg(Arg arg) {
  // The heading is copied into the argument here, so a later next_help_heading() leaves arguments
  // already added as they are.
  if (!arg.heading) arg.heading = next_help_heading_;
  args_.push_back(std::move(arg));
  return *this;
}

Command& Command::subcommand(Command command) {
  subcommands_.push_back(std::move(command));
  return *this;
}

Command& Command::mut_arg(std::string_view id, const std::function<void(Arg&)>& change) {
  for (Arg& arg : args_) {
    if (arg.id == id) {
      change(arg);
      return *this;
    }
  }
  // definition_fault() never returns, which is why no return statement follows.
  definition_fault("Argument `" + std::string(id) + "` is undefined");
}

Command& Command::mut_subcommand(std::string_view name,
                                 const std::function<void(Command&)>& change) {
  for (Command& command : subcommands_) {
    if (command.name_ == name) {
      change(command);
      return *this;
    }
  }
  definition_fault("Command `" + std::string(name) + "` is undefined");
}

Command& Command::mut_args(const std::function<void(Arg&)>& change) {
  for (Arg& arg : args_) change(arg);
  return *this;
}

const Arg* Command::find_arg(std::string_view id) const noexcept {
  for (const Arg& arg : args_) {
    // Points into the command's own vector, so adding another argument may leave it dangling.
    if (arg.id == id) return &arg;
  }
  return nullptr;
}

const Command* Command::find_subcommand(std::string_view name) const noexcept {
  for (const Command& command : subcommands_) {
    if (command.name_ == name) return &command;
  }
  return nullptr;
}

void definition_fault(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace quillmox::cli::argparse
