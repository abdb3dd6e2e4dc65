// The loopback host on a fixture page with a scripted dispatcher, for the Node and browser tests
// of the host without the whole desktop. Its settings come from the same variables as the
// product's (QUILLMOX_LOOPBACK_PORT, _DIALOGS, _RECORD); the launch URL is its first line.
//
// Commands: echo {value} answers the value; late {value} answers it 50 ms later from a worker
// thread; emit {event, payload} raises one event; burst {producers, count} raises
// probe://burst {"producer":P,"seq":I} from P threads at once, I = 0..count-1 in each, and
// answers when all are raised; flood {bytes, chunk} raises session://output {"id":"bench",
// "data":[…]} events of `chunk` bytes until `bytes` are sent; size answers the length of a
// bytes body.
//
// The shell operations are the product's, their slow work on a runtime of the probe's own. For the
// updater's host test the update endpoints (QUILLMOX_PROBE_UPDATER_ENDPOINTS, comma-separated) and
// key (QUILLMOX_PROBE_UPDATER_PUBKEY) replace the built-in ones; the probe records its own start
// command, so an install replaces the probe's file and a restart starts it again.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/env.hpp"
#include "base/json/writer.hpp"
#include "desktop/commands/dispatcher.hpp"
#include "desktop/commands/shell_operations.hpp"
#include "desktop/config/app_context.hpp"
#include "desktop/page_assets/page_table.hpp"
#include "desktop/shell/loopback/loopback_host.hpp"
#include "platform/runtime.hpp"
#include "platform/self_command.hpp"
#include "platform/threads.hpp"

namespace quillmox::desktop::page_assets {
const PageTable& loopback_probe_page_table();
}

namespace {

using namespace quillmox;
using namespace quillmox::desktop;
using base::json::Value;

const Value* member(const shell::CallBody& body, std::string_view key) {
  const Value* object = std::get_if<Value>(&body);
  return object ? object->find(key) : nullptr;
}

std::uint64_t count_of(const shell::CallBody& body, std::string_view key) {
  const Value* v = member(body, key);
  if (!v || v->type() != base::json::Type::kNumber ||
      v->as_number().kind != base::json::Number::Kind::kU64) {
    return 0;
  }
  return v->as_number().u;
}

std::string value_text(const shell::CallBody& body, std::string_view key) {
  const Value* v = member(body, key);
  if (!v) return "null";
  auto text = base::json::to_string(*v);
  return text ? *text : "null";
}

// Runs `body` on a thread of its own that nobody waits for.
void detach(std::function<void()> body) {
  platform::expect_thread_spawned(platform::spawn_thread(std::move(body))).detach();
}

void burst(shell::ShellHost& host, std::shared_ptr<shell::Reply> reply, std::uint64_t producers,
           std::uint64_t count) {
  detach([&host, reply, producers, count] {
    std::vector<std::thread> threads;
    for (std::uint64_t p = 0; p < producers; ++p) {
      threads.push_back(platform::expect_thread_spawned(platform::spawn_thread([&host, p, count] {
        for (std::uint64_t i = 0; i < count; ++i) {
          host.emit("probe://burst",
                    "{\"producer\":" + std::to_string(p) + ",\"seq\":" + std::to_string(i) + "}");
        }
      })));
    }
    for (std::thread& t : threads) t.join();
    reply->resolve(std::to_string(producers * count));
  });
}

void flood(shell::ShellHost& host, std::shared_ptr<shell::Reply> reply, std::uint64_t bytes,
           std::uint64_t chunk) {
  detach([&host, reply, bytes, chunk] {
    std::string data = "[";
    for (std::uint64_t i = 0; i < chunk; ++i) {
      if (i) data += ',';
      data += std::to_string((i * 7 + 32) % 95 + 32);
    }
    data += "]";
    const std::string payload = "{\"id\":\"bench\",\"data\":" + data + "}";
    std::uint64_t events = 0;
    for (std::uint64_t sent = 0; chunk > 0 && sent < bytes; sent += chunk) {
      host.emit("session://output", payload);
      ++events;
    }
    reply->resolve(std::to_string(events));
  });
}

bool probe_command(shell::ShellHost& host, shell::PageCall& call) {
  const std::string& name = call.name;
  if (name == "echo") {
    call.reply.resolve(value_text(call.body, "value"));
  } else if (name == "late") {
    auto reply = std::make_shared<shell::Reply>(std::move(call.reply));
    detach([reply, value = value_text(call.body, "value")] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      reply->resolve(value);
    });
  } else if (name == "emit") {
    const Value* event = member(call.body, "event");
    if (!event || event->type() != base::json::Type::kString) {
      call.reply.reject("emit needs an event name");
    } else {
      host.emit(event->as_string(), value_text(call.body, "payload"));
      call.reply.resolve("null");
    }
  } else if (name == "burst") {
    burst(host, std::make_shared<shell::Reply>(std::move(call.reply)),
          count_of(call.body, "producers"), count_of(call.body, "count"));
  } else if (name == "flood") {
    flood(host, std::make_shared<shell::Reply>(std::move(call.reply)), count_of(call.body, "bytes"),
          count_of(call.body, "chunk"));
  } else if (name == "size") {
    const auto* bytes = std::get_if<shell::RawBytes>(&call.body);
    call.reply.resolve(std::to_string(bytes ? bytes->size() : 0));
  } else {
    return false;
  }
  return true;
}

// The context with the test's update endpoints and key, when the variables give them.
config::AppContext probe_context() {
  config::AppContext app =
      config::build_app_context(page_assets::PageAssets(page_assets::loopback_probe_page_table()));
  auto endpoints = base::process_env("QUILLMOX_PROBE_UPDATER_ENDPOINTS");
  auto pubkey = base::process_env("QUILLMOX_PROBE_UPDATER_PUBKEY");
  if (!endpoints || !pubkey) return app;
  std::vector<Value> list;
  for (std::size_t at = 0; at <= endpoints->size();) {
    const std::size_t end = std::min(endpoints->find(',', at), endpoints->size());
    list.push_back(Value::string(endpoints->substr(at, end - at)));
    at = end + 1;
  }
  Value updater = Value::object();
  for (auto& [key, value] : {std::pair{"endpoints", Value::array(std::move(list))},
                             std::pair{"pubkey", Value::string(*pubkey)}}) {
    base::json::Member member;
    member.key = key;
    member.value = value;
    updater.members().push_back(std::move(member));
  }
  app.config.plugins = {{"updater", std::move(updater)}};
  return app;
}

int report_failure(const base::Error& error) {
  std::fprintf(stderr, "loopback_host_probe: %s\n", error.full_text(": ").c_str());
  return 101;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Without it only a restart fails, with its own text.
  (void)platform::record_self_command(
      std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
  static const config::AppContext app = probe_context();
  auto options = shell::loopback::loopback_options_from(base::process_env);
  auto host = options ? shell::loopback::make_loopback_host(app.assets, *std::move(options))
                      : base::Result<std::unique_ptr<shell::ShellHost>>(
                            tl::unexpected(std::move(options).error()));
  if (!host) return report_failure(host.error());
  auto runtime = platform::Runtime::build({.workers = 1});
  if (!runtime) return report_failure(runtime.error());
  shell::ShellHost& shell_host = **host;
  commands::ShellOperations operations{shell_host, app, **runtime};
  shell_host.set_call_handler(commands::with_shell_operations(
      operations,
      [&shell_host](shell::PageCall& call) { return probe_command(shell_host, call); }));
  auto code = shell_host.run({});
  if (!code) return report_failure(code.error());
  std::fflush(stdout);
  return *code;
}
