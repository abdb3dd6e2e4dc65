#pragma once
// The product's shell operations over a GTK test's host, their slow work on a runtime of their
// own, in front of the test's commands.
#include <memory>
#include <utility>

#include "desktop/commands/dispatcher.hpp"
#include "platform/runtime.hpp"

namespace quillmox::desktop::shell::gtk::testing {

class ProductOperations {
 public:
  ProductOperations(ShellHost& host, const config::AppContext& app)
      : runtime_(std::move(*platform::Runtime::build({.workers = 1}))),
        ops_(host, app, *runtime_) {}

  // The handler for the host: shell operations here, every other call to `commands`.
  CallHandler with(CallHandler commands) {
    return commands::with_shell_operations(ops_, std::move(commands));
  }

 private:
  std::unique_ptr<platform::Runtime> runtime_;
  commands::ShellOperations ops_;
};

}  // namespace quillmox::desktop::shell::gtk::testing
