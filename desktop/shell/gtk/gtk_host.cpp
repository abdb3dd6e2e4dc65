/*
 * Runs the application's window on GTK, with a WebKitGTK view that loads the page from the app:
 * scheme, and carries traffic between page and program. A page call arrives as a script message,
 * is parsed and handed to the call handler, and its answer comes back through a mailbox. Events,
 * channel messages and exits use the same mailbox, which wakes the main loop; there they are
 * sorted out, and what is meant for the page leaves in batches, one script at a time. A generation
 * number, raised at each committed load, keeps replies and channel messages from reaching a later
 * document.
 */
#include "desktop/shell/gtk/gtk_host.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "desktop/config/deployment_settings.hpp"
#include "desktop/config/desktop_entry.hpp"
#include "desktop/shell/call_delivery.hpp"
#include "desktop/shell/host_mailbox.hpp"
#include "desktop/shell/page_outbox.hpp"
#include "desktop/shell/toolkit_environment.hpp"
#include "platform/open_url.hpp"
#include "platform/self_command.hpp"

namespace quillmox::desktop::shell::gtk {
namespace {

constexpr std::string_view kScheme = "app";
constexpr std::string_view kPageOrigin = "app://localhost/";
constexpr const char* kMessageHandler = "quillmox";
constexpr std::string_view kForeignPageText = "calls are answered only for the application's page";
// What the window and the web view show before the page paints: the boot splash's dark. The
// stored theme lives in the web view's own storage, which only the page reads, so a light theme
// starts dark for that moment too, as its splash follows the same first frame.
constexpr GdkRGBA kFirstFrameColour{0x0f / 255.0, 0x0b / 255.0, 0x09 / 255.0, 1.0};
constexpr const char* kFirstFrameWindowCss = "window { background-color: #0f0b09; }";

void log_line(const std::string& text) {
  std::string line = "quillmox: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// A page message's reply handle and the script context its value came in, released on the main
// thread wherever the last owner lets go. The reply value is made in that context: a script
// context of our own would be a second script VM in this process, which WebKitGTK 2.50's
// allocator does not survive being made and dropped beside the web view's (a "pas panic" on a
// later free).
struct PendingScriptReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};
// Gives back the two references taken in on_script_message.
void release_script_reply(PendingScriptReply* pending) {
  webkit_script_message_reply_unref(pending->reply);
  g_object_unref(pending->context);
  delete pending;
}
struct ScriptReplyRelease {
  void operator()(PendingScriptReply* pending) const {
    // The thread that is running the main loop owns the default context, so inside its callbacks
    // the release happens at once. A worker that lets go of the last reply is not the owner, and
    // leaves the release to an idle callback on the loop.
    if (g_main_context_is_owner(g_main_context_default())) {
      release_script_reply(pending);
    } else {
      g_idle_add(
          [](gpointer data) -> gboolean {
            release_script_reply(static_cast<PendingScriptReply*>(data));
            return G_SOURCE_REMOVE;
          },
          pending);
    }
  }
};
using ScriptReply = std::shared_ptr<PendingScriptReply>;

struct QueuedReply {
  std::uint64_t generation;
  ScriptReply reply;
  std::string call_id;  // the JSON text of the page's call number
  CallAnswer answer;
};
using QueueItem = std::variant<QueuedEvent, QueuedChannelMessage, QueuedReply, QueuedExit>;

class GtkHost;

// What other threads hand to the main loop: events, replies and exits, in the order they came.
// Shared with every reply sink, which may outlive the host.
struct Mailbox {
  HostMailbox<QueueItem> items;
  GtkHost* host = nullptr;  // main thread only; null once the host is gone

