/*
 * Turns exceptions and fatal messages into a PanicInfo and passes it to one process-wide hook.
 * report_panic does the describing: it takes the text with panic_text, the origin through as_panic
 * when the exception is a base::Panic, and the standard-error line from the handler's callback,
 * then calls run_panic_hook. The hook lives in a cell shared by the threads, which wrap_panic_hook
 * changes and current_hook reads. on_terminate and panic_main_thread report first and then end the
 * process with 101.
 */
#include "platform/panic.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <typeinfo>

#include "base/panic.hpp"
#include "base/poison_cell.hpp"

namespace quillmox::platform {
namespace {

using HookCell = base::PoisonCell<std::shared_ptr<const PanicHook>>;

HookCell& hook_cell() {
  static HookCell cell(std::make_shared<const PanicHook>(default_panic_hook));
  return cell;
}

// The shared pointer is copied out, so the hook runs outside the cell and stays alive even if
// another thread replaces it meanwhile. No result from the cell, a null pointer and an empty
// function all give the default hook.
std::shared_ptr<const PanicHook> current_hook() {
  auto hook = hook_cell().with([](std::shared_ptr<const PanicHook>& h) { return h; });
  if (hook && *hook && **hook) return *hook;
  return std::make_shared<const PanicHook>(default_panic_hook);
}

const base::Panic* as_panic(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const base::Panic& panic) {
    return &panic;  // the exception object lives as long as `error`
  } catch (...) {
    return nullptr;
  }
}

std::string demangled(const char* name) {
  int status = 0;
  // __cxa_demangle allocates with malloc, so the buffer is released with free.
  std::unique_ptr<char, decltype(&std::free)> text(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && text ? std::string(text.get()) : std::string(name);
}

// The text the standard library's own terminate handler writes.
std::string terminate_report_line(const std::optional<std::string>& text) {
  // The type is that of the exception being handled during the call, while `text` comes from the
  // caller. A std::runtime_error("x") gives a first line ending in 'std::runtime_error' and a
  // second one with what() and x.
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "terminate called without an active exception";
  std::string line =
      "terminate called after throwing an instance of '" + demangled(type->name()) + "'";
  if (text) line += "\n  what():  " + *text;
  return line;
}

[[noreturn]] void on_terminate() noexcept {
  const std::exception_ptr error = std::current_exception();
  if (error) {
    report_panic(error, terminate_report_line);
  } else {
    try {
      run_panic_hook(PanicInfo{__FILE__, __LINE__, "unknown panic", base::capture_backtrace(),
                               terminate_report_line(std::nullopt)});
    } catch (...) {
      // Out of memory while describing it: the exit code still tells.
    }
  }
  end_process_after_panic();
}

}  // namespace

void run_panic_hook(const PanicInfo& info) noexcept {
  try {
    (*current_hook())(info);
  } catch (...) {
    // A hook that fails itself must not turn one panic into a second one.
  }
}

void wrap_panic_hook(const std::function<PanicHook(PanicHook previous)>& wrap) {
  // A poisoned hook cell keeps the hook it has.
  (void)hook_cell().with([&](std::shared_ptr<const PanicHook>& installed) {
    // Reading the old hook and storing the new one happen in one call of the cell, so no other
    // installer comes between.
    PanicHook previous = installed && *installed ? *installed : PanicHook(default_panic_hook);
    installed = std::make_shared<const PanicHook>(wrap(std::move(previous)));
  });
}

PanicHook set_panic_hook(PanicHook hook) {
  PanicHook replaced;
  wrap_panic_hook([&](PanicHook previous) {
    replaced = std::move(previous);
    return std::move(hook);
  });
  // `replaced` is still empty when the cell did not run the callback; the caller gets a callable
  // hook either way.
  return replaced ? replaced : PanicHook(default_panic_hook);
}

void default_panic_hook(const PanicInfo& info) {
  if (info.report_line.empty()) return;
  const std::string line = info.report_line + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::optional<std::string> panic_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (const char* text) {
    return std::string(text != nullptr ? text : "");
  } catch (const std::string& text) {
    return text;
  } catch (...) {
    return std::nullopt;
  }
}

std::string panic_message(const std::optional<std::string>& text) {
  // Only missing text is replaced: an empty string stays empty.
  return text.value_or("unknown panic");
}

PanicInfo report_panic(const std::exception_ptr& error, const ReportLine& report_line,
                       base::SourceLocation where) noexcept {
  try {
    const std::optional<std::string> text = panic_text(error);
    if (const base::Panic* panic = as_panic(error)) {
      PanicInfo info{panic->file(), panic->line(), panic->message(), panic->backtrace(),
                     report_line(text)};
      if (!panic->reported()) run_panic_hook(info);
      return info;
    }
    PanicInfo info{where.file, where.line, panic_message(text), base::capture_backtrace(),
                   report_line(text)};
    run_panic_hook(info);
    return info;
  } catch (...) {
    // report_line can throw too; the caller then still gets a description, with an empty line and
    // no hook run.
    return PanicInfo{where.file, where.line, "unknown panic", {}, {}};
  }
}

PanicInfo report_current_panic(const ReportLine& report_line, base::SourceLocation where) noexcept {
  return report_panic(std::current_exception(), report_line, where);
}

void panic_main_thread(std::string message, base::SourceLocation where) noexcept {
  try {
    PanicInfo info{where.file, where.line, message, base::capture_backtrace(), message};
    run_panic_hook(info);
  } catch (...) {
    // Out of memory while describing it: the exit code still tells.
  }
  end_process_after_panic();
}

void end_process_after_panic() noexcept {
  // _exit skips stdio's own flushing, static destructors and atexit handlers, so buffered output
  // must be written first.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(101);
}

void install_terminate_handler() { std::set_terminate(on_terminate); }

std::string blocking_job_report_line(const std::optional<std::string>& text) {
  return "blocking job failed: " + panic_message(text);
}

void rethrow_as_reported(const PanicInfo& info) {
  // The reported mark makes the next report_panic return the description without running the hook
  // again.
  throw base::Panic(info.message, info.file, info.line, info.backtrace).as_reported();
}

}  // namespace quillmox::platform
