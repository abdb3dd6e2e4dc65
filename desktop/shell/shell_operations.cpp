/*
 * Answers the page calls whose names carry the shell prefix, from window and dialog operations to
 * the updater. The wrapped handler sends such a call through a grant check, then to the table
 * entry with exactly that name. An entry reads its arguments through a small reader that rejects
 * the call itself when a required one is missing or wrong, so the entry just returns. Quick
 * operations answer at once on the main thread; file dialogs and updater work move the reply into
 * a shared holder and answer later, the updater from a detached thread.
 */
#include "desktop/shell/shell_operations.hpp"

#include <functional>
#include <limits>
#include <memory>
#include <optional>

#include "base/json/writer.hpp"
#include "desktop/autostart/autostart.hpp"
#include "desktop/updater/updater.hpp"
#include "platform/threads.hpp"
#include "platform/self_command.hpp"

namespace quillmox::desktop::shell {
namespace {

using base::json::Type;
using base::json::Value;

// Answers as JSON text. A text's bytes go out as they are: what is not UTF-8 is refused where
// the answer is delivered ("invalid reply"), not turned into something else here.
std::string json_string(std::string_view text) {
  base::json::Writer w;
  w.string(text);
  return std::move(w).text();
}

std::string json_optional_path(const std::optional<std::string>& path) {
  base::json::Writer w;
  w.string_or_null(path);
  return std::move(w).text();
}

// Reads the call's arguments as an operation's keyword object.
class Arguments {
 public:
  // Keeps a reference to the call and a pointer into its body, so it must not outlive the call. A
  // raw bytes body leaves the pointer null, and a required key then counts as missing.
  explicit Arguments(PageCall& call) : call_(call) {
    if (const auto* value = std::get_if<Value>(&call.body)) body_ = value;
  }

  // The member, or a rejection naming the key.
  const Value* required(std::string_view key) {
    const Value* found = body_ ? body_->find(key) : nullptr;
    if (!found) fail(key, "missing required key " + std::string(key));
    return found;
  }
  const Value* optional(std::string_view key) { return body_ ? body_->find(key) : nullptr; }

