// The application context is built on a named thread with an 8 MiB stack; a failure ends the
// start with 101 before any host exists.
#include "desktop/app_shell/context_thread.hpp"

#include <pthread.h>

#include <stdexcept>

#include <gtest/gtest.h>

#include "desktop/shell/headless_host.hpp"
#include "desktop/commands/dispatcher.hpp"
#include "platform/runtime.hpp"

namespace quillmox::desktop::app_shell {
namespace {

page_assets::PageAssets embedded() {
  return page_assets::PageAssets(page_assets::embedded_page_table());
}

// The builder measures the thread it runs on and writes into locals captured by reference. They
// are read only after the call has returned the finished context.
TEST(ContextThread, TheBuilderRunsOnANamedThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  // Linux limits a thread name to 16 bytes including its NUL; create-context needs 15.
  char name[16] = {};
  bool on_other_thread = false;
  pthread_t caller = ::pthread_self();
  config::AppContext app =
      build_context_on_own_thread(embedded(), [&](page_assets::PageAssets&& assets) {
        pthread_attr_t attributes;
        ::pthread_getattr_np(::pthread_self(), &attributes);
        ::pthread_attr_getstacksize(&attributes, &stack);
        ::pthread_attr_destroy(&attributes);
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        on_other_thread = !::pthread_equal(caller, ::pthread_self());
        return config::build_app_context(std::move(assets));
      });
  // A lower bound, so a stack reported larger than requested passes too.
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_STREQ(name, "create-context");
  EXPECT_TRUE(on_other_thread);
  EXPECT_EQ(app.version_text(), "0.1.8");
}

// EXPECT_EXIT runs the block in a child process, so the exit does not end the test program. The
// pattern is anchored at both ends: stderr must hold this one line and nothing else, and the fputs
// text would break the match if the call ever returned.
TEST(ContextThreadDeathTest, AThrowingBuilderEndsTheStartWith101) {
  EXPECT_EXIT(
      {
        build_context_on_own_thread(embedded(),
                                    [](page_assets::PageAssets&&) -> config::AppContext {
                                      throw std::runtime_error("invalid window pattern [main");
                                    });
        std::fputs("a window would be made here\n", stderr);
      },
      ::testing::ExitedWithCode(101),
      "^error while running QuillMox GUI: the generated application context failed while it was "
      "created: invalid window pattern \\[main\n$");
}

// Asks for the version the way a page does, by command name through the host's call handler. The
// answer is JSON text, which is why the expected version carries its own quotes.
TEST(AppVersion, AnsweredThroughTheHeadlessHost) {
  config::AppContext app = config::build_app_context(embedded());
  shell::HeadlessHost host;
  auto runtime = std::move(*platform::Runtime::build({.workers = 1}));
  commands::ShellOperations operations{host, app, *runtime};
  host.set_call_handler(commands::with_shell_operations(operations, nullptr));
  EXPECT_EQ(host.invoke("plugin:app|version", base::json::Value::object()).get(),
            shell::CallAnswer::resolved("\"0.1.8\""));
}

}  // namespace
}  // namespace quillmox::desktop::app_shell
