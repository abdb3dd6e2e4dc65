/*
 * Turns a word list into typed matches in one pass from left to right. Each word is sorted by its
 * leading dashes and goes to a reader for long names, short names, subcommands or positionals;
 * values end up in store(), which checks and types them. A subcommand is parsed by a nested parser
 * over the same words, and its result is attached to the parent's matches. Once the words are used
 * up, defaults are filled in and then required arguments are checked. Errors and help or version
 * requests travel back the same way, as a ParseError with rendered text.
 */
#include "cli/argparse/parser.hpp"

#include "base/utf8.hpp"
#include "cli/argparse/render.hpp"

namespace quillmox::cli::argparse {
namespace {

// The size test lets a lone "-" through as an ordinary word, while "--" and "-5" both count as
// options.
bool looks_like_option(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

std::string single_quoted(std::string_view word) { return "'" + base::utf8_lossy(word) + "'"; }

// Parses the words of one command, from `next` on; recurses into a matched subcommand.
class CommandParser {
 public:
  CommandParser(const Command& command, const std::vector<std::string>& words, std::size_t next,
                std::string path)
      : command_(command), words_(words), next_(next), path_(std::move(path)) {}

  // Meant to be called once per parser, since the matches are moved out at the end.
  ParseResult<ArgMatches> run() {
    while (next_ < words_.size()) {
      // next_ moves on before the word is read, so a reader that needs a value finds it at next_.
      std::size_t index = next_++;
      const std::string& word = words_[index];
      // After "--" the words are no longer inspected, so "--png" or a second "--" is collected as
      // a plain value.
      ParseResult<bool> step = after_separator_ ? collect(word, index) : read_word(word, index);
      if (!step) return tl::unexpected(std::move(step).error());
      if (!*step) break;  // a subcommand took the rest
    }
    // Must come before check_required(), so that a required argument with a default counts as
    // present.
    fill_absent();
    if (auto missing = check_required(); !missing)
      return tl::unexpected(std::move(missing).error());
    return std::move(matches_);
  }

 private:
  // Returns false once a subcommand has consumed the remaining words.
  ParseResult<bool> read_word(const std::string& word, std::size_t index) {
    if (word == "--") {
      if (collecting_arg() == nullptr)
        return refuse(ErrorKind::kUnknownArgument, "unexpected argument '--' found");
      after_separator_ = true;
      return true;
    }
    if (word.starts_with("--")) return read_long(word, index);
    if (looks_like_option(word)) return read_short(word, index);
    // In a command with subcommands a bare word is looked up as a subcommand and never fills a
    // positional.
    if (!command_.subcommands().empty()) return read_subcommand(word, index);
    return read_positional(word, index);
  }

  ParseResult<bool> read_long(const std::string& word, std::size_t index) {
    std::string_view body = std::string_view(word).substr(2);
    std::size_t equals = body.find('=');
    std::string_view name = body.substr(0, equals);
    // Only the dashes and the name are checked here, so the bytes after "=" are left for store()
    // to judge by the argument's type. For "--cmd=x" the name is "cmd" and the first 2 + 3 = 5
    // bytes are checked.
    if (auto bad = check_text(std::string_view(word).substr(0, 2 + name.size()), index); !bad) {
      return tl::unexpected(std::move(bad).error());
    }
    const Arg* arg = find_long(name);
    if (arg == nullptr) {
      return refuse(ErrorKind::kUnknownArgument,
                    "unexpected argument '--" + std::string(name) + "' found");
    }
    // Keeps "--cmd" apart from "--cmd=": the first has no inline value and may take the next word,
    // the second has an empty one, which a text option accepts and a path option refuses.
    std::optional<std::string> inline_value;
    if (equals != std::string_view::npos) inline_value = std::string(body.substr(equals + 1));
    return apply(*arg, std::move(inline_value), index);
  }

  ParseResult<bool> read_short(const std::string& word, std::size_t index) {
    if (auto bad = check_text(word, index); !bad) return tl::unexpected(std::move(bad).error());
    // A short name is exactly a dash and one byte, so "-ab" and "-a=1" are refused as unknown
    // arguments.
    const Arg* arg = word.size() == 2 ? find_short(word[1]) : nullptr;
    if (arg == nullptr)
      return refuse(ErrorKind::kUnknownArgument,
                    "unexpected argument " + single_quoted(word) + " found");
    return apply(*arg, std::nullopt, index);
  }

  ParseResult<bool> read_subcommand(const std::string& word, std::size_t index) {
    if (auto bad = check_text(word, index); !bad) return tl::unexpected(std::move(bad).error());
    const Command* sub = command_.find_subcommand(word);
    if (sub == nullptr)
      return refuse(ErrorKind::kInvalidSubcommand,
                    "unrecognized subcommand " + single_quoted(word));
    // The nested parser gets the whole list and a start position rather than a slice, so the
    // positions in its error messages still count from the start of the list. The path grows by
    // the subcommand's name, as in "quillmox tool", for its usage lines.
    ParseResult<ArgMatches> matches = CommandParser(*sub, words_, next_, path_ + " " + word).run();
    if (!matches) return tl::unexpected(std::move(matches).error());
    matches_.set_subcommand(SubcommandMatch{word, std::move(*matches)});
    // The nested parser advanced its own copy of next_, not this one, so the loop in run() must
    // stop here or the same words would be read twice.
    return false;
  }

  ParseResult<bool> read_positional(const std::string& word, std::size_t index) {
    const Arg* arg = next_positional();
    if (arg == nullptr) {
      if (auto bad = check_text(word, index); !bad) return tl::unexpected(std::move(bad).error());
      return refuse(ErrorKind::kUnknownArgument,
                    "unexpected argument " + single_quoted(word) + " found");
    }
    ++positionals_filled_;
    return store(*arg, word, index);
  }

  ParseResult<bool> collect(const std::string& word, std::size_t index) {
    // The pointer cannot be null: after_separator_ is set only once collecting_arg() has found an
    // argument, and the definition does not change during the parse.
    return store(*collecting_arg(), word, index);
  }

  ParseResult<bool> apply(const Arg& arg, std::optional<std::string> inline_value,
                          std::size_t index) {
    switch (arg.action) {
      case ArgAction::kHelp:
      case ArgAction::kVersion:
        if (inline_value) return refuse_flag_value(arg, *inline_value, index);
        if (arg.action == ArgAction::kHelp) {
          return tl::unexpected(ParseError{ErrorKind::kDisplayHelp, render_help(command_, path_)});
        }
        return tl::unexpected(ParseError{ErrorKind::kDisplayVersion, render_version(command_)});
      case ArgAction::kSetTrue:
        if (inline_value) return refuse_flag_value(arg, *inline_value, index);
        if (matches_.contains(arg.id)) return refuse_repeat(arg);
        matches_.insert(arg.id, MatchedArg{ValueType::kBoolean, {true}});
        return true;
      case ArgAction::kSet:
      case ArgAction::kAppend: break;
    }
    // Checked before a value is looked for, so a repeated option is reported as repeated even when
    // its second value is missing.
    if (matches_.contains(arg.id)) return refuse_repeat(arg);
    if (inline_value) return store(arg, *inline_value, index);
    // A value that begins with a dash has to be given inline: "--cmd -5" is refused as a missing
    // value, while "--cmd=-5" passes "-5".
    if (next_ >= words_.size() || looks_like_option(words_[next_])) {
      return refuse(ErrorKind::kMissingValue,
                    "a value is required for '" + arg_display(arg) + "' but none was supplied");
    }
    // The value's own position goes to store(), so a UTF-8 error names the value and not the
    // option before it.
    std::size_t value_index = next_++;
    return store(arg, words_[value_index], value_index);
  }

  ParseResult<bool> store(const Arg& arg, const std::string& value, std::size_t index) {
    Value typed;
    // Paths skip the UTF-8 check and keep their bytes; the other branch stores only valid UTF-8,
    // the empty text included.
    if (arg.type == ValueType::kPath) {
      if (value.empty()) {
        return refuse(ErrorKind::kInvalidValue,
                      "invalid value '' for '" + arg_display(arg) + "': a path cannot be empty");
      }
      typed = std::filesystem::path(value);
    } else {
      if (std::optional<base::Utf8Error> bad = base::check_utf8(value)) {
        return refuse(ErrorKind::kInvalidUtf8,
                      "invalid value for '" + arg_display(arg) + "': " + utf8_fault(index, *bad));
      }
      typed = value;
    }
    // Takes out the existing entry, or starts a new one, and puts it back with one more value.
    // After "-- a b" the first call stores [a] and the second [a, b]. Options cannot grow this
    // way, because apply() refuses a repeat first.
    MatchedArg entry = matches_.remove(arg.id).value_or(MatchedArg{arg.type, {}});
    entry.values.push_back(std::move(typed));
    matches_.insert(arg.id, std::move(entry));
    return true;
  }

  // Defaults count as given; an absent flag is stored as false.
  void fill_absent() {
    for (const Arg& arg : command_.args()) {
      // An argument that was absent and has neither a default nor the kSetTrue action gets no
      // entry, so contains() is false for it.
      if (matches_.contains(arg.id)) continue;
      if (arg.action == ArgAction::kSetTrue) {
        matches_.insert(arg.id, MatchedArg{ValueType::kBoolean, {false}});
      } else if (arg.default_value) {
        Value value = arg.type == ValueType::kPath
                          ? Value(std::filesystem::path(*arg.default_value))
                          : Value(*arg.default_value);
        matches_.insert(arg.id, MatchedArg{arg.type, {std::move(value)}});
      }
    }
  }

  ParseResult<void> check_required() {
    std::string missing;
    for (const Arg& arg : command_.args()) {
      // Gathers the missing arguments, one to a line, so that a single error reports them
      // together.
      if (arg.required && !matches_.contains(arg.id)) missing += "\n  " + arg_display(arg);
    }
    if (missing.empty()) return {};
    return refuse_void(ErrorKind::kMissingRequiredArgument,
                       "the following required arguments were not provided:" + missing);
  }

  ParseResult<void> check_text(std::string_view text, std::size_t index) {
    if (std::optional<base::Utf8Error> bad = base::check_utf8(text)) {
      return refuse_void(ErrorKind::kInvalidUtf8, utf8_fault(index, *bad));
    }
    return {};
  }

  static std::string utf8_fault(std::size_t index, const base::Utf8Error& error) {
    // The index is a position in the full word list, where 0 is the program name, so the first
    // real argument is 1.
    return "argument " + std::to_string(index) + " is not valid UTF-8 (" + error.text() + ")";
  }

  ParseResult<bool> refuse_repeat(const Arg& arg) {
    return refuse(ErrorKind::kArgumentRepeated,
                  "the argument '" + arg_display(arg) + "' cannot be used multiple times");
  }

  ParseResult<bool> refuse_flag_value(const Arg& arg, const std::string& value, std::size_t index) {
    if (auto bad = check_text(value, index); !bad) return tl::unexpected(std::move(bad).error());
    return refuse(ErrorKind::kUnexpectedValue, "unexpected value " + single_quoted(value) +
                                                   " for '" + arg_display(arg) +
                                                   "' found; no more were expected");
  }

  ParseResult<bool> refuse(ErrorKind kind, const std::string& message) {
    // The usage line comes from the command being parsed here, so an error inside a subcommand
    // shows that subcommand's usage.
    return tl::unexpected(ParseError{kind, render_error(command_, path_, message)});
  }

  ParseResult<void> refuse_void(ErrorKind kind, const std::string& message) {
    return tl::unexpected(ParseError{kind, render_error(command_, path_, message)});
  }

  const Arg* find_long(std::string_view name) const {
    for (const Arg& arg : command_.args()) {
      if (!arg.long_name.empty() && arg.long_name == name) return &arg;
    }
    return nullptr;
  }

  const Arg* find_short(char name) const {
    for (const Arg& arg : command_.args()) {
      if (arg.short_name != 0 && arg.short_name == name) return &arg;
    }
    return nullptr;
  }

  const Arg* next_positional() const {
    std::size_t seen = 0;
    for (const Arg& arg : command_.args()) {
      if (!arg.is_positional() || arg.action == ArgAction::kAppend) continue;
      // Counts ordinary positionals in definition order until it reaches the first unfilled one:
      // with positionals_filled_ at 1, the first is passed over and the second returned. Null
      // means that every one is taken.
      if (seen++ == positionals_filled_) return &arg;
    }
    return nullptr;
  }

  const Arg* collecting_arg() const {
    for (const Arg& arg : command_.args()) {
      if (arg.is_positional() && arg.action == ArgAction::kAppend) return &arg;
    }
    return nullptr;
  }

  // Both references must outlive the parser; the matches hold copies and do not depend on them.
  const Command& command_;
  const std::vector<std::string>& words_;
  std::size_t next_;
  std::string path_;
  ArgMatches matches_;
  std::size_t positionals_filled_ = 0;
  bool after_separator_ = false;
};

}  // namespace

ParseResult<ArgMatches> parse(const Command& root, const std::vector<std::string>& words) {
  // The name is shown in usage lines, so invalid bytes are made printable and a missing or empty
  // one falls back to the command's own name.
  std::string program =
      words.empty() || words.front().empty() ? root.name() : base::utf8_lossy(words.front());
  // Starting at 1 also works for an empty list: the loop does not run, but defaults and required
  // arguments are still handled.
  return CommandParser(root, words, 1, std::move(program)).run();
}

}  // namespace quillmox::cli::argparse
