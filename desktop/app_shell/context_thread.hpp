#pragma once
// Building the application context on a thread of its own with an 8 MiB stack, before any
// window, tray or loop exists.
#include <cstddef>
#include <functional>

#include "desktop/config/app_context.hpp"

namespace quillmox::desktop::app_shell {

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
inline constexpr const char* kContextThreadName = "create-context";

using ContextBuilder = std::function<config::AppContext(page_assets::PageAssets&&)>;

// Runs `builder` on the context thread and waits for it. A thread that cannot be created is a
// panic, "unable to create thread with 8MiB stack: {os error}", that ends the process with 101;
// a builder that throws is a panic reported on the context thread, after which the main thread
// writes one line saying the context failed while it was created and ends the process with 101.
config::AppContext build_context_on_own_thread(
    page_assets::PageAssets assets, const ContextBuilder& builder = config::build_app_context);

}  // namespace quillmox::desktop::app_shell
