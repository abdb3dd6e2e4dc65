#pragma once
// A host without a window, for tests and for the line host on standard input. Calls are handed
// to the handler on the invoking thread (which plays the main thread); events are kept as
// (name, exact text); the window, tray, clipboard, URLs and exits are fakes that record what they
// get; dialog answers are scripted. An exit ends `run`, never the process.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/shell/shell_host.hpp"

namespace quillmox::desktop::shell {

struct HostEvent {
  std::string name;
  std::string payload;  // exactly as emitted
  friend bool operator==(const HostEvent&, const HostEvent&) = default;
};

struct ChannelMessage {
  std::uint64_t channel = 0;
  std::string message;  // exactly as sent
  friend bool operator==(const ChannelMessage&, const ChannelMessage&) = default;
};

struct FakeWindow {
  bool exists = true;
  bool visible = true;
  bool minimized = false;
  bool focused = false;
  friend bool operator==(const FakeWindow&, const FakeWindow&) = default;
};

class HeadlessHost : public ShellHost {
 public:
  // What a line transport forwards: each kept event, and each facility use as one compact JSON
  // object {"host":OP,...}. Called on the thread that caused it, outside the host's lock.
  struct Observer {
    std::function<void(const HostEvent& event)> event;
    std::function<void(const std::string& host_line)> facility;
    std::function<void(const ChannelMessage& message)> channel;
  };

  HeadlessHost() = default;
  explicit HeadlessHost(Observer observer) : observer_(std::move(observer)) {}

  // Hands the call to the handler on this thread (`deliver_call`). The sink gets the answer on
  // whichever thread gives it.
  void invoke(std::string name, CallBody body, Reply::Sink sink);
  std::future<CallAnswer> invoke(std::string name, CallBody body);

  // --- what was kept
  std::vector<HostEvent> events() const;
  // The events named `name` once there are at least `count`, or whatever there is at `deadline`.
  std::vector<HostEvent> wait_events(std::string_view name, std::size_t count,
                                     std::chrono::steady_clock::time_point deadline) const;
  std::vector<ChannelMessage> channel_messages() const;
  // Every facility use in order, as {"host":OP,...} lines.
  std::vector<std::string> facility_lines() const;
  FakeWindow main_window() const;
  std::optional<TraySpec> tray() const;
  std::optional<RgbaImage> clipboard() const;
  std::vector<std::string> opened_urls() const;
  // Every code passed to `exit` (a restart counts as 0), in order.
  std::vector<int> exit_codes() const;
  bool loop_started() const;

  // --- scripting
  void set_main_window(FakeWindow window);
  // The next `op` on the window fails with `message` (still recorded), once.
  void fail_next_window_op(WindowOp op, std::string message);
  // The next `copy_image` is refused with `message` and leaves the clipboard as it is, once.
  void refuse_next_copy_image(std::string message);
  // Queued answers per dialog kind; an empty queue answers false / none (cancel).
  void script_confirm(bool answer);
  void script_folder(std::optional<std::string> answer);
  void script_save(std::optional<std::string> answer);
  // Runs the tray handlers as the toolkit would on a click; false without a tray.
  bool click_tray_menu(std::string_view item_id);
  bool tray_icon_event(const TrayIconEvent& event);

  // Runs the setup step and marks the loop started, without waiting for an exit.
  base::Status start(const SetupStep& setup);

  // --- ShellHost
  void set_call_handler(CallHandler handler) override;
  void emit(std::string_view event, std::string payload_json) override;
  ChannelSink page_channel(std::uint64_t channel) override;
  // `start`, then waits for `exit`.
  base::Result<int> run(SetupStep setup) override;
  void exit(int code) override;
  base::Status restart() override;
  bool has_window(std::string_view label) override;
  base::Status window(std::string_view label, WindowOp op) override;
  void message_dialog(MessageDialog dialog) override;
  void confirm_dialog(MessageDialog dialog, std::function<void(bool)> answer) override;
  void open_folder_dialog(FileDialog dialog,
                          std::function<void(std::optional<std::string>)> answer) override;
  void save_dialog(FileDialog dialog,
                   std::function<void(std::optional<std::string>)> answer) override;
  base::Status copy_image(RgbaImage image) override;
  base::Status set_tray(TraySpec tray) override;
  base::Status open_url(std::string url) override;

 protected:
  // Blocks until `exit` and gives its code (the first one since the last wait).
  int wait_for_exit();
  // The code of an `exit` not yet taken, without waiting.
  std::optional<int> take_pending_exit();
  // Records a facility line and hands it to the observer.
  void record(std::string host_line);

 private:
  using FileAnswers = std::deque<std::optional<std::string>>;
  struct State;
  void file_dialog(std::string_view op, FileAnswers State::*script, const FileDialog& dialog,
                   std::function<void(std::optional<std::string>)> answer);

  struct State {
    CallHandler handler;
    std::vector<HostEvent> events;
    std::vector<ChannelMessage> channel_messages;
    std::vector<std::string> facility_lines;
    FakeWindow window;
    std::optional<std::pair<WindowOp, std::string>> failing_op;
    std::optional<TraySpec> tray;
    std::optional<RgbaImage> clipboard;
    std::optional<std::string> clipboard_refusal;
    std::vector<std::string> urls;
    std::vector<int> exit_codes;
    std::optional<int> pending_exit;
    bool loop_started = false;
    std::deque<bool> confirm_answers;
    FileAnswers folder_answers;
    FileAnswers save_answers;
  };

  Observer observer_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  State state_;  // guarded by mutex_
};

// "show", "unminimize", "focus", "hide", "destroy".
std::string_view window_op_name(WindowOp op);

}  // namespace quillmox::desktop::shell
