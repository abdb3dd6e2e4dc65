#pragma once
// The one way native code reaches the window. A host (the window toolkit, the headless test host,
// the line host on standard input, the loopback browser host) implements `ShellHost`; the
// dispatcher, the tray and the session threads only ever see this interface.
//
// Threads: the host has one main thread. It runs the setup step, hands every page call to the
// handler in arrival order and runs the dialog answers and tray callbacks. `emit`, `exit` and a
// `Reply` may be used from any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/value.hpp"
#include "base/result.hpp"
#include "base/rgba_image.hpp"
#include "desktop/shell/event_listeners.hpp"

namespace quillmox::desktop::shell {

// A call's body as the page sent it: a JSON value (normally an object of keyword arguments), or
// raw bytes.
using RawBytes = std::vector<std::uint8_t>;
using CallBody = std::variant<base::json::Value, RawBytes>;

// The one answer of a call: the compact JSON text of its value, or an error text.
struct CallAnswer {
  bool ok = false;
  std::string text;
  static CallAnswer resolved(std::string json) { return {true, std::move(json)}; }
  static CallAnswer rejected(std::string message) { return {false, std::move(message)}; }
  friend bool operator==(const CallAnswer&, const CallAnswer&) = default;
};

// Answers one call, once, from any thread. Move-only; whoever holds it owns the answer. One that
// is released unanswered rejects with "command {name} failed without an answer", so no page
// promise waits forever (a task that ends by an exception drops its reply this way).
class Reply {
 public:
  // Delivers the answer to the page; the host makes it safe to call from any thread.
  using Sink = std::function<void(CallAnswer)>;

  Reply() = default;
  Reply(std::string command, Sink sink) : command_(std::move(command)), sink_(std::move(sink)) {}
  Reply(Reply&& other) noexcept
      : command_(std::move(other.command_)), sink_(std::exchange(other.sink_, nullptr)) {}
  Reply& operator=(Reply&& other) noexcept {
    if (this != &other) {
      drop();
      command_ = std::move(other.command_);
      sink_ = std::exchange(other.sink_, nullptr);
    }
    return *this;
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() { drop(); }

  // `json` is the compact JSON text of the value.
  void resolve(std::string json) { answer(CallAnswer::resolved(std::move(json))); }
  void reject(std::string message) { answer(CallAnswer::rejected(std::move(message))); }
  void answer(CallAnswer answer) {
    if (!sink_) return;
    Sink sink = std::move(sink_);
    sink_ = nullptr;
    sink(std::move(answer));
  }
  // True until answered (or moved from).
  bool pending() const noexcept { return static_cast<bool>(sink_); }
  const std::string& command() const noexcept { return command_; }

 private:
  void drop() noexcept {
    if (!sink_) return;
    try {
      reject("command " + command_ + " failed without an answer");
    } catch (...) {
      // Allocation failure while unwinding: the answer is lost rather than the process.
    }
  }
  std::string command_;
  Sink sink_;
};

// One page call as the host hands it to the handler.
struct PageCall {
  std::string name;  // exactly as the page wrote it
  CallBody body;
  Reply reply;
};

// Handles one call on the main thread. True: the handler took the call and answers it (now, or
// later from a task that holds the moved reply). False: the name is unknown and the reply is left
// untouched; the host then rejects it with `command_not_found_text`.
using CallHandler = std::function<bool(PageCall& call)>;

// The event a document listens to for the window's close request.
inline constexpr std::string_view kCloseRequestedEvent = "window://close-requested";

// "Command {name} not found".
inline std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

// Sends one message (compact JSON text) to a page channel, from any thread. A sink made for a
// document that has gone since drops what it is given.
using ChannelSink = std::function<void(std::string message_json)>;

// The application's setup step: run once on the main thread when the loop starts. A failure ends
// the start-up.
class ShellHost;
using SetupStep = std::function<base::Status(ShellHost& host)>;

enum class WindowOp : std::uint8_t { kShow, kUnminimize, kFocus, kHide, kDestroy };

struct MessageDialog {
  std::string message;
  std::optional<std::string> title;
  std::optional<std::string> kind;  // "info", "warning" or "error"
};

struct FileDialog {
  std::optional<std::string> title;
  std::optional<std::string> default_path;
};

using RgbaImage = base::RgbaImage;

struct TrayMenuItem {
  std::string id;
  std::string label;
};

enum class TrayButton : std::uint8_t { kLeft, kRight, kMiddle };
enum class TrayButtonState : std::uint8_t { kUp, kDown };
enum class TrayPointer : std::uint8_t { kClick, kDoubleClick, kEnter, kMove, kLeave };

struct TrayIconEvent {
  TrayPointer pointer = TrayPointer::kClick;
  TrayButton button = TrayButton::kLeft;         // click and double click
  TrayButtonState state = TrayButtonState::kUp;  // click
};

struct TraySpec {
  std::string icon_id;
  std::string tooltip;
  RgbaImage image;
  std::vector<TrayMenuItem> menu;
  // Called on the main thread.
  std::function<void(ShellHost& host, std::string_view item_id)> on_menu;
  std::function<void(ShellHost& host, const TrayIconEvent& event)> on_icon;
};

class ShellHost {
 public:
  virtual ~ShellHost() = default;

