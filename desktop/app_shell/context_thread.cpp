/*
 * Runs the context builder on a separate thread with a large stack, waits for it, and moves the
 * finished context back to the caller. Failures end the process, so a caller that gets control
 * back has a complete context.
 */
#include "desktop/app_shell/context_thread.hpp"

#include <cstdio>
#include <optional>
#include <string>

#include "platform/panic.hpp"
#include "platform/threads.hpp"

namespace quillmox::desktop::app_shell {
namespace {

// The builder's panic was reported on the context thread; this is the main thread's line.
[[noreturn]] void fail_start(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  platform::end_process_after_panic();
}

}  // namespace

config::AppContext build_context_on_own_thread(page_assets::PageAssets assets,
                                               const ContextBuilder& builder) {
  // Filled by the thread and left empty if the builder throws. Capturing it by reference is sound
  // because the call below returns only after the thread has ended.
  std::optional<config::AppContext> context;
  auto outcome =
      platform::run_thread_to_end({kContextThreadStack, kContextThreadName}, [&]() -> base::Status {
        context.emplace(builder(std::move(assets)));
        return {};
      });
  // No thread ran here, so the panic is raised on the main thread.
  if (!outcome) {
    platform::panic_main_thread("unable to create thread with 8MiB stack: " +
                                outcome.error().full_text());
  }
  if (outcome->panicked() || !context) {
    fail_start(
        "error while running QuillMox GUI: the generated application context failed "
        "while it was created: " +
        outcome->panic_message.value_or("no context"));
  }
  return std::move(*context);
}

}  // namespace quillmox::desktop::app_shell