  void push(std::shared_ptr<Mailbox> self, QueueItem item);
};

// U+2028 and U+2029 are valid in JSON strings but end a line in older script grammars.
std::string escape_line_separators(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both characters take three UTF-8 bytes, E2 80 A8 and E2 80 A9, so two more bytes must exist
    // before they are read; a cut sequence at the end is copied as it is. In JSON these characters
    // can stand only inside strings, where the six-character escape means the same, so the payload
    // keeps its value.
    if (static_cast<unsigned char>(text[i]) == 0xE2 && i + 2 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string display_error() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // An empty variable counts as unset. With both set the X11 name is reported, so DISPLAY=:0 gives
  // "cannot open the display :0" whatever WAYLAND_DISPLAY holds.
  if ((!x11 || !*x11) && (!wayland || !*wayland)) {
    return "cannot open a display (DISPLAY and WAYLAND_DISPLAY are unset)";
  }
  return std::string("cannot open the display ") + (x11 && *x11 ? x11 : wayland);
}

// The session bus, or null when there is none. The host keeps this connection for its lifetime:
// an indicator made while the shared connection is still being opened can watch the watcher's
// name appear before its own connection is set, and then never registers (seen on one busy
// processor), so the indicator must only ever find the connection already open.
GDBusConnection* open_session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Without an address GLib would look for a bus by other means and might launch one, so the
  // absence is settled here. A returned connection is a reference the caller owns.
  if (!address || !*address) return nullptr;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) g_clear_error(&error);
  return bus;
}

// True when a StatusNotifier host is registered on the session bus (a panel that shows
// indicator icons). No bus, or no answer within half a second, is no host.
bool status_notifier_host_present(GDBusConnection* bus) {
  if (!bus) return false;
  GError* error = nullptr;
  // This blocks the calling thread until the answer or the 500 ms limit. The no-auto-start flag
  // keeps the question itself from launching a watcher.
  GVariant* answer = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr, &error);
  if (!answer) {
    g_clear_error(&error);
    return false;
  }
  GVariant* inner = nullptr;
  g_variant_get(answer, "(v)", &inner);
  // Get wraps the property in a variant of any type, so the type is checked before the boolean is
  // read.
  bool registered =
      g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(inner);
  g_variant_unref(inner);
  g_variant_unref(answer);
  return registered;
}

// The caller must have checked that the image holds width * height * 4 bytes, since nothing here
// tests it. The result is a new reference, or null when the pixbuf cannot be made.
GdkPixbuf* pixbuf_copy(const RgbaImage& image) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                     static_cast<int>(image.height));
  if (!pixbuf) return nullptr;
  int stride = gdk_pixbuf_get_rowstride(pixbuf);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  for (std::uint32_t row = 0; row < image.height; ++row) {
    // Source rows are packed, while a pixbuf row may carry padding, so rows are copied one by one:
    // in an image 3 pixels wide, row 2 is read from byte 24 and written at 2 * stride.
    std::copy_n(image.pixels.data() + row * image.width * 4, image.width * 4,
                pixels + row * stride);
  }
  return pixbuf;
}

const char* termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "it crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "it exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "it was ended by the program";
  }
  return "unknown reason";
}

// The page's message as (call id JSON, name, body), or nothing when it is not {cmd, ...}.
struct ParsedMessage {
  // These defaults stand for what the message leaves out: a call without a number is answered
  // under null, and a command without arguments gets an empty object.
  std::string call_id = "null";
  std::optional<std::string> name;
  CallBody body = base::json::Value::object();
};

