/*
 * Plays a shell host in memory, with one state behind one mutex and getters that hand out copies.
 * A facility use is turned into a JSON line by the tables at the top, and `record` keeps that line
 * and passes it to the observer. Exits, events, channel messages and facility lines wake one
 * condition variable, on which `wait_events` and `wait_for_exit` sleep. Call handlers, observers,
 * tray handlers, dialog callbacks and the setup step run with the mutex free, because they may
 * call back into the host and the mutex is not recursive.
 */
#include "desktop/shell/headless_host.hpp"

#include <memory>
#include <utility>

#include "base/json/table.hpp"
#include "desktop/shell/call_delivery.hpp"

namespace quillmox::desktop::shell {
namespace {

namespace json = base::json;
using base::json::Writer;
using enum json::Presence;

// A host line is an object: "host" and the operation, then the members of each of its parts, a
// part being a record written by its table.
struct HostOp {
  std::string host;
};
constexpr json::Field<HostOp> kHostFields[] = {json::field<&HostOp::host>("host")};
constexpr json::Table<HostOp> kHostTable{"struct HostOp", kHostFields};

// Holds references only, so a part must not outlive the expression that makes it. The temporaries
// passed to `part` below live until the enclosing `host_line` call has returned.
template <class T>
struct Part {
  const json::Table<T>& table;
  const T& value;
};
template <class T>
Part<T> part(const json::Table<T>& table, const T& value) {
  return {table, value};
}

// Text that is not UTF-8 cannot travel as JSON; the line then keeps only its operation.
template <class... T>
std::string host_line(std::string_view op, const Part<T>&... parts) {
  const HostOp host{std::string(op)};
  Writer w;
  w.begin_object();
  // All parts write into the same object, so their member names must differ: `exit(3)` gives
  // {"host":"exit","code":3}. After the first failure the remaining parts are skipped.
  bool written = json::write_members(w, kHostTable, host).has_value();
  ((written = written && json::write_members(w, parts.table, parts.value).has_value()), ...);
  w.end_object();
  auto text = std::move(w).finish();
  if (written && text) return *std::move(text);
  // Starts again from the operation alone instead of using the half-written text; if even that
  // fails, the line is empty.
  return json::table_text(kHostTable, host).value_or(std::string());
}

// An empty title or kind is left out of the line.
constexpr json::Field<MessageDialog> kDialogFields[] = {
    json::field<&MessageDialog::message>("message"),
    json::field<&MessageDialog::title>("title", kOmittedWhenEmpty),
    json::field<&MessageDialog::kind>("kind", kOmittedWhenEmpty),
};
constexpr json::Table<MessageDialog> kDialogTable{"struct MessageDialog", kDialogFields, 1};

// With both texts empty, the line holds just the operation and the answer.
constexpr json::Field<FileDialog> kFileDialogFields[] = {
    json::field<&FileDialog::title>("title", kOmittedWhenEmpty),
    json::field<&FileDialog::default_path>("default_path", kOmittedWhenEmpty),
};
constexpr json::Table<FileDialog> kFileDialogTable{"struct FileDialog", kFileDialogFields, 0};

// The size of an image, not its pixels.
struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t bytes = 0;
};
// `bytes` is the length of the pixel data as it came, not width times height times four, so an
// image whose data does not fit its size can be seen in the line.
ImageSize image_size(const RgbaImage& image) {
  return {image.width, image.height, image.pixels.size()};
}
constexpr json::Field<ImageSize> kImageFields[] = {
    json::field<&ImageSize::width>("width"),
    json::field<&ImageSize::height>("height"),
    json::field<&ImageSize::bytes>("bytes"),
};
constexpr json::Table<ImageSize> kImageTable{"struct ImageSize", kImageFields};

// What the script answered a dialog.
template <class T>
struct Answer {
  T answer;
};
// One field list and one table per answer type: `bool` for the confirm dialog, an optional string
// for the file dialogs.
template <class T>
constexpr json::Field<Answer<T>> kAnswerFields[] = {json::field<&Answer<T>::answer>("answer")};
template <class T>
constexpr json::Table<Answer<T>> kAnswerTable{"struct Answer", kAnswerFields<T>};

struct ExitCode {
  int code = 0;
};
constexpr json::Field<ExitCode> kExitFields[] = {json::field<&ExitCode::code>("code")};
constexpr json::Table<ExitCode> kExitTable{"struct ExitCode", kExitFields};

// The line's "host" is "window" for every window operation, and "op" tells which one:
// {"host":"window","label":"main","op":"show"}.
struct WindowRequest {
  std::string label;
  std::string op;
};
constexpr json::Field<WindowRequest> kWindowFields[] = {
    json::field<&WindowRequest::label>("label"),
    json::field<&WindowRequest::op>("op"),
};
constexpr json::Table<WindowRequest> kWindowTable{"struct WindowRequest", kWindowFields};

constexpr json::Field<TrayMenuItem> kMenuItemFields[] = {
    json::field<&TrayMenuItem::id>("id"),
    json::field<&TrayMenuItem::label>("label"),
};
constexpr json::Table<TrayMenuItem> kMenuItemTable{"struct TrayMenuItem", kMenuItemFields};

// The tray's texts (its image and menu are parts of their own).
struct TrayTexts {
  std::string icon_id;
  std::string tooltip;
};
constexpr json::Field<TrayTexts> kTrayTextFields[] = {
    json::field<&TrayTexts::icon_id>("icon_id"),
    json::field<&TrayTexts::tooltip>("tooltip"),
};
constexpr json::Table<TrayTexts> kTrayTextTable{"struct TrayTexts", kTrayTextFields};

// Wraps the list so that it gets a member name in the line; each item is written as a record by
// `kMenuItemTable`.
struct TrayMenu {
  std::vector<TrayMenuItem> menu;
};
constexpr json::Field<TrayMenu> kTrayMenuFields[] = {
    json::field<&TrayMenu::menu, json::ListOf<json::RecordOf<kMenuItemTable>>>("menu")};
constexpr json::Table<TrayMenu> kTrayMenuTable{"struct TrayMenu", kTrayMenuFields};

struct OpenedUrl {
  std::string url;
};
constexpr json::Field<OpenedUrl> kUrlFields[] = {json::field<&OpenedUrl::url>("url")};
constexpr json::Table<OpenedUrl> kUrlTable{"struct OpenedUrl", kUrlFields};

// The caller must hold the mutex. An empty queue gives the fallback and stays empty; otherwise the
// oldest answer is used up.
template <class T>
T take_front(std::deque<T>& queue, T fallback) {
  if (queue.empty()) return fallback;
  T value = std::move(queue.front());
  queue.pop_front();
  return value;
}

}  // namespace

