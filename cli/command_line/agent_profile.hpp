#pragma once
// What a session's kind changes in how its agent is started, filtered and mirrored. Derived once
// from the kind; only the built-in kinds, spelled exactly, have a profile of their own: a custom
// tool's kind (even "Codex") gets the plain one.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillmox::cli {

struct AgentProfile {
  // One of shell, claude, codex, opencode, gemini, aider: its program is its own name, the shell's
  // the user's default shell.
  bool builtin = false;
  // A shell session: its prompt is set, and the local screen is kept when the app's grid is
  // smaller.
  bool shell = false;
  // One Ctrl-C at the console ends the agent at once, not only a second within the window.
  bool ctrl_c_ends_at_once = false;
  // The app's grid is never narrower than this (0: no floor); the agent draws a fixed-width card.
  std::uint16_t min_app_cols = 0;
  // The agent is started without the terminal-theme variables and, when the terminal's own
  // palette is unknown, filtered with the light palette.
  bool light_theme = false;
  // The agent's welcome card is normalized in its output.
  bool welcome_card = false;
  // The agent switches screens and asks the window size: the output filter keeps the alternate
  // screen local and answers the size, and terminal diagnostics are on.
  bool screen_switching = false;
  // The agent's mouse modes are tracked, so app clicks reach it in the form it asked for.
  bool tracks_mouse = false;
  // Arguments added before the user's when the built-in program is started.
  std::vector<std::string> default_args;
};

const AgentProfile& agent_profile(std::string_view kind);

// `cols` raised to the profile's floor.
std::uint16_t widen_app_cols(const AgentProfile& profile, std::uint16_t cols);

}  // namespace quillmox::cli