std::optional<RawBytes> read_bytes(const base::json::Value& value) {
  auto bytes = base::json::read_u8_list(value, base::json::Context(base::json::Origin::kValue));
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

ParsedMessage parse_message(JSCValue* value) {
  ParsedMessage parsed;
  // A string is taken as JSON text already, and any other value is serialised first, so one parser
  // serves both. A value with no JSON form, such as undefined, gives null here and ends as a
  // message without a name, which receive_call rejects.
  gchar* text =
      jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
  if (!text) return parsed;
  auto root = base::json::parse(text);
  g_free(text);
  if (!root || root->type() != base::json::Type::kObject) return parsed;
  bool bad_bytes = false;
  // {"call":7,"cmd":"open","args":{"a":1}} gives the call id "7", the name "open" and the body
  // {"a":1}. Members are taken in their order, so of "args" and a readable "bytes" the later one
  // becomes the body. A "cmd" that is not a string leaves the name empty, and unknown keys are
  // passed over.
  for (auto& m : root->members()) {
    if (m.key == "call" && m.value.type() == base::json::Type::kNumber) {
      auto id = base::json::to_string(m.value);
      if (id) parsed.call_id = *id;
    } else if (m.key == "cmd" && m.value.type() == base::json::Type::kString) {
      parsed.name = m.value.as_string();
    } else if (m.key == "args") {
      parsed.body = std::move(m.value);
    } else if (m.key == "bytes") {
      auto bytes = read_bytes(m.value);
      if (bytes) {
        parsed.body = std::move(*bytes);
      } else {
        bad_bytes = true;
      }
    }
  }
  // Unreadable bytes void the whole call, so that no command runs with the default body in their
  // place. This waits until after the loop because a "cmd" that follows "bytes" would set the name
  // again.
  if (bad_bytes) parsed.name.reset();
  return parsed;
}

// The GTK callbacks hold a plain pointer to this object, so it must stay at its address while the
// window lives. Widgets, generation_ and the batch state belong to the main thread; emit, exit and
// the sinks given out only push to the mailbox, which is how other threads reach the host.
class GtkHost final : public ShellHost {
 public:
  GtkHost(const config::AppContext& app, GtkHostOptions options)
      : app_(app), options_(options), mailbox_(std::make_shared<Mailbox>()) {
    // Set before the window exists, because its signals can already push items whose delivery
    // looks for the host here.
    mailbox_->host = this;
    build_web_context();
    build_window();
  }

  ~GtkHost() override {
    // This comes first: destroying the window runs on_destroy, which pushes an exit, and any idle
    // callback or script completion that runs later must find null instead of a dead host. The web
    // context goes last, after the view that was made in it.
    mailbox_->host = nullptr;
    if (window_) gtk_widget_destroy(window_);
    release_tray();
    if (session_bus_) g_object_unref(session_bus_);
    if (web_context_) g_object_unref(web_context_);
  }

  // --- ShellHost
  void set_call_handler(CallHandler handler) override { handler_ = std::move(handler); }

  void emit(std::string_view event, std::string payload_json) override {
    mailbox_->push(mailbox_, QueuedEvent{std::string(event), std::move(payload_json)});
  }

  base::Result<int> run(SetupStep setup) override {
    setup_ = std::move(setup);
    // Setup waits for an idle callback so that it runs inside the loop, where its failure can be
    // answered with gtk_main_quit. The callback holds a plain pointer, so the host must outlive
    // it.
    g_idle_add(
        [](gpointer self) -> gboolean {
          static_cast<GtkHost*>(self)->start_loop();
          return G_SOURCE_REMOVE;
        },
        this);
    if (!exit_code_) gtk_main();
    // A failed setup takes precedence over any exit code.
    if (setup_error_) return base::fail(*setup_error_);
    return exit_code_.value_or(0);
  }

  // Only queues the request, so the call returns to its caller and items pushed earlier are
  // handled first.
  void exit(int code) override { mailbox_->push(mailbox_, QueuedExit{code}); }

  base::Status restart() override {
    // The new process is started before this one is asked to leave; if that fails, the error is
    // returned and this process keeps running.
    QM_TRY(platform::relaunch_self());
    exit(0);
    return {};
  }

  std::uint64_t listen(std::string_view event, std::uint64_t channel) override {
    return outbox_.listeners().listen(std::string(event), channel);
  }
  void unlisten(std::string_view event, std::uint64_t listener_id) override {
    outbox_.listeners().unlisten(event, listener_id);
  }
  ChannelSink page_channel(std::uint64_t channel) override {
    // The generation is fixed when the sink is made, so messages sent after the page has been
    // replaced are dropped in drain. The sink shares the mailbox and not the host, and may
    // therefore outlive it.
    return [mailbox = mailbox_, generation = generation_, channel](std::string message) {
      mailbox->push(mailbox, QueuedChannelMessage{generation, channel, std::move(message)});
    };
  }

  bool has_window(std::string_view label) override {
    // on_destroy clears window_, so from then on every window operation fails with "window not
    // found".
    return window_ != nullptr && label == app_.main_window().label;
  }

  base::Status window(std::string_view label, WindowOp op) override {
    if (!has_window(label)) return base::fail("window not found: " + std::string(label));
    GtkWindow* w = GTK_WINDOW(window_);
    switch (op) {
      case WindowOp::kShow: gtk_widget_show(window_); break;
      case WindowOp::kUnminimize: gtk_window_deiconify(w); break;
      case WindowOp::kFocus: gtk_window_present_with_time(w, GDK_CURRENT_TIME); break;
      case WindowOp::kHide:
        // Without a tray nothing native could bring a hidden window back: iconify instead.
        if (has_tray()) {
          gtk_widget_hide(window_);
        } else {
          gtk_window_iconify(w);
        }
        break;
      // Ends the program as well: on_destroy queues exit code 0.
      case WindowOp::kDestroy: gtk_widget_destroy(window_); break;
    }
    return {};
  }

  void message_dialog(MessageDialog dialog) override {
    GtkWidget* box = message_box(dialog, GTK_BUTTONS_OK);
    g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(box);
  }

  void confirm_dialog(MessageDialog dialog, std::function<void(bool)> answer) override {
    GtkWidget* box = message_box(dialog, GTK_BUTTONS_OK_CANCEL);
    // The signal connection owns this heap copy and deletes it through the notify function when
    // the box goes away, so the response handler must not delete it. Closing the box by its frame
    // is a response other than OK and answers false.
    auto* callback = new std::function<void(bool)>(std::move(answer));
    g_signal_connect_data(
        box, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          auto* answer = static_cast<std::function<void(bool)>*>(data);
          (*answer)(response == GTK_RESPONSE_OK);
          *answer = [](bool) {};  // a second response answers nothing
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        callback,
        [](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
        GConnectFlags(0));
    gtk_widget_show(box);
  }

  void open_folder_dialog(FileDialog dialog,
                          std::function<void(std::optional<std::string>)> answer) override {
    file_chooser(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, dialog, std::move(answer));
  }

  void save_dialog(FileDialog dialog,
                   std::function<void(std::optional<std::string>)> answer) override {
    file_chooser(GTK_FILE_CHOOSER_ACTION_SAVE, dialog, std::move(answer));
  }

  base::Status copy_image(RgbaImage image) override {
    // The product is taken in std::size_t because 32 bits could wrap: 65536 by 65536 pixels would
    // come out as 0 bytes and match an empty buffer. Width 0 is refused separately, since its
    // expected size of 0 matches an empty buffer too.
    if (image.pixels.size() != std::size_t{image.width} * image.height * 4 || image.width == 0) {
      return base::fail("invalid image size");
    }
    GdkPixbuf* pixbuf = pixbuf_copy(image);
    if (!pixbuf) return base::fail("failed to create clipboard image");
    gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), pixbuf);
    g_object_unref(pixbuf);
    return {};
  }

  base::Status set_tray(TraySpec tray) override;

  base::Status open_url(std::string url) override { return platform::open_url(url); }

  // --- main loop side
  void drain();

 private:
  void build_web_context();
  void build_window();
  void start_loop();
  void receive_call(JSCValue* value, ScriptReply reply);
  void answer(QueuedReply& reply);
  void deliver_event(const QueuedEvent& event);
  void send_batch();
  void document_started();
  bool has_tray() const;
  void release_tray();
  GtkWidget* message_box(const MessageDialog& dialog, GtkButtonsType buttons);
  void file_chooser(GtkFileChooserAction action, const FileDialog& dialog,
                    std::function<void(std::optional<std::string>)> answer);
  GtkWidget* tray_menu();

  static void on_app_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_batch_done(GObject* view, GAsyncResult* result, gpointer token);

  // Held by reference, so the application context must outlive the host; its assets are read at
  // each page request.
  const config::AppContext& app_;
  GtkHostOptions options_;
  std::shared_ptr<Mailbox> mailbox_;
  CallHandler handler_;
  SetupStep setup_;
  std::optional<std::string> setup_error_;
  std::optional<int> exit_code_;
  // True while there is a loop that still has to be told to quit; it guards each gtk_main_quit.
  bool loop_running_ = false;

  WebKitWebContext* web_context_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // Read by on_delete, so that a dead page is not asked whether the window may close.
  bool web_process_alive_ = true;

  // The current document: its number, listeners and event batches.
  std::uint64_t generation_ = 0;
  PageOutbox outbox_;
  bool batch_in_flight_ = false;

  // The tray: an indicator when a StatusNotifier host is present, else a status icon.
  TraySpec tray_;
  AppIndicator* indicator_ = nullptr;
  GtkStatusIcon* status_icon_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GDBusConnection* session_bus_ = nullptr;  // opened at the first tray, see open_session_bus
};

