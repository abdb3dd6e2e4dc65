/*
 * Builds the escape sequences for the window title, the remote grid and focus reporting, and sends
 * each one through a ConsoleOutput, which holds its lock across the write and the flush. The
 * status line is a window title too, made from cleaned labels and cut to the terminal's width.
 * Titles set by the agent are copied into ConsoleTitleState as its output is scanned, so the last
 * one can be written back after the reconnecting notice. The atomic notice flag arbitrates: while
 * it is set, ordinary status drawing stays silent. The grid helpers fit a size reported by the app
 * to the desktop.
 */
#include "relay_child/console/console.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "cli/command_line/locale.hpp"
#include "gui_bridge/bridge_settings.hpp"
#include "relay_child/common/escape_scan.hpp"
#include "relay_child/common/log.hpp"
#include "pairing/pairing.hpp"
#include "terminal_mirror/grid_clamp.hpp"

namespace quillmox::relay_child {
namespace {

constexpr std::string_view kDefaultLabel = "quillmox";
constexpr std::string_view kReconnectingTitle = "quillmox: disconnected, reconnecting...";
constexpr std::string_view kFocusReportingOff = "\x1b[?1004l";
// Attributes are reset first, since an erase may fill the screen with the current background
// colour.
constexpr std::string_view kClearScreen = "\x1b[0m\x1b[2J\x1b[H";
constexpr std::string_view kMiddleDot = "\u00b7";

struct ModeTexts {
  std::string_view remote_mode;
  std::string_view local_mode;
  std::string_view hint;
};
constexpr ModeTexts kEnglish{"Remote/App on", "Local/App off", "Ctrl+G to toggle"};
constexpr ModeTexts kChinese{"远程/App开", "本地/App关", "按 Ctrl+G 切换"};

// The text goes in as it is, so it must hold no BEL or ESC: either could end the title early and
// spill the rest onto the screen.
std::string title_sequence(std::string_view text) {
  std::string out = "\x1b]2;";
  out += text;
  out += kBel;
  return out;
}

// The console's failures mean the desktop closed the pipe; nothing here can do better than go on.
void write_ignoring_errors(ConsoleOutput& out, std::string_view bytes) {
  (void)out.write_and_flush(bytes);
}

// Takes what follows "ESC ]". "2;abc" passes; "10;x" does not, because its second byte is not ';'.
bool is_title_content(std::string_view content) {
  return content.size() >= 2 && content[1] == ';' &&
         (content[0] == '0' || content[0] == '1' || content[0] == '2');
}

// The second byte of DCS, OSC, PM and APC. All four are skipped as whole strings, so title-like
// bytes inside another string are not taken for a title.
bool is_string_introducer(char c) { return c == 'P' || c == ']' || c == '^' || c == '_'; }

std::optional<std::string> project_label_of(const cli::TargetCommand& target) {
  auto dir = pairing::resolve_project_dir(target.project);
  if (!dir) return std::nullopt;
  std::error_code ec;
  std::filesystem::path path = std::filesystem::canonical(*dir, ec);
  // canonical needs an existing path; when it fails, the name is taken from the path's text alone.
  if (ec) path = dir->lexically_normal();
  // A trailing slash leaves no file name: "/work/app/" becomes "/work/app" and gives "app". The
  // root still has none and ends in the check below.
  if (!path.has_filename()) path = path.parent_path();
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return sanitize_label_text(name);
}

}  // namespace

// Loops because one write may take only part of the bytes. On an error, the parts written earlier
// have already gone out.
base::Status StdoutSink::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::Error::from_errno(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes go straight to the descriptor; nothing is buffered.
base::Status StdoutSink::flush() { return {}; }

base::Status CaptureSink::write(std::string_view bytes) {
  unflushed += bytes;
  return {};
}

base::Status CaptureSink::flush() {
  flushed += unflushed;
  unflushed.clear();
  return {};
}

// Holding the lock over both calls keeps another writer's bytes from landing between them. A
// caller that already has hold() may call this on the same thread.
base::Status ConsoleOutput::write_and_flush(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  QM_TRY(sink_.write(bytes));
  return sink_.flush();
}

ConsoleOutput& process_console() {
  // Declared before the console, which keeps a reference to it; statics are destroyed in reverse
  // order, so the sink outlives its user.
  static StdoutSink sink;
  static ConsoleOutput console(sink);
  return console;
}

bool ConsoleTarget::default_chinese() { return cli::locale_is_chinese(); }
bool ConsoleTarget::default_bridged() { return gui_bridge::gui_bridge_enabled(); }

std::size_t capture_console_title(ConsoleTitleState& state, std::string_view bytes) {
  std::optional<std::string_view> last;
  std::size_t unterminated = std::string_view::npos;
  std::size_t i = 0;
  while ((i = bytes.find(kEsc, i)) != std::string_view::npos) {
    if (i + 1 >= bytes.size()) {
      unterminated = i;
      break;
    }
    if (!is_string_introducer(bytes[i + 1])) {
      // Steps over this ESC alone, so in ESC ESC ] the second ESC is still found as an introducer.
      ++i;
      continue;
    }
    bool trailing_esc = false;
    const std::size_t end = find_string_end(bytes, i + 2, trailing_esc);
    if (end == std::string_view::npos) {
      unterminated = i;
      break;
    }
    const std::size_t terminator = bytes[end] == kBel ? 1 : 2;
    // `end` is the last byte of the terminator, which is BEL or the two bytes ESC \. For ESC ]2;ab
    // BEL, i is 0 and end is 6, so the length is 7 - 1 - 2 = 4 and the content is "2;ab".
    const std::string_view content = bytes.substr(i + 2, end + 1 - terminator - (i + 2));
    if (bytes[i + 1] == ']' && is_title_content(content)) last = bytes.substr(i, end + 1 - i);
    i = end + 1;
  }
  // Also reached after an unterminated string, so a complete title before it is kept. Only the
  // last one is copied, which keeps the lock short.
  if (last) {
    auto guard = state.title.lock();
    if (guard) **guard = std::string(*last);
  }
  return unterminated;
}

void show_reconnecting_title(ConsoleTitleState& state, ConsoleOutput& out) {
  // The exchange gives the old value, so of several concurrent callers just one writes the notice.
  if (state.notice_shown.exchange(true)) return;
  write_ignoring_errors(out, title_sequence(kReconnectingTitle));
}

void restore_console_title(ConsoleTitleState& state, ConsoleOutput& out) {
  if (!state.notice_shown.exchange(false)) return;
  // The fallback when the agent has set no title or the cell is poisoned; the notice is
  // overwritten in either case.
  std::string sequence = title_sequence("");
  {
    auto guard = state.title.lock();
    if (guard && (*guard)->has_value()) sequence = **(*guard);
  }  // released before standard output is locked
  write_ignoring_errors(out, sequence);
}

void reset_console_title(ConsoleOutput& out) {
  write_ignoring_errors(out, title_sequence(kDefaultLabel));
}

std::optional<std::string> sanitize_label_text(std::string_view text) {
  if (!base::is_valid_utf8(text)) return std::nullopt;
  std::string kept;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    // Decoding moves `pos` past one character, so start to pos spans exactly its bytes.
    const char32_t c = base::decode_utf8_at(text, pos);
    // Tests code points, not bytes: the last UTF-8 byte of U+7A0B is 0x8b, which a byte test would
    // drop as a C1 control.
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) continue;
    kept.append(text.substr(start, pos - start));
  }
  // Trimming follows the removal of controls, so white space behind one goes too: 0x01, a space
  // and "app" give "app".
  const std::string_view trimmed = base::trim_white_space(kept);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

StatusLabels resolve_status_labels(const cli::TargetCommand& target) {
  return StatusLabels{project_label_of(target), sanitize_label_text(target.kind.str())};
}

// Kind "shell" with project "app" gives the two joined by the middle dot; two equal labels are
// shown once, and with neither the default label stands in.
std::string status_label(const StatusLabels& labels) {
  const auto& project = labels.project_label;
  const auto& kind = labels.kind_label;
  if (!kind) return project ? *project : std::string(kDefaultLabel);
  if (!project || *project == *kind) return *kind;
  return *kind + std::string(kMiddleDot) + *project;
}

std::string format_status_line(bool local_mode, std::uint16_t cols, const StatusLabels& labels,
                               bool chinese) {
  const ModeTexts& texts = chinese ? kChinese : kEnglish;
  std::string line = status_label(labels);
  line += " \u3010";
  line += local_mode ? texts.local_mode : texts.remote_mode;
  line += "\u3011";
  line += texts.hint;
  // One less than the width, and at least 1; the test also keeps 0 columns from wrapping round in
  // the unsigned subtraction.
  const std::size_t limit = cols >= 3 ? cols - 1u : 1u;
  std::size_t pos = 0;
  // Counts characters and cuts between them, so no UTF-8 sequence is split. With 10 columns and no
  // labels the limit is 9, which leaves "quillmox" and the space after it.
  for (std::size_t count = 0; count < limit && pos < line.size(); ++count) {
    base::decode_utf8_at(line, pos);
  }
  line.resize(pos);
  return line;
}

std::string status_line_title(bool local_mode, base::TerminalGrid grid, const StatusLabels& labels,
                              bool chinese) {
  return title_sequence(format_status_line(local_mode, grid.cols, labels, chinese));
}

void draw_status_line(bool local_mode, ConsoleTitleState& state, base::TerminalGrid grid,
                      const StatusLabels& labels, const ConsoleTarget& target) {
  if (state.notice_shown.load()) return;
  draw_status_line_sized(local_mode, target.desktop_size.load().value_or(grid), labels, target);
}

void draw_status_line_for_mode(bool local_mode, ConsoleTitleState& state, base::TerminalGrid grid,
                               const StatusLabels& labels, const ConsoleTarget& target) {
  // With the flag cleared here, a later restore_console_title returns at once and does not put the
  // agent's old title over this status line.
  state.notice_shown.store(false);
  draw_status_line(local_mode, state, grid, labels, target);
}

void draw_status_line_sized(bool local_mode, base::TerminalGrid grid, const StatusLabels& labels,
                            const ConsoleTarget& target) {
  write_ignoring_errors(target.out, status_line_title(local_mode, grid, labels, target.chinese));
}

base::TerminalGrid clamp_app_grid(base::TerminalGrid grid,
                                  std::optional<base::TerminalGrid> desktop) {
  // Each axis is bounded on its own: 200x50 on a 120x60 desktop becomes 120x50 before the mirror's
  // clamp.
  if (desktop) {
    grid.cols = std::min(grid.cols, desktop->cols);
    grid.rows = std::min(grid.rows, desktop->rows);
  }
  return terminal_mirror::clamp_terminal_grid(grid);
}

base::TerminalGrid effective_app_grid(const cli::AgentProfile& agent, base::TerminalGrid reported,
                                      std::optional<base::TerminalGrid> desktop) {
  // Widening comes first, so the desktop bound applies to the widened columns.
  return clamp_app_grid({cli::widen_app_cols(agent, reported.cols), reported.rows}, desktop);
}

void clear_local_screen_if_smaller(base::TerminalGrid grid,
                                   std::optional<base::TerminalGrid> desktop, ConsoleOutput& out) {
  // Clears when the desktop exceeds the grid on either axis, where old local text would stay
  // visible outside the smaller grid. An 80x24 grid on a 120x30 desktop clears; equal sizes do
  // not.
  if (!desktop || (desktop->cols <= grid.cols && desktop->rows <= grid.rows)) return;
  write_ignoring_errors(out, kClearScreen);
}

void announce_remote_grid(std::uint16_t cols, std::uint16_t rows, ConsoleOutput& out) {
  std::string sequence = "\x1b]9780;";
  sequence += std::to_string(cols);
  sequence += ';';
  sequence += std::to_string(rows);
  sequence += kBel;
  write_ignoring_errors(out, sequence);
}

void announce_remote_grid_if_bridged(std::uint16_t cols, std::uint16_t rows,
                                     const ConsoleTarget& target) {
  // A zero size is refused because 0 and 0 mean the return to the local size; enter_local_mode
  // sends that through announce_remote_grid itself.
  if (cols == 0 || rows == 0 || !target.bridged) return;
  announce_remote_grid(cols, rows, target.out);
}

void disable_focus_reporting(ConsoleOutput& out) { write_ignoring_errors(out, kFocusReportingOff); }

// The caller must keep the result for restore_local_terminal_mode, which leaves the mode alone
// when given none.
std::optional<platform::SavedTerminalMode> enable_local_raw_mode(int fd, ConsoleOutput& out) {
  std::optional<platform::SavedTerminalMode> saved;
  auto enabled = platform::enable_raw_mode(fd);
  if (enabled) {
    saved = *enabled;
  } else {
    log_message("WARN", "failed to enable local terminal raw mode: " + enabled.error().message());
  }
  disable_focus_reporting(out);
  return saved;
}

void restore_local_terminal_mode(const std::optional<platform::SavedTerminalMode>& saved,
                                 ConsoleOutput& out) {
  if (saved) {
    auto restored = platform::restore_terminal_mode(*saved);
    if (!restored) {
      log_message("WARN", "failed to restore local terminal mode: " + restored.error().message());
    }
  }
  disable_focus_reporting(out);
}

}  // namespace quillmox::relay_child
