#pragma once
// Definitions for our own argument parser: commands, their arguments and help texts.
//
// Written here rather than taken from a library because the accepted word forms, the refusals
// and the rendered texts are part of the relay child's contract with the desktop.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmox::cli::argparse {

enum class ValueType {
  kText,     // valid UTF-8, the empty text included
  kPath,     // any non-empty bytes, kept as given
  kBoolean,  // flags only
};

enum class ArgAction {
  kSet,      // one value, given at most once
  kSetTrue,  // a flag: true when given, stored as false when absent
  kAppend,   // a positional that collects every word after "--"
  kHelp,     // ends the parse with the command's rendered help
  kVersion,  // ends the parse with the command's rendered version
};

struct Arg {
  std::string id;
  std::string long_name;  // empty for positionals
  char short_name = 0;    // 0: none
  std::string value_name;
  ValueType type = ValueType::kText;
  ArgAction action = ArgAction::kSet;
  bool required = false;
  std::optional<std::string> default_value;  // recorded as if given when the argument is absent
  std::string help;
  std::optional<std::string> heading;  // section of the help this argument is listed under

  // `--{long_name} <{value_name}>`, one value.
  static Arg option(std::string id, std::string long_name, std::string value_name, ValueType type);
  // `--{long_name}`, a boolean.
  static Arg flag(std::string id, std::string long_name);
  // A bare word, filled in the order of the command's positionals.
  static Arg positional(std::string id, std::string value_name, ValueType type);
  // Every word after "--", in order.
  static Arg after_separator(std::string id, std::string value_name, ValueType type);
  // A flag whose action is help or version.
  static Arg action_flag(std::string id, char short_name, std::string long_name, ArgAction action);

  bool is_positional() const noexcept { return long_name.empty() && short_name == 0; }
  bool takes_value() const noexcept {
    return action == ArgAction::kSet || action == ArgAction::kAppend;
  }
};

class Command {
 public:
  explicit Command(std::string name) : name_(std::move(name)) {}

  Command& about(std::string text);
  Command& version(std::string text);
  Command& after_help(std::string text);
  // Template with {before-help} {name} {version} {about} {usage} {all-args} {after-help}.
  Command& help_template(std::string text);
  Command& subcommand_heading(std::string text);
  // Heading given to arguments added from now on that carry none of their own.
  Command& next_help_heading(std::string text);
  Command& arg(Arg arg);
  Command& subcommand(Command command);

  // Find and change: a name or id the command lacks is a fault in the definition, and aborts.
  Command& mut_arg(std::string_view id, const std::function<void(Arg&)>& change);
  Command& mut_subcommand(std::string_view name, const std::function<void(Command&)>& change);
  Command& mut_args(const std::function<void(Arg&)>& change);

  const std::string& name() const noexcept { return name_; }
  const std::string& about() const noexcept { return about_; }
  const std::string& version() const noexcept { return version_; }
  const std::string& after_help() const noexcept { return after_help_; }
  const std::optional<std::string>& help_template() const noexcept { return help_template_; }
  const std::optional<std::string>& subcommand_heading() const noexcept {
    return subcommand_heading_;
  }
  const std::vector<Arg>& args() const noexcept { return args_; }
  const std::vector<Command>& subcommands() const noexcept { return subcommands_; }

  const Arg* find_arg(std::string_view id) const noexcept;
  const Command* find_subcommand(std::string_view name) const noexcept;

 private:
  std::string name_;
  std::string about_;
  std::string version_;
  std::string after_help_;
  std::optional<std::string> help_template_;
  std::optional<std::string> subcommand_heading_;
  std::optional<std::string> next_help_heading_;
  std::vector<Arg> args_;
  std::vector<Command> subcommands_;
};

// Ends the process with `text` on standard error: a definition and its user disagree, which no
// input can cause.
[[noreturn]] void definition_fault(const std::string& text);

}  // namespace quillmox::cli::argparse