std::string_view window_op_name(WindowOp op) {
  switch (op) {
    case WindowOp::kShow: return "show";
    case WindowOp::kUnminimize: return "unminimize";
    case WindowOp::kFocus: return "focus";
    case WindowOp::kHide: return "hide";
    case WindowOp::kDestroy: return "destroy";
  }
  // Reached only by a value outside the enumerators. With no default case, a compiler can warn
  // when a new operation lacks a name.
  return "unknown";
}

void HeadlessHost::invoke(std::string name, CallBody body, Reply::Sink sink) {
  CallHandler handler;
  {
    std::lock_guard lock(mutex_);
    // The handler is copied under the lock and called without it, so it may use the host or be
    // replaced while the call runs.
    handler = state_.handler;
  }
  // The name is needed twice, by the call and by its reply, so it is copied and not moved.
  PageCall call{name, std::move(body), Reply(name, std::move(sink))};
  deliver_call(handler, call);
}

std::future<CallAnswer> HeadlessHost::invoke(std::string name, CallBody body) {
  // A promise cannot be copied but the sink's function object must be, hence the shared pointer.
  // It also keeps the promise alive for an answer given after this method has returned. The sink
  // must be called only once, as a second `set_value` throws.
  auto promise = std::make_shared<std::promise<CallAnswer>>();
  std::future<CallAnswer> answer = promise->get_future();
  invoke(std::move(name), std::move(body),
         [promise](CallAnswer a) { promise->set_value(std::move(a)); });
  return answer;
}

