/*
 * Moves parsed matches into the typed records of cli_command.hpp. read_cli copies the matches and
 * calls read_cli_command, which finds the subcommand's index and calls the reader at the same
 * index; that reader takes its arguments out by id through the take_ functions. Failures go two
 * ways: a missing required value becomes a ParseError handed back to the caller, while a type that
 * differs from the definition goes to definition_fault. A successful take removes the entry, so an
 * argument can be read once.
 */
#include "cli/command_line/reader.hpp"

#include <type_traits>
#include <utility>

namespace quillmox::cli {
namespace {

using argparse::ArgMatches;
using argparse::ErrorKind;
using argparse::MatchedArg;
using argparse::ParseError;
using argparse::ParseResult;
using argparse::ValueType;

const char* type_name(ValueType type) {
  switch (type) {
    case ValueType::kText: return "text";
    case ValueType::kPath: return "path";
    case ValueType::kBoolean: return "boolean";
  }
  // Reached only for a value outside the three enumerators; with no default in the switch,
  // compilers can warn about a new one that is not handled.
  return "unknown";
}

// Removes the entry and checks its type; a mismatching entry goes back into the table.
tl::expected<std::optional<MatchedArg>, TypeMismatch> take_entry(ArgMatches& matches,
                                                                 std::string_view id,
                                                                 ValueType wanted) {
  std::optional<MatchedArg> entry = matches.remove(id);
  // An absent id is no error here: it comes back as an empty optional.
  if (!entry || entry->type == wanted) return entry;
  TypeMismatch mismatch{std::string(id), std::string("Stored as ") + type_name(entry->type) +
                                             ", requested as " + type_name(wanted) + "."};
  matches.insert(std::string(id), std::move(*entry));
  return tl::unexpected(std::move(mismatch));
}

// Three outcomes: an error on a type mismatch, an empty optional when the entry is absent or has
// no values, otherwise the first value. Further values are dropped along with the removed entry.
template <class T>
Taken<T> take_first(ArgMatches& matches, std::string_view id, ValueType wanted) {
  auto entry = take_entry(matches, id, wanted);
  if (!entry) return tl::unexpected(std::move(entry).error());
  if (!*entry || (*entry)->values.empty()) return std::optional<T>();
  // take_entry has compared the stored type with `wanted`, not with T, so callers have to pass the
  // two as a matching pair, such as std::string with kText.
  return std::optional<T>(std::get<T>(std::move((*entry)->values.front())));
}

// A mismatch means that definition and reader disagree, not that the user typed something wrong.
// The return dereferences `taken`, so it relies on definition_fault not returning.
template <class T>
std::optional<T> optional_field(Taken<T> taken) {
  if (!taken) {
    argparse::definition_fault("Mismatch between definition and access of `" + taken.error().id +
                               "`. " + taken.error().description);
  }
  return std::move(*taken);
}

template <class T>
ParseResult<T> required_field(Taken<T> taken, std::string_view id) {
  std::optional<T> value = optional_field(std::move(taken));
  if (!value) {
    return tl::unexpected(
        ParseError{ErrorKind::kMissingRequiredArgument,
                   "the following required argument was not provided: " + std::string(id)});
  }
  return std::move(*value);
}

// A macro because it has to return from the calling function. The do/while makes a use with its
// semicolon a single statement. `id` is expanded twice, so pass a plain literal.
#define QM_READ_REQUIRED(target, matches, taker, id)                     \
  do {                                                                   \
    auto qm_field_ = required_field(taker(matches, id), id);             \
    if (!qm_field_) return tl::unexpected(std::move(qm_field_).error()); \
    target = std::move(*qm_field_);                                      \
  } while (0)

ParseResult<std::string> read_selector(ArgMatches& matches) {
  return required_field(take_string_arg(matches, "selector"), "selector");
}

// Wraps the record in the chosen Variant, whose type alone selects the index: Codex gives index 2
// and thereby the name "codex".
template <class Variant, class Reader>
ParseResult<CliCommand> read_variant(ArgMatches& matches, Reader reader) {
  auto args = reader(matches);
  if (!args) return tl::unexpected(std::move(args).error());
  return CliCommand{Variant{std::move(*args)}};
}

template <class Variant>
ParseResult<CliCommand> agent(ArgMatches& matches) {
  return read_variant<Variant>(matches, read_agent_args);
}

// There are no arguments to read, so the matches are ignored and no ParseError can arise.
template <class Variant>
ParseResult<CliCommand> empty(ArgMatches&) {
  return CliCommand{Variant{}};
}

// Separate from read_selector_arg because that one yields ForgetArgs, while `run` needs RunArgs.
ParseResult<CliCommand> run(ArgMatches& matches) {
  auto selector = read_selector(matches);
  if (!selector) return tl::unexpected(std::move(selector).error());
  return CliCommand{CliCommand::Run{RunArgs{std::move(*selector)}}};
}

using VariantReader = ParseResult<CliCommand> (*)(ArgMatches&);

// In the order of kCliSubcommandNames.
const VariantReader kVariantReaders[] = {
    [](ArgMatches& m) { return read_variant<CliCommand::Shell>(m, read_shell_args); },
    agent<CliCommand::Claude>,
    agent<CliCommand::Codex>,
    agent<CliCommand::Opencode>,
    agent<CliCommand::Gemini>,
    agent<CliCommand::Aider>,
    [](ArgMatches& m) { return read_variant<CliCommand::Tool>(m, read_tool_args); },
    empty<CliCommand::Tui>,
    [](ArgMatches& m) { return read_variant<CliCommand::Qr>(m, read_qr_args); },
    empty<CliCommand::Recent>,
    run,
    [](ArgMatches& m) { return read_variant<CliCommand::Forget>(m, read_selector_arg); },
    [](ArgMatches& m) { return read_variant<CliCommand::Config>(m, read_config_args); },
    [](ArgMatches& m) { return read_variant<CliCommand::Update>(m, read_update_args); },
};
// Guards the length only. Rows in the wrong order would compile and read one subcommand's matches
// as another's.
static_assert(std::size(kVariantReaders) == kCliSubcommandNames.size());

}  // namespace

Taken<std::filesystem::path> take_path_arg(ArgMatches& matches, std::string_view id) {
  return take_first<std::filesystem::path>(matches, id, ValueType::kPath);
}

Taken<std::string> take_string_arg(ArgMatches& matches, std::string_view id) {
  return take_first<std::string>(matches, id, ValueType::kText);
}

Taken<bool> take_flag_arg(ArgMatches& matches, std::string_view id) {
  return take_first<bool>(matches, id, ValueType::kBoolean);
}

// Unlike take_first, an entry without values gives an empty list instead of an empty optional.
Taken<std::vector<std::string>> take_string_list_arg(ArgMatches& matches, std::string_view id) {
  auto entry = take_entry(matches, id, ValueType::kText);
  if (!entry) return tl::unexpected(std::move(entry).error());
  if (!*entry) return std::optional<std::vector<std::string>>();
  std::vector<std::string> values;
  for (argparse::Value& value : (*entry)->values)
    values.push_back(std::get<std::string>(std::move(value)));
  return std::optional(std::move(values));
}

ParseResult<ShellArgs> read_shell_args(ArgMatches& matches) {
  ShellArgs args;
  args.cmd = optional_field(take_string_arg(matches, "cmd"));
  args.project = optional_field(take_path_arg(matches, "project"));
  args.relay = optional_field(take_string_arg(matches, "relay"));
  return args;
}

ParseResult<AgentArgs> read_agent_args(ArgMatches& matches) {
  AgentArgs args;
  args.project = optional_field(take_path_arg(matches, "project"));
  args.relay = optional_field(take_string_arg(matches, "relay"));
  return args;
}

ParseResult<ToolArgs> read_tool_args(ArgMatches& matches) {
  ToolArgs args;
  QM_READ_REQUIRED(args.name, matches, take_string_arg, "name");
  QM_READ_REQUIRED(args.cmd, matches, take_string_arg, "cmd");
  args.project = optional_field(take_path_arg(matches, "project"));
  args.relay = optional_field(take_string_arg(matches, "relay"));
  // The record does not tell an absent entry from an empty one: both end as an empty list.
  args.args =
      optional_field(take_string_list_arg(matches, "args")).value_or(std::vector<std::string>{});
  return args;
}

ParseResult<QrArgs> read_qr_args(ArgMatches& matches) {
  QrArgs args;
  args.project = optional_field(take_path_arg(matches, "project"));
  // Both fields are read as required though the user may omit them: `kind` has a default, and for
  // `png` the parser has to store a value even when the flag is absent, or this returns
  // kMissingRequiredArgument.
  QM_READ_REQUIRED(args.kind, matches, take_string_arg, "kind");
  QM_READ_REQUIRED(args.png, matches, take_flag_arg, "png");
  return args;
}

ParseResult<ForgetArgs> read_selector_arg(ArgMatches& matches) {
  auto selector = read_selector(matches);
  if (!selector) return tl::unexpected(std::move(selector).error());
  return ForgetArgs{std::move(*selector)};
}

ParseResult<ConfigArgs> read_config_args(ArgMatches& matches) {
  ConfigArgs args;
  QM_READ_REQUIRED(args.path, matches, take_flag_arg, "path");
  return args;
}

ParseResult<UpdateArgs> read_update_args(ArgMatches& matches) {
  UpdateArgs args;
  QM_READ_REQUIRED(args.manifest_url, matches, take_string_arg, "manifest_url");
  QM_READ_REQUIRED(args.download_only, matches, take_flag_arg, "download_only");
  return args;
}

// Takes the subcommand out of `matches`. For "qr" the loop stops at index 8 and runs the reader at
// that index.
ParseResult<CliCommand> read_cli_command(ArgMatches& matches) {
  std::optional<argparse::SubcommandMatch> sub = matches.remove_subcommand();
  if (!sub) {
    return tl::unexpected(ParseError{ErrorKind::kMissingSubcommand,
                                     "a subcommand is required but one was not provided"});
  }
  for (std::size_t i = 0; i < kCliSubcommandNames.size(); ++i) {
    if (kCliSubcommandNames[i] == sub->name) return kVariantReaders[i](sub->matches);
  }
  return tl::unexpected(ParseError{ErrorKind::kInvalidSubcommand,
                                   "the subcommand '" + sub->name + "' wasn't recognized"});
}

// Neither a missing nor an unknown subcommand is an error here: both give an empty Cli, so the two
// errors that read_cli_command itself creates reach only its direct callers.
ParseResult<Cli> read_cli(const ArgMatches& parsed) {
  const argparse::SubcommandMatch* sub = parsed.subcommand();
  if (sub == nullptr || !is_cli_subcommand(sub->name)) return Cli{};
  // Reading takes entries out and `parsed` is const, so the work is done on a copy.
  ArgMatches copy = parsed;
  auto command = read_cli_command(copy);
  if (!command) return tl::unexpected(std::move(command).error());
  return Cli{std::move(*command)};
}

#undef QM_READ_REQUIRED

}  // namespace quillmox::cli