void Mailbox::push(std::shared_ptr<Mailbox> self, QueueItem item) {
  // A false result means that no new wake-up is needed. Since drain takes everything at once, one
  // idle callback serves all items queued before it runs.
  if (!items.push(std::move(item))) return;
  // Default priority puts this ahead of GTK's redraws, which ordinary idle callbacks have to wait
  // for. The callback owns a heap copy of the shared pointer, which keeps the mailbox alive even
  // if the host goes first; the notify function frees it once the source is removed.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto& box = *static_cast<std::shared_ptr<Mailbox>*>(data);
        if (box->host) box->host->drain();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Mailbox>(std::move(self)),
      [](gpointer data) { delete static_cast<std::shared_ptr<Mailbox>*>(data); });
}

void GtkHost::drain() {
  for (QueueItem& item : mailbox_->items.take_all()) {
    if (auto* event = std::get_if<QueuedEvent>(&item)) {
      deliver_event(*event);
    } else if (auto* message = std::get_if<QueuedChannelMessage>(&item)) {
      // The generation is compared first, so a message for an earlier document is dropped silently
      // and the log line is left for bad text.
      if (message->generation == generation_ &&
          !outbox_.add_channel_message(message->channel, message->message)) {
        log_line("a channel message was dropped: it is not valid UTF-8");
      }
    } else if (auto* reply = std::get_if<QueuedReply>(&item)) {
      answer(*reply);
    } else {
      int code = std::get<QueuedExit>(item).code;
      // The first exit code wins. With exits 3 and 0 in one round, the first records 3 and quits
      // the loop; the second finds the code set and loop_running_ false, and changes nothing.
      if (!exit_code_) exit_code_ = code;
      if (loop_running_) gtk_main_quit();
      loop_running_ = false;
    }
  }
  // Sent once after the whole round, so its events and channel messages can travel in one script.
  send_batch();
}

