#pragma once
// The dispatcher on a headless host with a runtime of its own, for the command tests.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "desktop/commands/dispatcher.hpp"
#include "desktop/shell/headless_host.hpp"
#include "platform/runtime.hpp"

namespace quillmox::desktop::commands::test_support {

using namespace std::chrono_literals;
using shell::CallAnswer;
using shell::CallBody;

inline base::json::Value json(std::string_view text) {
  auto v = base::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : base::json::Value();
}

// The dispatcher on a headless host with a runtime of its own.
class Desktop {
 public:
  Desktop() : runtime_(std::move(*platform::Runtime::build({.workers = 2}))) {
    host_.set_call_handler(make_invoke_handler(ctx_));
  }

  struct Answered {
    CallAnswer answer;
    std::thread::id thread;
    bool before_return = false;
  };

  // Waits for the answer, noting whether it came before `invoke` returned and on which thread.
  Answered call(std::string_view name, CallBody body) {
    auto promise = std::make_shared<std::promise<Answered>>();
    auto returned = std::make_shared<std::atomic<bool>>(false);
    auto future = promise->get_future();
    host_.invoke(std::string(name), std::move(body), [promise, returned](CallAnswer a) {
      promise->set_value({std::move(a), std::this_thread::get_id(), !returned->load()});
    });
    returned->store(true);
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready) << name;
    return future.get();
  }
  Answered call(std::string_view name, std::string_view json_text) {
    return call(name, json(json_text));
  }
  std::string error_of(std::string_view name, std::string_view json_text) {
    Answered a = call(name, json_text);
    EXPECT_FALSE(a.answer.ok) << name;
    return a.answer.text;
  }
  CommandContext& ctx() { return ctx_; }
  shell::HeadlessHost& host() { return host_; }

 private:
  std::unique_ptr<platform::Runtime> runtime_;
  shell::HeadlessHost host_;
  AppState state_;
  CommandContext ctx_{state_, host_, *runtime_};
};

}  // namespace quillmox::desktop::commands::test_support