  // --- page calls and events
  // Set before `run`; every later call goes to it.
  virtual void set_call_handler(CallHandler handler) = 0;
  // Any thread. `payload_json` is compact JSON text, delivered byte for byte and, per producing
  // thread, in order.
  virtual void emit(std::string_view event, std::string payload_json) = 0;

  // The current document's listeners: `listen` registers one for `event` whose messages go to
  // the page channel `channel` and gives its id. A host that delivers to channels replaces both
  // and forgets the listeners when a new document starts.
  virtual std::uint64_t listen(std::string_view event, std::uint64_t channel) {
    return page_listeners_.listen(std::string(event), channel);
  }
  virtual void unlisten(std::string_view event, std::uint64_t listener_id) {
    page_listeners_.unlisten(event, listener_id);
  }
  // Main thread: the sink of channel `channel` of the document open now, the one whose call named
  // the channel. Messages reach the page in the order they were sent, among the events.
  virtual ChannelSink page_channel(std::uint64_t channel) = 0;

  // --- loop
  // Runs `setup` once on the main thread, then the loop until `exit`. Gives the exit code, or the
  // setup step's error (the caller ends the process with 101).
  virtual base::Result<int> run(SetupStep setup) = 0;
  // Any thread: ends the loop; `run` returns `code`.
  virtual void exit(int code) = 0;
  // Starts this program again (by the path and arguments it was started with) and ends the loop
  // with 0. When it cannot be started, the loop goes on and the error is the answer.
  virtual base::Status restart() = 0;

  // --- the window, by label ("main" is the only one)
  virtual bool has_window(std::string_view label) = 0;
  // An unknown label is an error.
  virtual base::Status window(std::string_view label, WindowOp op) = 0;

  // --- facilities (main thread; answers arrive on the main thread)
  // Not awaited: returns at once.
  virtual void message_dialog(MessageDialog dialog) = 0;
  virtual void confirm_dialog(MessageDialog dialog, std::function<void(bool)> answer) = 0;
  // The chosen folder or path, none when cancelled.
  virtual void open_folder_dialog(FileDialog dialog,
                                  std::function<void(std::optional<std::string>)> answer) = 0;
  virtual void save_dialog(FileDialog dialog,
                           std::function<void(std::optional<std::string>)> answer) = 0;
  virtual base::Status copy_image(RgbaImage image) = 0;
  // A host without a tray succeeds and does nothing.
  virtual base::Status set_tray(TraySpec tray) = 0;
  virtual base::Status open_url(std::string url) = 0;

 protected:
  EventListeners page_listeners_;
};

}  // namespace quillmox::desktop::shell
