// The generic parser on a small definition of its own.
#include <gtest/gtest.h>

#include "cli/argparse/parser.hpp"
#include "cli/argparse/render.hpp"

namespace quillmox::cli::argparse {
namespace {

// The tests depend on the details here: only the root has a help flag, `copy` has one required
// path, and `target` has a default containing a space.
Command fixture() {
  Command root("prog");
  // The braces in the about text are deliberate input for the template test, which expects them to
  // survive unfilled.
  root.about("About {name} prog").version("9.9");
  root.arg(Arg::action_flag("help", 'h', "help", ArgAction::kHelp));
  Command copy("copy");
  Arg source = Arg::positional("source", "SOURCE", ValueType::kPath);
  source.required = true;
  copy.arg(source);
  Arg target = Arg::option("target", "target", "TARGET", ValueType::kPath);
  target.default_value = "out dir";
  copy.arg(target);
  copy.arg(Arg::flag("force", "force"));
  root.subcommand(copy);
  return root;
}

// Puts the program name in front, since parse takes the first word as that name and not as an
// argument.
ParseResult<ArgMatches> run(std::vector<std::string> words) {
  words.insert(words.begin(), "prog");
  return parse(fixture(), words);
}

TEST(ArgParse, DefaultsAndAbsentFlagsAreRecorded) {
  // The byte 0xff is not valid UTF-8, so this also checks that a path value keeps its raw bytes.
  ArgMatches matches = run({"copy", "src\xff"}).value();
  const SubcommandMatch* copy = matches.subcommand();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->name, "copy");
  EXPECT_EQ(*copy->matches.get("source"),
            (MatchedArg{ValueType::kPath, {std::filesystem::path("src\xff")}}));
  EXPECT_EQ(*copy->matches.get("target"),
            (MatchedArg{ValueType::kPath, {std::filesystem::path("out dir")}}));
  // An absent flag is stored as false, whereas an id that `copy` does not define gives a null
  // pointer.
  EXPECT_EQ(*copy->matches.get("force"), (MatchedArg{ValueType::kBoolean, {false}}));
  EXPECT_EQ(copy->matches.get("help"), nullptr);
  // The root's own table stays empty: neither the matched subcommand nor the unused help flag
  // counts as an entry.
  EXPECT_EQ(matches.size(), 0u);

  ArgMatches given = run({"copy", "--force", "--target=t", "s"}).value();
  EXPECT_EQ(*given.subcommand()->matches.get("target"),
            (MatchedArg{ValueType::kPath, {std::filesystem::path("t")}}));
  EXPECT_EQ(*given.subcommand()->matches.get("force"), (MatchedArg{ValueType::kBoolean, {true}}));
}

TEST(ArgParse, EmptyCommandLineAndProgramName) {
  // A list without even a program name parses to empty matches instead of failing.
  EXPECT_EQ(parse(fixture(), {}).value(), ArgMatches{});
  ParseResult<ArgMatches> refused = parse(fixture(), {"/usr/bin/prog\xff", "nope"});
  ASSERT_FALSE(refused);
  // The usage line shows the program word with its full path, and the invalid byte 0xff appears as
  // U+FFFD, encoded as ef bf bd.
  EXPECT_NE(refused.error().text.find("Usage: /usr/bin/prog\xef\xbf\xbd [OPTIONS] [COMMAND]"),
            std::string::npos);
}

TEST(ArgParse, NoHelpFlagMeansNoHint) {
  ParseResult<ArgMatches> refused = run({"copy", "-h"});  // the subcommand has no help flag
  ASSERT_FALSE(refused);
  // Comparing the whole text proves that nothing follows the usage line.
  EXPECT_EQ(refused.error().text,
            "error: unexpected argument '-h' found\n\nUsage: prog copy [OPTIONS] <SOURCE>");
}

TEST(ArgParse, TemplatesAreFilledLiterally) {
  Command root = fixture();
  root.help_template(
      "{before-help}[{name}|{version}|{about}|{unknown}|{usage}]\n{all-args}{after-help}");
  root.after_help("after {about}\n");
  // Filling is a single pass: `{name}` inside the about text and `{about}` inside the after-help
  // text stay as written, as does the unknown placeholder.
  EXPECT_EQ(render_help(root, "prog"),
            "[prog|9.9|About {name} prog|{unknown}|prog [OPTIONS] [COMMAND]]\n"
            "Commands:\n"
            "  copy\n"
            "\n"
            "Options:\n"
            "  -h, --help\n"
            "after {about}\n");
}

TEST(ArgParse, DefaultLayout) {
  Command root = fixture();
  root.after_help("Bye.\n");
  EXPECT_EQ(
      render_help(root, "prog"),
      "About {name} prog\n\nUsage: prog [OPTIONS] [COMMAND]\n\nCommands:\n  copy\n\nOptions:\n"
      "  -h, --help\n\nBye.\n");
  // Options without a short name are indented six columns, so their long names line up with
  // `--help` after `-h, `.
  EXPECT_EQ(render_help(*root.find_subcommand("copy"), "prog copy"),
            "Usage: prog copy [OPTIONS] <SOURCE>\n\nArguments:\n  <SOURCE>\n\nOptions:\n"
            "      --target <TARGET>\n      --force\n");
  EXPECT_EQ(render_version(root), "prog 9.9");
}

}  // namespace
}  // namespace quillmox::cli::argparse