void GtkHost::deliver_event(const QueuedEvent& event) {
  if (!outbox_.add_event(event.name, event.payload)) {
    log_line("event " + event.name + " dropped: its payload is not valid UTF-8");
  }
}

// Called after each drained round and again when a script completes. If event A is being evaluated
// when B and C arrive, both stay in the outbox, and on_batch_done sends them next. With one script
// out at a time, a later batch cannot overtake an earlier one.
void GtkHost::send_batch() {
  if (batch_in_flight_ || !outbox_.has_unsent() || !view_) return;
  std::string script =
      escape_line_separators("window.__quillmoxDispatch(" + *outbox_.take_batch() + ")");
  batch_in_flight_ = true;
  // The completion may come after the host or the document has gone, so it gets the mailbox and
  // the generation to check, not a pointer to the host.
  auto* token = new std::pair<std::shared_ptr<Mailbox>, std::uint64_t>(mailbox_, generation_);
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, on_batch_done, token);
}

void GtkHost::on_batch_done(GObject* view, GAsyncResult* result, gpointer data) {
  // Takes over the token at once, so each return below frees it.
  std::unique_ptr<std::pair<std::shared_ptr<Mailbox>, std::uint64_t>> token(
      static_cast<std::pair<std::shared_ptr<Mailbox>, std::uint64_t>*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) g_object_unref(value);
  GtkHost* host = token->first->host;
  if (error) {
    if (host && token->second == host->generation_) {
      log_line(std::string("an event batch was not delivered: ") + error->message);
    }
    g_error_free(error);
  }
  // The flag is left alone for an old generation: document_started has already cleared it, and the
  // new document may have a batch of its own in flight. Clearing it here would let a second script
  // start beside that one.
  if (!host || token->second != host->generation_) return;  // a document that has gone
  // Reached after a failed evaluation too: that batch is not sent again, but the ones behind it
  // are not held up.
  host->batch_in_flight_ = false;
  host->send_batch();
}

void GtkHost::answer(QueuedReply& reply) {
  if (reply.generation != generation_ || !view_) return;  // the document has gone
  std::string json = outbox_.reply_json(reply.call_id, reply.answer);
  JSCContext* context = reply.reply->context;
  JSCValue* value = jsc_value_new_from_json(context, json.c_str());
  // Text that is not valid JSON gives no usable value. The page then gets a rejection under the
  // same call id, so that its call still ends.
  if (!value || jsc_value_is_undefined(value)) {
    if (value) g_object_unref(value);
    value = jsc_value_new_from_json(
        context, outbox_.reply_json(reply.call_id, CallAnswer::rejected("invalid reply")).c_str());
  }
  webkit_script_message_reply_return_value(reply.reply->reply, value);
  g_object_unref(value);
}

void GtkHost::receive_call(JSCValue* value, ScriptReply reply) {
  ParsedMessage message = parse_message(value);
  // The sink is made before any check, so rejections take the same way back as real answers. It
  // may run on another thread and after the document or host has gone, because it only pushes;
  // answer() later compares the generation captured here.
  auto sink = [mailbox = mailbox_, generation = generation_, reply,
               call_id = message.call_id](CallAnswer answer) {
    mailbox->push(mailbox, QueuedReply{generation, reply, call_id, std::move(answer)});
  };
  const gchar* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  if (!uri || !std::string_view(uri).starts_with(kPageOrigin)) {
    sink(CallAnswer::rejected(std::string(kForeignPageText)));
    return;
  }
  if (!message.name) {
    sink(CallAnswer::rejected("invalid page message"));
    return;
  }
  // The handler runs before this returns, but it may keep the reply and answer later, since the
  // sink holds all that the answer needs.
  PageCall call{*message.name, std::move(message.body), Reply(*message.name, std::move(sink))};
  deliver_call(handler_, call);
}

// Raising the number cuts off everything begun for the old document: its replies, channel sinks
// and running script no longer match. That script's completion will therefore not clear
// batch_in_flight_, and without the reset here the new page would get no batches. A committed load
// also shows that a web process is running again.
void GtkHost::document_started() {
  ++generation_;
  outbox_.document_started();
  batch_in_flight_ = false;
  web_process_alive_ = true;
}

void GtkHost::start_loop() {
  loop_running_ = !exit_code_.has_value();
  if (!setup_) return;
  base::Status status = setup_(*this);
  if (!status) {
    // Kept for run(), which returns it as the error once the loop has ended.
    setup_error_ = status.error().message();
    if (loop_running_) gtk_main_quit();
    loop_running_ = false;
  }
}

