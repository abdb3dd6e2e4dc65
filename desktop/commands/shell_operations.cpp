/*
 * Carries out the page's calls on the window shell: windows, events, dialogs, exit and restart,
 * start at login, and updates. Quick bodies return their answer, dialogs and exit answer through a
 * `shell::Reply` handed to them, and update work runs on the blocking pool. An update check stores
 * what it found in `found_updates` under an id, and an install must name that id, so the check has
 * to come first. Admission is a separate step that compares the caller's origin with the grants.
 */
#include "desktop/commands/shell_operations.hpp"

#include <memory>
#include <utility>

#include "base/json/writer.hpp"
#include "desktop/commands/command_runner.hpp"
#include "platform/runtime_tasks.hpp"
#include "platform/self_command.hpp"

namespace quillmox::desktop::commands {
namespace {

using base::json::Type;
using base::json::Value;

// A chosen path as JSON text, or null when the dialog was cancelled. Its bytes go out as they
// are: what is not UTF-8 is refused where the answer is delivered ("invalid reply").
std::string json_optional_path(const std::optional<std::string>& path) {
  base::json::Writer w;
  w.string_or_null(path);
  return std::move(w).text();
}

// An error's whole chain as the answer: the operating system's text is part of what the page is
// told.
tl::unexpected<base::Error> whole_chain(const base::Error& error) {
  return base::fail(error.full_text(": "));
}

CommandResult null_or_whole_chain(const base::Status& status) {
  if (!status) return whole_chain(status.error());
  return json_null();
}

CommandResult window_operation(ShellOperations& ops, const std::string& label, shell::WindowOp op) {
  QM_TRY(ops.host.window(label, op));
  return json_null();
}

// Only title and starting path are passed on; `directory` is left to open_dialog, which decides by
// it whether to open anything.
shell::FileDialog file_dialog(const std::optional<DialogOptions>& options) {
  if (!options) return {};
  return shell::FileDialog{options->title, options->default_path};
}

// Answers the call with the path the dialog gives, whenever it does.
std::function<void(std::optional<std::string>)> answer_with_path(shell::Reply reply) {
  // std::function needs a callable that can be copied, so the reply is held through a shared
  // pointer; copies of the callback then all refer to the one pending call.
  return [reply = std::make_shared<shell::Reply>(std::move(reply))](
             std::optional<std::string> path) { reply->resolve(json_optional_path(path)); };
}

CommandResult autostart_change(ShellOperations& ops, bool enable) {
  auto entry = login_entry(ops.app);
  if (!entry) return whole_chain(entry.error());
  // Only enabling needs the program's path. Disabling goes on without it, so an existing entry can
  // still be taken away.
  if (enable && entry->executable().empty()) {
    return base::fail("cannot enable start at login: this program's path is not known");
  }
  return null_or_whole_chain(enable ? entry->enable() : entry->disable());
}

// Collects the settings from the "updater" plugin's configuration. Values of the wrong type are
// passed over, not reported: endpoints of ["a", 5] leave just "a".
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
  // Both the check and the install stop here, before any work reaches the pool, if no usable
  // endpoint or key was found.
  if (settings.endpoints.empty() || settings.pubkey.empty()) {
    return base::fail("the updater has no endpoints or no public key");
  }
  return settings;
}

// What an install needs once the call has been checked on the main thread.
struct Install {
  updater::Manifest manifest;
  updater::UpdaterSettings settings;
  // Path of the running program's recorded executable, which the install is aimed at.
  std::string target;
  shell::ChannelSink progress;
};

// The job is taken by value because the coroutine outlives the call that started it. The runtime
// is only referred to and must outlive the task.
AsyncCommandResult install(platform::Runtime& runtime, Install install) {
  // A named function object: GCC 12 destroys a lambda temporary of a co_await expression twice.
  auto work = [install = std::move(install)] {
    return updater::download_and_install(install.manifest, install.settings.pubkey,
                                         install.settings.current_version, install.target,
                                         install.progress);
  };
  base::Status installed = co_await runtime.spawn_blocking(std::move(work));
  co_return null_or_whole_chain(installed);
}

}  // namespace

bool is_shell_operation(std::string_view name) { return name.starts_with(kShellOperationPrefix); }

// One single grant must match both the kind of page and the window label; a context from one grant
// and a window from another do not add up. An operation with no grants and one whose grants do not
// fit get the same error.
base::Status admit_shell_operation(const config::GrantAuthority& grants, std::string_view operation,
                                   const PageOrigin& origin) {
  if (const config::ResolvedOperation* granted = grants.find(operation)) {
    for (const config::CompiledGrant& grant : granted->grants) {
      // Equal truth values match: a kLocal grant with the program's own page, or another grant
      // with a foreign page. A kLocal grant for "main" therefore does not cover a foreign page
      // shown in "main".
      bool context_matches =
          (grant.context == config::ExecutionContext::kLocal) == origin.local_page;
      if (context_matches && grant.window.matches(origin.window_label)) return {};
    }
  }
  return base::fail("shell operation not allowed: " + std::string(operation));
}

std::string unsupported_operation_text(std::string_view operation) {
  return "unsupported shell operation: " + std::string(operation);
}