std::vector<HostEvent> HeadlessHost::events() const {
  std::lock_guard lock(mutex_);
  return state_.events;
}

std::vector<HostEvent> HeadlessHost::wait_events(
    std::string_view name, std::size_t count,
    std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  // Reads the events, so it may only be called with the lock held, as it is both before and after
  // the wait.
  auto named = [&] {
    std::vector<HostEvent> found;
    for (const HostEvent& e : state_.events) {
      if (e.name == name) found.push_back(e);
    }
    return found;
  };
  std::vector<HostEvent> found = named();
  // Other changes wake this wait too, so the matching events are counted again each time. The
  // deadline is a fixed point in time, so such wake-ups do not extend it.
  while (found.size() < count) {
    const bool timed_out = changed_.wait_until(lock, deadline) == std::cv_status::timeout;
    // Counted once more even after a timeout, so an event that came in right at the deadline is
    // still returned.
    found = named();
    if (timed_out) break;
  }
  return found;
}

std::vector<ChannelMessage> HeadlessHost::channel_messages() const {
  std::lock_guard lock(mutex_);
  return state_.channel_messages;
}

std::vector<std::string> HeadlessHost::facility_lines() const {
  std::lock_guard lock(mutex_);
  return state_.facility_lines;
}

FakeWindow HeadlessHost::main_window() const {
  std::lock_guard lock(mutex_);
  return state_.window;
}

std::optional<TraySpec> HeadlessHost::tray() const {
  std::lock_guard lock(mutex_);
  return state_.tray;
}

std::optional<RgbaImage> HeadlessHost::clipboard() const {
  std::lock_guard lock(mutex_);
  return state_.clipboard;
}

std::vector<std::string> HeadlessHost::opened_urls() const {
  std::lock_guard lock(mutex_);
  return state_.urls;
}

std::vector<int> HeadlessHost::exit_codes() const {
  std::lock_guard lock(mutex_);
  return state_.exit_codes;
}

bool HeadlessHost::loop_started() const {
  std::lock_guard lock(mutex_);
  return state_.loop_started;
}

// Replaces all flags at once, so it can also bring back a window that was destroyed.
void HeadlessHost::set_main_window(FakeWindow window) {
  std::lock_guard lock(mutex_);
  state_.window = window;
}

// There is one slot: a second call before the failure is used up replaces the first.
void HeadlessHost::fail_next_window_op(WindowOp op, std::string message) {
  std::lock_guard lock(mutex_);
  state_.failing_op = std::make_pair(op, std::move(message));
}

void HeadlessHost::refuse_next_copy_image(std::string message) {
  std::lock_guard lock(mutex_);
  state_.clipboard_refusal = std::move(message);
}

void HeadlessHost::script_confirm(bool answer) {
  std::lock_guard lock(mutex_);
  state_.confirm_answers.push_back(answer);
}

void HeadlessHost::script_folder(std::optional<std::string> answer) {
  std::lock_guard lock(mutex_);
  state_.folder_answers.push_back(std::move(answer));
}

void HeadlessHost::script_save(std::optional<std::string> answer) {
  std::lock_guard lock(mutex_);
  state_.save_answers.push_back(std::move(answer));
}

// Works on a copy of the tray, so the handler runs unlocked and may install another tray
// meanwhile. A tray without a menu handler also gives false.
bool HeadlessHost::click_tray_menu(std::string_view item_id) {
  std::optional<TraySpec> spec = tray();
  if (!spec || !spec->on_menu) return false;
  spec->on_menu(*this, item_id);
  return true;
}

bool HeadlessHost::tray_icon_event(const TrayIconEvent& event) {
  std::optional<TraySpec> spec = tray();
  if (!spec || !spec->on_icon) return false;
  spec->on_icon(*this, event);
  return true;
}