void GtkHost::build_web_context() {
  std::string identifier = app_.config.identifier;
  gchar* data_dir = g_build_filename(g_get_user_data_dir(), identifier.c_str(), nullptr);
  gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), identifier.c_str(), nullptr);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
  g_free(data_dir);
  g_free(cache_dir);
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  // The context holds its own reference to the data manager.
  g_object_unref(data);
  // Off by default in this API version; the page's web process runs confined.
  webkit_web_context_set_sandbox_enabled(web_context_, TRUE);
  std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), on_app_request, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // Marks the scheme as secure, so the page gets the web features that are limited to secure
  // origins, and the next call allows cross-origin requests to it.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

void GtkHost::build_window() {
  const config::WindowConfig& record = app_.main_window();
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The name after the two colons must equal kMessageHandler, or messages would arrive without
  // reaching the callback. The signal is connected before the handler is registered, so none can
  // slip in between.
  g_signal_connect(content, "script-message-with-reply-received::quillmox",
                   G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler,
                                                                         nullptr);
  // The context and the content manager can be given only at construction, hence g_object_new with
  // properties.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                       "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, options_.console_to_stdout);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  webkit_web_view_set_background_color(view_, &kFirstFrameColour);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, record.title.c_str());
  gtk_window_set_default_size(w, static_cast<int>(record.width), static_cast<int>(record.height));
  GdkGeometry limits{};
  limits.min_width = static_cast<int>(record.min_width.value_or(0));
  limits.min_height = static_cast<int>(record.min_height.value_or(0));
  gtk_window_set_geometry_hints(w, nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(w, record.resizable);
  gtk_window_set_decorated(w, record.decorations);
  gtk_window_set_position(w, record.center ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kFirstFrameWindowCss, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  const config::EmbeddedImage& icon = app_.default_window_icon;
  // This pixbuf borrows the pixels without copying or freeing them, so the icon's data in the
  // application context must stay in place as long as the window uses it.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
      icon.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
      static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
  gtk_window_set_icon(w, pixbuf);
  g_object_unref(pixbuf);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);

  std::string url = std::string(kPageOrigin) + record.url;
  // Loading starts after the signals are connected, so the first commit reaches document_started
  // and the first page runs as generation 1.
  webkit_web_view_load_uri(view_, url.c_str());
  gtk_widget_show_all(window_);
  gtk_window_present(w);
}

void GtkHost::on_app_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* host = static_cast<GtkHost*>(self);
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<page_assets::PageResponse> response;
  if (std::string_view(uri).starts_with(kPageOrigin)) {
    response = page_assets::serve_page_request(host->app_.assets,
                                               webkit_uri_scheme_request_get_path(request));
  }
  if (!response) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // WebKit may read the stream after this function has returned, so the body moves to the heap and
  // belongs to the GBytes, which deletes it with its last reference.
  auto* body = new page_assets::Bytes(std::move(response->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(),
      [](gpointer data) { delete static_cast<page_assets::Bytes*>(data); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* answer =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  std::string content_type(response->content_type);
  webkit_uri_scheme_response_set_content_type(answer, content_type.c_str());
  // The page's own reads (fetch) see the type only through the headers.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", content_type.c_str());
  std::string policy = page_assets::content_security_policy(
      host->app_.assets, page_assets::origin_of(config::kQrImageService));
  soup_message_headers_replace(headers, "Content-Security-Policy", policy.c_str());
  // The response takes over the headers, which is why they are missing from the releases below.
  webkit_uri_scheme_response_set_http_headers(answer, headers);
  webkit_uri_scheme_response_set_status(answer, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, answer);
  g_object_unref(answer);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean GtkHost::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self) {
  auto* host = static_cast<GtkHost*>(self);
  // FALSE leaves the decision to WebKit. A response decision is not a navigation decision, so it
  // must leave before the cast below.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const gchar* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view uri = raw ? raw : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // No second web view: web addresses open in the user's browser, anything else is dropped.
    if (uri.starts_with("https://") || uri.starts_with("http://")) {
      if (auto opened = host->open_url(std::string(uri)); !opened) {
        log_line("opening " + std::string(uri) + " failed: " + opened.error().message());
      }
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // With its trailing slash the prefix matches only the host localhost, and the bare address
  // without the slash is accepted by the second test. The blank addresses stay allowed for empty
  // and inline frames.
  bool ours = uri.starts_with(kPageOrigin) || uri == "app://localhost";
  bool blank = uri == "about:blank" || uri == "about:srcdoc";
  if (ours || blank) return FALSE;
  // Unlike a new-window request, a navigation elsewhere is dropped without opening the browser,
  // and the current page stays.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void GtkHost::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // Commit is the point where the new document replaces the old one. At the start of a load the
  // old page can still make calls, and by its finish the new page's scripts may already have made
  // some, which would then carry the wrong generation.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkHost*>(self)->document_started();
}

gboolean GtkHost::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self) {
  auto* host = static_cast<GtkHost*>(self);
  // The reply and the value belong to the signal's caller, while the answer comes later from the
  // main loop. Both references keep the reply and its script context alive until then, and TRUE
  // tells WebKit that the message is taken.
  auto* pending = new PendingScriptReply{webkit_script_message_reply_ref(reply),
                                         JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  host->receive_call(value, ScriptReply(pending, ScriptReplyRelease{}));
  return TRUE;
}

void GtkHost::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer self) {
  auto* host = static_cast<GtkHost*>(self);
  host->web_process_alive_ = false;
  log_line(std::string("the page's web process ended: ") + termination_reason(reason));
}

gboolean GtkHost::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* host = static_cast<GtkHost*>(self);
  // TRUE stops GTK from destroying the window, so it is returned only if a living page listens for
  // the event. In any other case FALSE lets GTK destroy it, which leads through on_destroy to exit
  // code 0; a crashed page therefore cannot keep the window open.
  if (host->web_process_alive_ && host->outbox_.listeners().has_listener(kCloseRequestedEvent)) {
    // The page decides: it hides or destroys the window itself.
    host->emit(kCloseRequestedEvent, "null");
    return TRUE;
  }
  return FALSE;
}

void GtkHost::on_destroy(GtkWidget*, gpointer self) {
  auto* host = static_cast<GtkHost*>(self);
  // The view goes down with its window, so both pointers are cleared together; later batches,
  // replies and window operations test them. The queued 0 does not replace an exit code that is
  // already recorded.
  host->window_ = nullptr;
  host->view_ = nullptr;
  host->exit(0);
}

GtkWidget* GtkHost::message_box(const MessageDialog& dialog, GtkButtonsType buttons) {
  GtkMessageType type = GTK_MESSAGE_INFO;
  if (dialog.kind == "warning") type = GTK_MESSAGE_WARNING;
  if (dialog.kind == "error") type = GTK_MESSAGE_ERROR;
  // The text goes in through "%s", because the function expects a format and a percent sign in the
  // message would be read as one. Without a main window the box has no parent.
  GtkWidget* box = gtk_message_dialog_new(window_ ? GTK_WINDOW(window_) : nullptr,
                                          GTK_DIALOG_DESTROY_WITH_PARENT, type, buttons, "%s",
                                          dialog.message.c_str());
  gtk_window_set_title(GTK_WINDOW(box), dialog.title.value_or(app_.config.product_name).c_str());
  gtk_window_set_modal(GTK_WINDOW(box), FALSE);
  return box;
}

void GtkHost::file_chooser(GtkFileChooserAction action, const FileDialog& dialog,
                           std::function<void(std::optional<std::string>)> answer) {
  // A native chooser is not a widget and is not freed with its parent, so the reference made here
  // is kept until the response handler drops it.
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      dialog.title ? dialog.title->c_str() : nullptr, window_ ? GTK_WINDOW(window_) : nullptr,
      action, nullptr, nullptr);
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    if (dialog.default_path) {
      // Only the last part of the default path is used: /tmp/notes.md suggests the name notes.md,
      // and the folder is not preselected.
      gchar* name = g_path_get_basename(dialog.default_path->c_str());
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), name);
      g_free(name);
    }
  }
  using Answer = std::function<void(std::optional<std::string>)>;
  g_signal_connect_data(
      chooser, "response", G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
        auto* answer = static_cast<Answer*>(data);
        std::optional<std::string> path;
        // Any other response, such as cancel, answers with no path.
        if (response == GTK_RESPONSE_ACCEPT) {
          gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native));
          if (chosen) path = chosen;
          g_free(chosen);
        }
        (*answer)(std::move(path));
        *answer = [](std::optional<std::string>) {};
        // Drops the chooser's own reference; when the object goes, its signal connection goes too
        // and deletes the callback.
        g_object_unref(native);
      }),
      new Answer(std::move(answer)),
      [](gpointer data, GClosure*) { delete static_cast<Answer*>(data); }, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

