/*
 * Builds the plain texts shown for a command by reading its definition, without printing anything.
 * For help, arguments and subcommands are first gathered into sections of two-column entries, then
 * laid out with one column width for the whole text, and finally put into the command's template
 * or the built-in layout. Errors reuse the usage line, and both usage and error messages name
 * arguments through arg_display(), so the two agree. Returned texts do not uniformly end with a
 * newline, so a caller should not count on one.
 */
#include "cli/argparse/render.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace quillmox::cli::argparse {
namespace {

struct HelpEntry {
  std::string left;
  std::string help;
};

struct Section {
  std::string heading;
  std::vector<HelpEntry> entries;
};

std::string value_placeholder(const Arg& arg) { return "<" + arg.value_name + ">"; }

std::string option_left_column(const Arg& arg) {
  // Four spaces stand in for a missing short name because "-h, " is four characters wide, which
  // keeps the long names aligned.
  std::string left = arg.short_name != 0 ? std::string("-") + arg.short_name + ", " : "    ";
  left += "--" + arg.long_name;
  if (arg.takes_value()) left += " " + value_placeholder(arg);
  return left;
}

std::string positional_left_column(const Arg& arg) {
  // Angle brackets mark a required positional and square brackets an optional one; a collecting
  // one also gets "...", as in "[ARGS]...".
  std::string name = arg.required ? value_placeholder(arg) : "[" + arg.value_name + "]";
  return arg.action == ArgAction::kAppend ? name + "..." : name;
}

std::string heading_of(const Arg& arg) {
  return arg.heading.value_or(arg.is_positional() ? "Arguments" : "Options");
}

// The argument sections in order of their headings' first use; within a section the
// positionals come before the options, each in definition order.
std::vector<Section> argument_sections(const Command& command) {
  std::vector<Section> sections;
  // The first pass only fixes the order of the headings, so a section is created once, by the
  // first argument that uses it. The second pass fills the sections.
  for (const Arg& arg : command.args()) {
    std::string heading = heading_of(arg);
    auto same = [&](const Section& s) { return s.heading == heading; };
    if (std::none_of(sections.begin(), sections.end(), same)) sections.push_back({heading, {}});
  }
  for (Section& section : sections) {
    // Walking the arguments twice puts positionals ahead of options even where the definition
    // mixes them.
    for (bool positional : {true, false}) {
      for (const Arg& arg : command.args()) {
        if (arg.is_positional() != positional || heading_of(arg) != section.heading) continue;
        section.entries.push_back(
            {positional ? positional_left_column(arg) : option_left_column(arg), arg.help});
      }
    }
  }
  return sections;
}

std::vector<Section> help_sections(const Command& command) {
  std::vector<Section> sections;
  if (!command.subcommands().empty()) {
    // Subcommands always form the first section, and an argument section with the same heading
    // stays separate from it.
    Section commands{command.subcommand_heading().value_or("Commands"), {}};
    for (const Command& sub : command.subcommands())
      commands.entries.push_back({sub.name(), sub.about()});
    sections.push_back(std::move(commands));
  }
  for (Section& section : argument_sections(command)) sections.push_back(std::move(section));
  return sections;
}

std::string render_all_args(const Command& command) {
  std::vector<Section> sections = help_sections(command);
  // The width is taken over all sections, so the help column starts at the same place throughout.
  // It counts bytes, which equals the visible width only for single-byte characters.
  std::size_t width = 0;
  for (const Section& section : sections) {
    for (const HelpEntry& entry : section.entries) width = std::max(width, entry.left.size());
  }
  std::string out;
  for (const Section& section : sections) {
    if (!out.empty()) out += "\n";
    out += section.heading + ":\n";
    for (const HelpEntry& entry : section.entries) {
      out += "  " + entry.left;
      // Pads to the widest left column plus a gap of two: with width 14, an entry of 10 characters
      // gets 6 spaces. An entry without help gets no padding, so its line has no trailing blanks.
      if (!entry.help.empty()) out += std::string(width - entry.left.size() + 2, ' ') + entry.help;
      out += "\n";
    }
  }
  return out;
}

// Replaces each known placeholder once, scanning left to right, so substituted texts are never
// searched again.
std::string fill_template(std::string_view pattern,
                          const std::vector<std::pair<std::string_view, std::string>>& fields) {
  std::string out;
  std::size_t pos = 0;
  while (pos < pattern.size()) {
    bool replaced = false;
    if (pattern[pos] == '{') {
      for (const auto& [key, value] : fields) {
        // Keys carry their braces, so only a complete placeholder matches, and the first matching
        // key wins.
        if (pattern.substr(pos, key.size()) == key) {
          out += value;
          pos += key.size();
          replaced = true;
          break;
        }
      }
    }
    // A brace that starts no known placeholder is copied as it stands, and the step forward by one
    // character keeps the loop moving.
    if (!replaced) out += pattern[pos++];
  }
  return out;
}

const Arg* help_flag(const Command& command) {
  for (const Arg& arg : command.args()) {
    if (arg.action == ArgAction::kHelp) return &arg;
  }
  return nullptr;
}

}  // namespace

