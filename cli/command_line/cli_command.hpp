/*
 * Holds the parsed command line as plain values that compare by content. One name table ties them
 * together: the position of a name is also the index of its alternative in CliCommand, so the name
 * is looked up instead of stored. Adding or moving a subcommand means changing the name table, the
 * Variant aliases, the variant list and the parallel tables in definition.cpp and reader.cpp
 * together.
 */
#pragma once
// The typed command line: at most one of the fourteen subcommands with its argument record.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillmox::cli {

// In these records an empty optional means that the option was not given; no default is filled in
// here.
struct ShellArgs {
  std::optional<std::string> cmd;
  std::optional<std::filesystem::path> project;
  std::optional<std::string> relay;
  friend bool operator==(const ShellArgs&, const ShellArgs&) = default;
};

// Shared by claude, codex, opencode, gemini and aider.
struct AgentArgs {
  std::optional<std::filesystem::path> project;
  std::optional<std::string> relay;
  friend bool operator==(const AgentArgs&, const AgentArgs&) = default;
};

// name and cmd are plain strings because reading fails when either is missing.
struct ToolArgs {
  std::string name;
  std::string cmd;
  std::optional<std::filesystem::path> project;
  std::optional<std::string> relay;
  std::vector<std::string> args;  // the words after "--", in order
  friend bool operator==(const ToolArgs&, const ToolArgs&) = default;
};

struct TuiArgs {
  friend bool operator==(const TuiArgs&, const TuiArgs&) = default;
};

struct QrArgs {
  std::optional<std::filesystem::path> project;
  // Needs no optional: the definition gives it the default "shell".
  std::string kind;
  bool png = false;
  friend bool operator==(const QrArgs&, const QrArgs&) = default;
};

struct RecentArgs {
  friend bool operator==(const RecentArgs&, const RecentArgs&) = default;
};

struct RunArgs {
  std::string selector;
  friend bool operator==(const RunArgs&, const RunArgs&) = default;
};

struct ForgetArgs {
  std::string selector;
  friend bool operator==(const ForgetArgs&, const ForgetArgs&) = default;
};

struct ConfigArgs {
  bool path = false;
  friend bool operator==(const ConfigArgs&, const ConfigArgs&) = default;
};

struct UpdateArgs {
  std::string manifest_url;
  bool download_only = false;
  friend bool operator==(const UpdateArgs&, const UpdateArgs&) = default;
};

// The subcommand names in definition order; the variants of CliCommand follow the same order.
inline constexpr std::array<std::string_view, 14> kCliSubcommandNames = {
    "shell", "claude", "codex",  "opencode", "gemini", "aider",  "tool",
    "tui",   "qr",     "recent", "run",      "forget", "config", "update"};

struct CliCommand {
  // Index makes each alternative a type of its own. The five agents share AgentArgs, and without
  // Index they would be one type, so the variant could not tell claude from codex.
  template <class Args, std::size_t Index>
  struct Variant {
    static constexpr std::string_view kName = kCliSubcommandNames[Index];
    Args args;
    friend bool operator==(const Variant&, const Variant&) = default;
  };
  using Shell = Variant<ShellArgs, 0>;
  using Claude = Variant<AgentArgs, 1>;
  using Codex = Variant<AgentArgs, 2>;
  using Opencode = Variant<AgentArgs, 3>;
  using Gemini = Variant<AgentArgs, 4>;
  using Aider = Variant<AgentArgs, 5>;
  using Tool = Variant<ToolArgs, 6>;
  using Tui = Variant<TuiArgs, 7>;
  using Qr = Variant<QrArgs, 8>;
  using Recent = Variant<RecentArgs, 9>;
  using Run = Variant<RunArgs, 10>;
  using Forget = Variant<ForgetArgs, 11>;
  using Config = Variant<ConfigArgs, 12>;
  using Update = Variant<UpdateArgs, 13>;

  // A default-constructed CliCommand holds Shell, the first alternative; "no command" is expressed
  // by the optional in Cli.
  std::variant<Shell, Claude, Codex, Opencode, Gemini, Aider, Tool, Tui, Qr, Recent, Run, Forget,
               Config, Update>
      value;

  // A Qr value has index 8, which gives "qr".
  std::string_view name() const noexcept { return kCliSubcommandNames[value.index()]; }
  friend bool operator==(const CliCommand&, const CliCommand&) = default;
};

// An empty command means that no known subcommand was given.
struct Cli {
  std::optional<CliCommand> command;
  friend bool operator==(const Cli&, const Cli&) = default;
};

// Exactly one of the fourteen names, compared byte for byte.
bool is_cli_subcommand(std::string_view name) noexcept;

}  // namespace quillmox::cli