GtkWidget* GtkHost::tray_menu() {
  GtkWidget* menu = gtk_menu_new();
  for (const TrayMenuItem& item : tray_.menu) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
    // The entry owns a copy of the id and frees it with itself, so a click does not depend on the
    // menu list in tray_.
    g_object_set_data_full(G_OBJECT(entry), "tray-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* entry, gpointer self) {
                       auto* host = static_cast<GtkHost*>(self);
                       const char* id =
                           static_cast<const char*>(g_object_get_data(G_OBJECT(entry), "tray-id"));
                       if (host->tray_.on_menu) host->tray_.on_menu(*host, id);
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  // A new menu starts with a floating reference; sinking it makes the caller the owner, and
  // release_tray gives it back.
  return g_object_ref_sink(menu);
}

base::Status GtkHost::set_tray(TraySpec tray) {
  // The old tray goes first, so after an error below there is no icon at all. tray_ must be
  // replaced before tray_menu runs, because the entries are built from it and their callbacks look
  // there for the handler.
  release_tray();
  tray_ = std::move(tray);
  if (tray_.image.pixels.size() != std::size_t{tray_.image.width} * tray_.image.height * 4) {
    return base::fail("invalid tray image size");
  }
  menu_ = tray_menu();
  GdkPixbuf* pixbuf = pixbuf_copy(tray_.image);
  if (!pixbuf) return base::fail("failed to create the tray image");
  if (!session_bus_) session_bus_ = open_session_bus();
  if (status_notifier_host_present(session_bus_)) {
    // An indicator takes its image from a file.
    gchar* dir = g_build_filename(g_get_user_cache_dir(), app_.config.identifier.c_str(), nullptr);
    g_mkdir_with_parents(dir, 0700);
    gchar* path = g_build_filename(dir, "tray-icon.png", nullptr);
    GError* error = nullptr;
    // If the file cannot be written, indicator_ stays null and the status icon below takes over,
    // so a full disk does not cost the user the tray.
    if (gdk_pixbuf_save(pixbuf, path, "png", &error, nullptr)) {
      // A panel knows (groups, remembers the placement of) an indicator by its id: the
      // application's name, where the tray's own id only tells its icons apart.
      indicator_ = app_indicator_new(std::string(config::kDesktopEntryName).c_str(), path,
                                     APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
      app_indicator_set_title(indicator_, tray_.tooltip.c_str());
      app_indicator_set_menu(indicator_, GTK_MENU(menu_));
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    } else {
      log_line(std::string("tray icon not written: ") + error->message);
      g_error_free(error);
    }
    g_free(path);
    g_free(dir);
  }
  if (!indicator_) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    status_icon_ = gtk_status_icon_new_from_pixbuf(pixbuf);
    gtk_status_icon_set_name(status_icon_, std::string(config::kDesktopEntryName).c_str());
    gtk_status_icon_set_tooltip_text(status_icon_, tray_.tooltip.c_str());
    gtk_status_icon_set_title(status_icon_, tray_.tooltip.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_signal_connect(
        status_icon_, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer self) {
          auto* host = static_cast<GtkHost*>(self);
          // "activate" carries no button details, so it is reported as a left click with the
          // button released. The menu has its own signal, "popup-menu".
          if (host->tray_.on_icon) {
            host->tray_.on_icon(
                *host, TrayIconEvent{TrayPointer::kClick, TrayButton::kLeft, TrayButtonState::kUp});
          }
        }),
        this);
    g_signal_connect(status_icon_, "popup-menu",
                     G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer self) {
                       auto* host = static_cast<GtkHost*>(self);
                       gtk_menu_popup_at_pointer(GTK_MENU(host->menu_), nullptr);
                     }),
                     this);
  }
  g_object_unref(pixbuf);
  return {};
}