// The loop counts as started before the setup step runs, and stays so if that step fails.
base::Status HeadlessHost::start(const SetupStep& setup) {
  {
    std::lock_guard lock(mutex_);
    state_.loop_started = true;
  }
  changed_.notify_all();
  if (setup) return setup(*this);
  return {};
}

void HeadlessHost::set_call_handler(CallHandler handler) {
  std::lock_guard lock(mutex_);
  state_.handler = std::move(handler);
}

void HeadlessHost::emit(std::string_view event, std::string payload_json) {
  // The observer is given this local copy, not the stored one, which another thread's `emit` could
  // move by growing the list. Since the observer is called after unlocking, events from several
  // threads can reach it in a different order than the list has.
  HostEvent kept{std::string(event), std::move(payload_json)};
  {
    std::lock_guard lock(mutex_);
    state_.events.push_back(kept);
  }
  changed_.notify_all();
  if (observer_.event) observer_.event(kept);
}

ChannelSink HeadlessHost::page_channel(std::uint64_t channel) {
  // The sink captures the host's address and must not be used after the host is gone.
  return [this, channel](std::string message_json) {
    ChannelMessage kept{channel, std::move(message_json)};
    {
      std::lock_guard lock(mutex_);
      state_.channel_messages.push_back(kept);
    }
    changed_.notify_all();
    if (observer_.channel) observer_.channel(kept);
  };
}

base::Result<int> HeadlessHost::run(SetupStep setup) {
  // A failed setup step returns its error here, without waiting for an exit.
  QM_TRY(start(setup));
  return wait_for_exit();
}

std::optional<int> HeadlessHost::take_pending_exit() {
  std::lock_guard lock(mutex_);
  // Reads and clears in one step under the lock, so one exit is not taken twice.
  return std::exchange(state_.pending_exit, std::nullopt);
}

int HeadlessHost::wait_for_exit() {
  std::unique_lock lock(mutex_);
  // The condition is checked before sleeping, so an exit that came before this call, for instance
  // from the setup step, returns at once.
  changed_.wait(lock, [&] { return state_.pending_exit.has_value(); });
  const int code = *state_.pending_exit;
  state_.pending_exit.reset();
  return code;
}

void HeadlessHost::exit(int code) {
  // Recorded before the code is set, so the observer has seen the line by the time this exit can
  // end the wait.
  record(host_line("exit", part(kExitTable, ExitCode{code})));
  {
    std::lock_guard lock(mutex_);
    state_.exit_codes.push_back(code);
    // The first code wins until it is taken: `exit(3)` followed by `exit(5)` ends the run with 3,
    // while `exit_codes` holds both.
    if (!state_.pending_exit) state_.pending_exit = code;
  }
  changed_.notify_all();
}

base::Status HeadlessHost::restart() {
  record(host_line("restart"));
  {
    std::lock_guard lock(mutex_);
    state_.exit_codes.push_back(0);
    // A restart ends the run like an exit with 0, unless an earlier code is still waiting.
    if (!state_.pending_exit) state_.pending_exit = 0;
  }
  changed_.notify_all();
  return {};
}

bool HeadlessHost::has_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  return label == "main" && state_.window.exists;
}

base::Status HeadlessHost::window(std::string_view label, WindowOp op) {
  // Recorded before the checks and before locking, since `record` takes the mutex itself.
  record(host_line("window", part(kWindowTable, WindowRequest{std::string(label),
                                                              std::string(window_op_name(op))})));
  std::lock_guard lock(mutex_);
  FakeWindow& win = state_.window;
  // Comes before the scripted failure, so a request for a missing window does not use that failure
  // up.
  if (label != "main" || !win.exists) return base::fail("no window " + std::string(label));
  // Another operation passes and leaves the scripted failure in place for the one it was meant
  // for.
  if (state_.failing_op && state_.failing_op->first == op) {
    std::string message = std::move(state_.failing_op->second);
    state_.failing_op.reset();
    return base::fail(std::move(message));
  }
  switch (op) {
    case WindowOp::kShow: win.visible = true; break;
    case WindowOp::kUnminimize: win.minimized = false; break;
    case WindowOp::kFocus: win.focused = true; break;
    // A hidden window loses its focus, and `kShow` does not give it back; that takes `kFocus`.
    case WindowOp::kHide:
      win.visible = false;
      win.focused = false;
      break;
    // With `exists` false, later operations fail until `set_main_window` puts a window back.
    case WindowOp::kDestroy: win = FakeWindow{false, false, false, false}; break;
  }
  return {};
}