std::string arg_display(const Arg& arg) {
  if (!arg.is_positional()) {
    std::string name = "--" + arg.long_name;
    return arg.takes_value() ? name + " " + value_placeholder(arg) : name;
  }
  if (arg.action == ArgAction::kAppend) {
    // The separator is part of the name, because the values are accepted only after "--".
    std::string list = "-- " + value_placeholder(arg) + "...";
    return arg.required ? list : "[" + list + "]";
  }
  return arg.required ? value_placeholder(arg) : "[" + arg.value_name + "]";
}

std::string render_usage(const Command& command, std::string_view path) {
  std::string usage(path);
  const std::vector<Arg>& args = command.args();
  // Optional options are summed up as one "[OPTIONS]", while required ones are spelled out after
  // it. A usage line may thus read "quillmox tool [OPTIONS] --cmd <CMD> [-- <ARGS>...]".
  if (std::any_of(args.begin(), args.end(),
                  [](const Arg& a) { return !a.is_positional() && !a.required; })) {
    usage += " [OPTIONS]";
  }
  for (const Arg& arg : args) {
    if (!arg.is_positional() && arg.required) usage += " " + arg_display(arg);
  }
  // The collecting positional is written in a second pass, so it follows the ordinary ones
  // wherever it was defined; words after "--" can only come last.
  for (bool collecting : {false, true}) {
    for (const Arg& arg : args) {
      if (arg.is_positional() && (arg.action == ArgAction::kAppend) == collecting) {
        usage += " " + arg_display(arg);
      }
    }
  }
  if (!command.subcommands().empty()) usage += " [COMMAND]";
  return usage;
}

std::string render_help(const Command& command, std::string_view path) {
  std::string usage = render_usage(command, path);
  std::string all_args = render_all_args(command);
  if (command.help_template()) {
    // The template controls all spacing and labels. {usage} is the bare line without "Usage: ", so
    // the template has to supply that word itself.
    return fill_template(*command.help_template(), {{"{before-help}", ""},
                                                    {"{name}", command.name()},
                                                    {"{version}", command.version()},
                                                    {"{about}", command.about()},
                                                    {"{usage}", usage},
                                                    {"{all-args}", all_args},
                                                    {"{after-help}", command.after_help()}});
  }
  std::string out;
  if (!command.about().empty()) out += command.about() + "\n\n";
  out += "Usage: " + usage + "\n\n" + all_args;
  // Each entry line already ends in a newline, so this one leaves a blank line between the last
  // section and the closing text.
  if (!command.after_help().empty()) out += "\n" + command.after_help();
  return out;
}

std::string render_version(const Command& command) {
  return command.name() + " " + command.version();
}

std::string render_error(const Command& command, std::string_view path, std::string_view message) {
  std::string out = "error: " + std::string(message) + "\n\nUsage: " + render_usage(command, path);
  // The hint is left out when the command defines no help flag of its own, since the flag it would
  // name would be refused.
  if (const Arg* help = help_flag(command)) {
    out += "\n\nFor more information, try '--" + help->long_name + "'.";
  }
  return out;
}

}  // namespace quillmox::cli::argparse