  std::optional<std::string> string(std::string_view key) {
    const Value* v = required(key);
    if (!v) return std::nullopt;
    if (v->type() != Type::kString) return fail(key, "expected a string"), std::nullopt;
    return v->as_string();
  }
  std::optional<std::int64_t> integer(std::string_view key, std::int64_t min, std::int64_t max) {
    const Value* v = required(key);
    if (!v) return std::nullopt;
    const auto& n = v->as_number();
    // Numbers above the signed 64-bit maximum are refused here because the cast below would wrap:
    // 18446744073709551615 would become -1 and could pass a range that allows negatives, such as
    // the one for exit codes.
    if (v->type() != Type::kNumber || !n.is_integer() ||
        (n.kind == base::json::Number::Kind::kU64 &&
         n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
      return fail(key, "expected an integer"), std::nullopt;
    }
    std::int64_t value =
        n.kind == base::json::Number::Kind::kU64 ? static_cast<std::int64_t>(n.u) : n.i;
    if (value < min || value > max) return fail(key, "integer out of range"), std::nullopt;
    return value;
  }
  // A channel reference: {"__channel__":H} or the bare number H.
  std::optional<std::uint64_t> channel(std::string_view key) {
    const Value* v = required(key);
    if (!v) return std::nullopt;
    if (const Value* inner = v->find("__channel__")) v = inner;
    // Only the unsigned kind is taken, so -1, 1.5 or a text is rejected.
    if (v->type() != Type::kNumber || v->as_number().kind != base::json::Number::Kind::kU64) {
      return fail(key, "expected a channel"), std::nullopt;
    }
    return v->as_number().u;
  }
  std::optional<std::string> optional_string(const Value* object, std::string_view key) {
    const Value* v = object ? object->find(key) : nullptr;
    if (v && v->type() == Type::kString) return v->as_string();
    return std::nullopt;
  }
  // Only a JSON true counts; an absent key, the text "true" and the number 1 give false without
  // rejecting the call.
  bool optional_bool(const Value* object, std::string_view key) {
    const Value* v = object ? object->find(key) : nullptr;
    return v && v->type() == Type::kBoolean && v->as_bool();
  }

 private:
  void fail(std::string_view key, std::string detail) {
    if (!call_.reply.pending()) return;
    call_.reply.reject("invalid args `" + std::string(key) + "` for command `" + call_.name +
                       "`: " + detail);
  }
  PageCall& call_;
  const Value* body_ = nullptr;
};

// Dialog callbacks and thread work are held in std::function, which needs copyable captures, while
// Reply is move-only; sharing one Reply bridges the two. The call's own reply is empty afterwards.
// If the last holder goes without answering, Reply's destructor rejects the call.
std::shared_ptr<Reply> shared_reply(PageCall& call) {
  return std::make_shared<Reply>(std::move(call.reply));
}

void answer_status(Reply& reply, const base::Status& status) {
  if (status) {
    reply.resolve("null");
  } else {
    reply.reject(status.error().message());
  }
}

void window_operation(ShellHost& host, PageCall& call, WindowOp op) {
  Arguments args(call);
  auto label = args.string("label");
  if (!label) return;
  answer_status(call.reply, host.window(*label, op));
}

// Resolves with the listener id as a bare JSON number, which unlisten expects back as eventId. The
// event is checked first, so a call lacking both arguments is rejected for the event.
void listen(ShellHost& host, PageCall& call) {
  Arguments args(call);
  auto event = args.string("event");
  if (!event) return;
  auto channel = args.channel("handler");
  if (!channel) return;
  call.reply.resolve(std::to_string(host.listen(*event, *channel)));
}

void unlisten(ShellHost& host, PageCall& call) {
  Arguments args(call);
  auto event = args.string("event");
  if (!event) return;
  auto id = args.integer("eventId", 0, std::numeric_limits<std::int64_t>::max());
  if (!id) return;
  // The host's unlisten reports nothing, so the page gets null whether or not the id was
  // registered.
  host.unlisten(*event, static_cast<std::uint64_t>(*id));
  call.reply.resolve("null");
}

void process_exit(ShellHost& host, PageCall& call) {
  Arguments args(call);
  auto code = args.integer("code", std::numeric_limits<std::int32_t>::min(),
                           std::numeric_limits<std::int32_t>::max());
  if (!code) return;
  // Answered before exit, so that the reply is handed over before the loop is told to end.
  call.reply.resolve("null");
  host.exit(static_cast<int>(*code));
}

FileDialog file_dialog(Arguments& args, const Value* options) {
  return FileDialog{args.optional_string(options, "title"),
                    args.optional_string(options, "defaultPath")};
}

void open_dialog(ShellHost& host, PageCall& call) {
  Arguments args(call);
  const Value* options = args.optional("options");
  // Absent options, or a directory that is not true, end here before the reply is moved, so
  // call.reply can still reject.
  if (!args.optional_bool(options, "directory")) {
    // The page only ever chooses folders; a file picker is not offered.
    call.reply.reject("unsupported shell operation: " + call.name);
    return;
  }
  auto reply = shared_reply(call);
  // The callback holds only the reply and not the call, which may be gone when the user answers. A
  // cancelled dialog gives no path and resolves with null.
  host.open_folder_dialog(file_dialog(args, options), [reply](std::optional<std::string> path) {
    reply->resolve(json_optional_path(path));
  });
}

void save_dialog(ShellHost& host, PageCall& call) {
  Arguments args(call);
  const Value* options = args.optional("options");
  auto reply = shared_reply(call);
  host.save_dialog(file_dialog(args, options), [reply](std::optional<std::string> path) {
    reply->resolve(json_optional_path(path));
  });
}

void message_dialog(ShellHost& host, PageCall& call) {
  Arguments args(call);
  auto message = args.string("message");
  if (!message) return;
  // Title and kind are read from the top level of the body, unlike the file dialogs, which look
  // inside options.
  const Value* body = std::get_if<Value>(&call.body);
  host.message_dialog(MessageDialog{*message, args.optional_string(body, "title"),
                                    args.optional_string(body, "kind")});
  call.reply.resolve("null");  // an alert is never awaited
}

// An error's whole chain: the operating system's text is part of what the page is told.
void answer_status_chain(Reply& reply, const base::Status& status) {
  if (status) {
    reply.resolve("null");
  } else {
    reply.reject(status.error().full_text(": "));
  }
}

void autostart_is_enabled(const config::AppContext& app, PageCall& call) {
  auto entry = login_entry(app);
  // A failure to build the entry is carried over as a failed is_enabled result, so both kinds of
  // error leave through the one rejection below.
  auto enabled = entry ? entry->is_enabled() : base::Result<bool>(tl::unexpected(entry.error()));
  if (!enabled) return call.reply.reject(enabled.error().full_text(": "));
  call.reply.resolve(*enabled ? "true" : "false");
}

void autostart_change(const config::AppContext& app, PageCall& call, bool enable) {
  auto entry = login_entry(app);
  if (!entry) return answer_status_chain(call.reply, tl::unexpected(entry.error()));
  // login_entry leaves the executable empty when this program's path is not recorded. Only
  // enabling is refused then; disabling goes on without a path.
  if (enable && entry->executable().empty()) {
    return call.reply.reject("cannot enable start at login: this program's path is not known");
  }
  answer_status_chain(call.reply, enable ? entry->enable() : entry->disable());
}

// Network and disk work of an operation, on a thread of its own so the main thread goes on.
void off_main_thread(Reply& reply, std::function<void()> work) {
  auto started = platform::spawn_thread(std::move(work));
  if (!started) {
    reply.reject("cannot start a thread: " + started.error().full_text(": "));
    return;
  }
  started->detach();
}

// Entries of endpoints that are not texts are skipped. The result is an error unless at least one
// endpoint and a non-empty key were found.
base::Result<updater::UpdaterSettings> updater_settings(const config::AppContext& app) {
  updater::UpdaterSettings settings;
  settings.current_version = app.version_text();
  for (const auto& [plugin, value] : app.config.plugins) {
    if (plugin != "updater") continue;
    if (const Value* endpoints = value.find("endpoints");
        endpoints && endpoints->type() == Type::kArray) {
      for (const Value& endpoint : endpoints->items()) {
        if (endpoint.type() == Type::kString) settings.endpoints.push_back(endpoint.as_string());
      }
    }
    if (const Value* key = value.find("pubkey"); key && key->type() == Type::kString) {
      settings.pubkey = key->as_string();
    }
  }
  if (settings.endpoints.empty() || settings.pubkey.empty()) {
    return base::fail("the updater has no endpoints or no public key");
  }
  return settings;
}

// The updates found by checks, by the resource id the page was given.
updater::UpdateTable& found_updates() {
  static updater::UpdateTable table;
  return table;
}

// The settings are read on the main thread and moved into the work, so the thread does not use the
// app context. An error rejects, no update resolves with null, and a found one is put in the table
// so that a later install can name it by id.
void updater_check(const config::AppContext& app, PageCall& call) {
  auto settings = updater_settings(app);
  if (!settings) return call.reply.reject(settings.error().full_text(": "));
  auto reply = shared_reply(call);
  off_main_thread(*reply, [reply, settings = *std::move(settings)] {
    auto found = updater::check_for_update(settings);
    if (!found) return reply->reject(found.error().full_text(": "));
    if (!*found) return reply->resolve("null");
    const std::uint64_t rid = found_updates().add(**found);
    reply->resolve(updater::update_object_json(rid, settings.current_version, **found));
  });
}

// The page names an update only by its id; the manifest comes from the table and the public key
// from the configuration. These checks run while call.reply is still in place, so each can reject
// directly, and only then is the reply moved out.
void updater_download_and_install(ShellHost& host, const config::AppContext& app, PageCall& call) {
  Arguments args(call);
  auto channel = args.channel("onEvent");
  if (!channel) return;
  auto rid = args.integer("rid", 0, std::numeric_limits<std::int64_t>::max());
  if (!rid) return;
  std::optional<updater::Manifest> manifest =
      found_updates().find(static_cast<std::uint64_t>(*rid));
  if (!manifest) return call.reply.reject("unknown update resource " + std::to_string(*rid));
  auto settings = updater_settings(app);
  if (!settings) return call.reply.reject(settings.error().full_text(": "));
  std::optional<platform::SelfCommand> self = platform::recorded_self_command();
  if (!self)
    return call.reply.reject("cannot install the update: this program's path is not known");
  auto reply = shared_reply(call);
  // The captures are evaluated here on the main thread, which page_channel requires; the worker
  // only uses the resulting sink, which may be called from any thread.
  off_main_thread(*reply, [reply, manifest = *std::move(manifest), pubkey = settings->pubkey,
                           current = settings->current_version, target = self->executable,
                           progress = host.page_channel(*channel)] {
    answer_status_chain(*reply,
                        updater::download_and_install(manifest, pubkey, current, target, progress));
  });
}

struct BuiltOperation {
  std::string_view operation;
  void (*run)(ShellHost& host, const config::AppContext& app, PageCall& call);
};

// Entries are plain function pointers, so their lambdas cannot capture. An operation added here
// also needs a matching grant in app.grants before the page can use it.
constexpr BuiltOperation kBuiltOperations[] = {
    {"plugin:autostart|disable", [](ShellHost&, const config::AppContext& app,
                                    PageCall& call) { autostart_change(app, call, false); }},
    {"plugin:autostart|enable", [](ShellHost&, const config::AppContext& app,
                                   PageCall& call) { autostart_change(app, call, true); }},
    {"plugin:autostart|is_enabled", [](ShellHost&, const config::AppContext& app,
                                       PageCall& call) { autostart_is_enabled(app, call); }},
    {"plugin:app|version",
     [](ShellHost&, const config::AppContext& app, PageCall& call) {
       call.reply.resolve(json_string(app.version_text()));
     }},
    {"plugin:dialog|message", [](ShellHost& host, const config::AppContext&,
                                 PageCall& call) { message_dialog(host, call); }},
    {"plugin:dialog|open",
     [](ShellHost& host, const config::AppContext&, PageCall& call) { open_dialog(host, call); }},
    {"plugin:dialog|save",
     [](ShellHost& host, const config::AppContext&, PageCall& call) { save_dialog(host, call); }},
    {"plugin:event|listen",
     [](ShellHost& host, const config::AppContext&, PageCall& call) { listen(host, call); }},
    {"plugin:event|unlisten",
     [](ShellHost& host, const config::AppContext&, PageCall& call) { unlisten(host, call); }},
    {"plugin:process|exit",
     [](ShellHost& host, const config::AppContext&, PageCall& call) { process_exit(host, call); }},
    {"plugin:process|restart",
     [](ShellHost& host, const config::AppContext&, PageCall& call) {
       answer_status_chain(call.reply, host.restart());
     }},
    {"plugin:updater|check",
     [](ShellHost&, const config::AppContext& app, PageCall& call) { updater_check(app, call); }},
    {"plugin:updater|download_and_install",
     [](ShellHost& host, const config::AppContext& app, PageCall& call) {
       updater_download_and_install(host, app, call);
     }},
    {"plugin:window|destroy",
     [](ShellHost& host, const config::AppContext&, PageCall& call) {
       window_operation(host, call, WindowOp::kDestroy);
     }},
    {"plugin:window|hide", [](ShellHost& host, const config::AppContext&,
                              PageCall& call) { window_operation(host, call, WindowOp::kHide); }},
};

}  // namespace

// The entry file is named after the identifier: org.example.app gives org.example.app.desktop in
// the autostart folder. An unknown program path is not an error here but an empty executable, so
// the entry can still be queried or disabled.
base::Result<autostart::Autostart> login_entry(const config::AppContext& app) {
  QM_TRY_ASSIGN(std::string folder, autostart::autostart_directory());
  std::optional<platform::SelfCommand> command = platform::recorded_self_command();
  return autostart::Autostart(folder + "/" + app.config.identifier + ".desktop",
                              app.config.product_name, command ? command->executable : "");
}

bool is_shell_operation(std::string_view name) { return name.starts_with(kShellOperationPrefix); }

// Succeeds as soon as one grant fits both the page's context and its window; two grants that each
// fit one half do not add up. An operation without a grant is refused.
base::Status admit_shell_operation(const config::GrantAuthority& grants, std::string_view operation,
                                   const PageOrigin& origin) {
  if (const config::ResolvedOperation* granted = grants.find(operation)) {
    for (const config::CompiledGrant& grant : granted->grants) {
      // Compares two booleans: a kLocal grant fits only a local page, and a grant of another
      // context fits only a page that is not local.
      bool context_matches =
          (grant.context == config::ExecutionContext::kLocal) == origin.local_page;
      if (context_matches && grant.window.matches(origin.window_label)) return {};
    }
  }
  return base::fail("shell operation not allowed: " + std::string(operation));
}

// Admission comes before the lookup, so a name without a grant is told "not allowed" even when no
// such operation is built; "unsupported" is reached only by a granted name that has no table
// entry.
void handle_shell_operation(ShellHost& host, const config::AppContext& app,
                            const PageOrigin& origin, PageCall& call) {
  if (auto admitted = admit_shell_operation(app.grants, call.name, origin); !admitted) {
    call.reply.reject(admitted.error().message());
    return;
  }
  for (const BuiltOperation& built : kBuiltOperations) {
    if (built.operation == call.name) {
      built.run(host, app, call);
      return;
    }
  }
  call.reply.reject("unsupported shell operation: " + call.name);
}

// The handler keeps references to host and app, so both must outlive it. A prefixed name gives
// true even when refused, because its reply has already been dealt with. Other names go to
// commands; if that is empty the result is false and the host rejects the call as not found.
CallHandler with_shell_operations(ShellHost& host, const config::AppContext& app,
                                  CallHandler commands) {
  return [&host, &app, commands = std::move(commands)](PageCall& call) {
    if (!is_shell_operation(call.name)) return commands && commands(call);
    handle_shell_operation(host, app, PageOrigin{}, call);
    return true;
  };
}

}  // namespace quillmox::desktop::shell