bool GtkHost::has_tray() const {
  if (indicator_) return true;
  // A status icon object exists even when no panel shows it, so only an embedded one counts. The
  // hide operation relies on this: a false yes would leave a hidden window with no icon to bring
  // it back.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  return status_icon_ && gtk_status_icon_is_embedded(status_icon_);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

void GtkHost::release_tray() {
  if (indicator_) g_object_unref(indicator_);
  if (status_icon_) g_object_unref(status_icon_);
  if (menu_) g_object_unref(menu_);
  // Cleared so that set_tray can tell which kind it has made, and so that a second release does
  // nothing.
  indicator_ = nullptr;
  status_icon_ = nullptr;
  menu_ = nullptr;
}

}  // namespace

base::Result<std::unique_ptr<ShellHost>> make_gtk_host(const config::AppContext& app,
                                                       GtkHostOptions options) {
  // The environment and the program name must be in place before GTK starts, since it reads them
  // while initialising. gtk_init_check reports a missing display by its result, where gtk_init
  // would end the process, so the caller gets an error to show.
  prepare_toolkit_environment();
  // The window's class (X11 WM_CLASS, the Wayland application id) follows the program name.
  g_set_prgname(std::string(config::kDesktopEntryName).c_str());
  g_set_application_name(app.config.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return base::fail(display_error());
  return std::unique_ptr<ShellHost>(std::make_unique<GtkHost>(app, options));
}

}  // namespace quillmox::desktop::shell::gtk