void HeadlessHost::message_dialog(MessageDialog dialog) {
  record(host_line("message_dialog", part(kDialogTable, dialog)));
}

void HeadlessHost::confirm_dialog(MessageDialog dialog, std::function<void(bool)> answer) {
  bool yes;
  {
    std::lock_guard lock(mutex_);
    // Taken before recording because the line contains the answer. The callback then runs on the
    // calling thread, before this method returns.
    yes = take_front(state_.confirm_answers, false);
  }
  record(host_line("confirm_dialog", part(kDialogTable, dialog),
                   part(kAnswerTable<bool>, Answer<bool>{yes})));
  if (answer) answer(yes);
}

void HeadlessHost::open_folder_dialog(FileDialog dialog,
                                      std::function<void(std::optional<std::string>)> answer) {
  // The pointer to member picks the queue, so both file dialogs share one path and differ only in
  // operation name and answers.
  file_dialog("open_folder_dialog", &State::folder_answers, dialog, std::move(answer));
}

void HeadlessHost::save_dialog(FileDialog dialog,
                               std::function<void(std::optional<std::string>)> answer) {
  file_dialog("save_dialog", &State::save_answers, dialog, std::move(answer));
}

void HeadlessHost::file_dialog(std::string_view op, FileAnswers State::*script,
                               const FileDialog& dialog,
                               std::function<void(std::optional<std::string>)> answer) {
  std::optional<std::string> chosen;
  {
    std::lock_guard lock(mutex_);
    // A scripted cancel and an empty queue come out the same, as no path.
    chosen = take_front(state_.*script, std::optional<std::string>());
  }
  // The line gets a copy of the path, since the callback below still needs it.
  record(host_line(
      op, part(kFileDialogTable, dialog),
      part(kAnswerTable<std::optional<std::string>>, Answer<std::optional<std::string>>{chosen})));
  if (answer) answer(std::move(chosen));
}

base::Status HeadlessHost::copy_image(RgbaImage image) {
  // Taken while `image` still has its pixels; they are moved into the clipboard below. A refused
  // copy has its line too.
  record(host_line("copy_image", part(kImageTable, image_size(image))));
  std::lock_guard lock(mutex_);
  if (state_.clipboard_refusal) {
    std::string message = std::move(*state_.clipboard_refusal);
    state_.clipboard_refusal.reset();
    return base::fail(std::move(message));
  }
  state_.clipboard = std::move(image);
  return {};
}

base::Status HeadlessHost::set_tray(TraySpec tray) {
  // The texts and the menu are copied for the line, because the whole spec, handlers included, is
  // moved into the state afterwards.
  record(host_line("tray", part(kTrayTextTable, TrayTexts{tray.icon_id, tray.tooltip}),
                   part(kImageTable, image_size(tray.image)),
                   part(kTrayMenuTable, TrayMenu{tray.menu})));
  std::lock_guard lock(mutex_);
  state_.tray = std::move(tray);
  return {};
}

base::Status HeadlessHost::open_url(std::string url) {
  // Copies the URL, which is moved into the list below.
  record(host_line("open_url", part(kUrlTable, OpenedUrl{url})));
  std::lock_guard lock(mutex_);
  state_.urls.push_back(std::move(url));
  return {};
}

// Must be called without the mutex held. The line is stored before the observer sees it, so an
// observer that asks for `facility_lines` finds it there.
void HeadlessHost::record(std::string host_line) {
  {
    std::lock_guard lock(mutex_);
    state_.facility_lines.push_back(host_line);
  }
  changed_.notify_all();
  if (observer_.facility) observer_.facility(host_line);
}

}  // namespace quillmox::desktop::shell
