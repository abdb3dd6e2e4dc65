/*
 * Turns a JSON file into prepared dialog answers on a HeadlessHost. load_dialog_script reads and
 * parses the file, queue_script walks its top-level members, and one helper per answer shape puts
 * the items on the host in list order. The first error stops the walk and travels back up, where
 * the file's path is added to it; answers queued before that point stay on the host.
 */
#include "desktop/shell/loopback/dialog_script.hpp"

#include "base/json/reader.hpp"
#include "platform/files.hpp"

namespace quillmox::desktop::shell::loopback {
namespace {

using base::json::Type;
using base::json::Value;

base::Status queue_confirms(const Value& list, HeadlessHost& host) {
  for (const Value& item : list.items()) {
    if (item.type() != Type::kBoolean)
      return base::fail("\"confirm\" holds a value that is not a boolean");
    host.script_confirm(item.as_bool());
  }
  return {};
}

base::Status queue_paths(std::string_view key, const Value& list, HeadlessHost& host) {
  for (const Value& item : list.items()) {
    if (item.type() != Type::kString && item.type() != Type::kNull) {
      return base::fail("\"" + std::string(key) +
                        "\" holds a value that is neither a text nor null");
    }
    // Null leaves the optional empty and is still queued, so it takes its turn: ["/a", null]
    // queues a path and then an answer without one.
    std::optional<std::string> answer;
    if (item.type() == Type::kString) answer = item.as_string();
    if (key == "open") {
      host.script_folder(std::move(answer));
    } else {
      host.script_save(std::move(answer));
    }
  }
  return {};
}

base::Status queue_script(const Value& root, HeadlessHost& host) {
  if (root.type() != Type::kObject) return base::fail("expected an object of dialog queues");
  for (const auto& member : root.members()) {
    if (member.value.type() != Type::kArray) {
      return base::fail("\"" + member.key + "\" is not a list of answers");
    }
    if (member.key == "confirm") {
      QM_TRY(queue_confirms(member.value, host));
    } else if (member.key == "open" || member.key == "save") {
      QM_TRY(queue_paths(member.key, member.value, host));
    } else {
      return base::fail("unknown dialog \"" + member.key + "\"");
    }
  }
  return {};
}

}  // namespace

base::Status load_dialog_script(const std::string& path, HeadlessHost& host) {
  auto fail = [&](base::Error cause) {
    return base::fail("cannot use the dialog script " + path, std::move(cause));
  };
  auto text = platform::read_whole_file(path);
  if (!text) return fail(std::move(text).error());
  // Reading succeeds with an empty optional when the file is absent, so this case needs an error
  // of its own.
  if (!*text) return fail(base::Error("no such file"));
  auto root = base::json::parse(**text);
  if (!root) return fail(std::move(root).error());
  if (auto queued = queue_script(*root, host); !queued) return fail(std::move(queued).error());
  return {};
}

}  // namespace quillmox::desktop::shell::loopback