// An unknown program path gives an entry with an empty executable, not a failure, so that asking
// and disabling still work; autostart_change refuses to enable such an entry. An identifier of
// "demo" gives the file "demo.desktop".
base::Result<autostart::Autostart> login_entry(const config::AppContext& app) {
  QM_TRY_ASSIGN(std::string folder, autostart::autostart_directory());
  std::optional<platform::SelfCommand> command = platform::recorded_self_command();
  return autostart::Autostart(folder + "/" + app.config.identifier + ".desktop",
                              app.config.product_name, command ? command->executable : "");
}

const base::json::Table<DialogOptions>& json_table(std::type_identity<DialogOptions>) {
  // Static because the returned reference, and the table's use of these fields, must outlast the
  // call.
  static constexpr base::json::Field<DialogOptions> kFields[] = {
      base::json::field<&DialogOptions::title>("title"),
      base::json::field<&DialogOptions::default_path>("defaultPath"),
      base::json::field<&DialogOptions::directory>("directory"),
  };
  static constexpr base::json::Table<DialogOptions> kTable{"struct DialogOptions", kFields};
  return kTable;
}

CommandResult app_version(ShellOperations& ops) { return json_string(ops.app.version_text()); }

CommandResult listen_event(ShellOperations& ops, std::string event, ChannelRef handler) {
  // The host's id goes out as a bare JSON number; the page hands it back as `eventId` to end the
  // listening.
  return std::to_string(ops.host.listen(event, handler.id));
}

CommandResult unlisten_event(ShellOperations& ops, std::string event, std::uint64_t event_id) {
  ops.host.unlisten(event, event_id);
  return json_null();
}

CommandResult hide_window(ShellOperations& ops, std::string label) {
  return window_operation(ops, label, shell::WindowOp::kHide);
}

CommandResult destroy_window(ShellOperations& ops, std::string label) {
  return window_operation(ops, label, shell::WindowOp::kDestroy);
}

void process_exit(ShellOperations& ops, shell::Reply reply, std::int32_t code) {
  reply.resolve("null");
  ops.host.exit(code);
}

CommandResult process_restart(ShellOperations& ops) {
  return null_or_whole_chain(ops.host.restart());
}

void open_dialog(ShellOperations& ops, shell::Reply reply, std::optional<DialogOptions> options) {
  // Missing options, a missing `directory` and a false one are all refused alike.
  if (!options || !options->directory.value_or(false)) {
    // The page only ever chooses folders; a file picker is not offered.
    return reply.reject(unsupported_operation_text(reply.command()));
  }
  ops.host.open_folder_dialog(file_dialog(options), answer_with_path(std::move(reply)));
}

void save_dialog(ShellOperations& ops, shell::Reply reply, std::optional<DialogOptions> options) {
  ops.host.save_dialog(file_dialog(options), answer_with_path(std::move(reply)));
}

CommandResult message_dialog(ShellOperations& ops, std::string message,
                             std::optional<std::string> title, std::optional<std::string> kind) {
  ops.host.message_dialog(
      shell::MessageDialog{std::move(message), std::move(title), std::move(kind)});
  return json_null();
}

CommandResult autostart_is_enabled(ShellOperations& ops) {
  auto entry = login_entry(ops.app);
  if (!entry) return whole_chain(entry.error());
  auto enabled = entry->is_enabled();
  if (!enabled) return whole_chain(enabled.error());
  return std::string(*enabled ? "true" : "false");
}

CommandResult autostart_enable(ShellOperations& ops) { return autostart_change(ops, true); }

CommandResult autostart_disable(ShellOperations& ops) { return autostart_change(ops, false); }

// Ends in one of three ways: the error's full text, `null` when there is no newer version to
// offer, or an object describing the update.
AsyncCommandResult updater_check(ShellOperations& ops) {
  auto settings = updater_settings(ops.app);
  if (!settings) co_return whole_chain(settings.error());
  // The job gets its own copy of the settings, since `current_version` is read again after the
  // wait.
  auto work = [settings = *settings] { return updater::check_for_update(settings); };
  auto found = co_await ops.runtime.spawn_blocking(std::move(work));
  if (!found) co_return whole_chain(found.error());
  if (!*found) co_return json_null();
  // The manifest stays on this side and the page gets its id, so a later install works from what
  // the check found and not from data the page sends.
  const std::uint64_t rid = ops.found_updates.add(**found);
  co_return updater::update_object_json(rid, settings->current_version, **found);
}

// Everything that can be refused is checked first, in the order id, settings, program path, and
// each refusal answers the call at once. Only then is the channel taken and the slow part started.
void updater_download_and_install(ShellOperations& ops, shell::Reply reply, ChannelRef on_event,
                                  std::uint64_t rid) {
  std::optional<updater::Manifest> manifest = ops.found_updates.find(rid);
  if (!manifest) return reply.reject("unknown update resource " + std::to_string(rid));
  auto settings = updater_settings(ops.app);
  if (!settings) return reply.reject(settings.error().full_text(": "));
  std::optional<platform::SelfCommand> self = platform::recorded_self_command();
  if (!self) return reply.reject("cannot install the update: this program's path is not known");
  // The channel is the document's that made this call, so it is taken here, on the main thread.
  Install job{*std::move(manifest), *std::move(settings), self->executable,
              ops.host.page_channel(on_event.id)};
  // Read before the reply is moved: inside the call below, the order in which arguments are
  // evaluated is not fixed.
  std::string name = reply.command();
  answer_from_task(ops.runtime, std::move(name), std::move(reply),
                   install(ops.runtime, std::move(job)));
}

}  // namespace quillmox::desktop::commands
