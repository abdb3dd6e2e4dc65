#pragma once
// Parses a word list against a Command definition. Never prints and never exits.
//
// Rules: the first bare word names a subcommand (exact match), and everything after it belongs
// to that subcommand. Options and flags stand anywhere; an option's value is the next word or the
// text after "=" in the same word, but a separate word that begins with "-" (a lone "-" excepted)
// is never a value. No clustering of short names and no prefix matching. Repeating an option or a
// flag, or giving a flag a value, is refused. "--" is accepted only by a command with a collecting
// positional: every later word is one of its values. Elsewhere "--" is an unexpected argument.
// Defaults are recorded as if given and absent flags as false; required arguments are checked
// last, so a help or version request wins. Words are read left to right and the first error or
// help/version request ends the parse. A word that is not valid UTF-8 is refused, with its
// position, unless it is taken as a path value; paths keep their bytes.
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/result.hpp"
#include "cli/argparse/command.hpp"
#include "cli/argparse/matches.hpp"

namespace quillmox::cli::argparse {

enum class ErrorKind {
  kDisplayHelp,        // a help flag was given; the text is the rendered help
  kDisplayVersion,     // a version flag was given; the text is the rendered version
  kUnknownArgument,    // unknown option, short option, stray positional, misplaced "--"
  kInvalidSubcommand,  // a bare word that names no subcommand
  kMissingSubcommand,
  kMissingValue,  // an option without its value
  kInvalidValue,  // an empty path
  kInvalidUtf8,
  kArgumentRepeated,
  kUnexpectedValue,  // a flag given "=value"
  kMissingRequiredArgument,
};

struct ParseError {
  ErrorKind kind;
  std::string text;  // fully rendered, plain text

  base::Error to_error() const { return base::Error(text); }
  friend bool operator==(const ParseError&, const ParseError&) = default;
};

template <class T>
using ParseResult = base::Result<T, ParseError>;

// `words[0]` is the program name shown in usage lines; the rest are parsed.
ParseResult<ArgMatches> parse(const Command& root, const std::vector<std::string>& words);

}  // namespace quillmox::cli::argparse
