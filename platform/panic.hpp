#pragma once
// The process's one panic hook and the top-level handlers' way to report through it.
//
// A panic is `base::panic(message)`, or any other exception that reaches a top-level handler
// (a thread's body, a runtime task or blocking job, a page command, `std::terminate`). Its
// message is the payload when that is text (`const char*`, `std::string`, `what()` of a
// `std::exception`), otherwise "unknown panic". Its location is where `base::panic` was called,
// or the handler's own for other exceptions, whose throw site C++ does not keep. A panic on the
// main thread ends the process with 101; elsewhere it ends only its thread or task. Fatal
// signals are not panics.
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "base/source_location.hpp"

namespace quillmox::platform {

struct PanicInfo {
  std::string file;
  std::uint32_t line = 0;
  std::string message;
  std::string backtrace;  // one frame per line
  // What the default hook writes to standard error for this handler; empty for nothing.
  std::string report_line;
};

using PanicHook = std::function<void(const PanicInfo& info)>;

// Installs `hook` for every later panic on any thread and gives back the one it replaces. The
// first one is `default_panic_hook`.
PanicHook set_panic_hook(PanicHook hook);
// Installs `wrap(previous)` in one step, so that a hook that calls the one it replaces never
// runs without it.
void wrap_panic_hook(const std::function<PanicHook(PanicHook previous)>& wrap);
// Writes the report line and a line feed to standard error, unless the line is empty.
void default_panic_hook(const PanicInfo& info);

// Runs the installed hook for a panic the caller describes itself. Never throws.
void run_panic_hook(const PanicInfo& info) noexcept;

// A handler's standard-error line, made from the panic's text payload (none when it is no text).
using ReportLine = std::function<std::string(const std::optional<std::string>& text)>;

// The text payload of an exception, if it is text.
std::optional<std::string> panic_text(const std::exception_ptr& error);
// "unknown panic" when there is no text.
std::string panic_message(const std::optional<std::string>& text);

// Describes `error` as a panic caught at `where` and runs the hook, once: a `base::Panic` that
// was reported already is not reported again. Gives the description. Never throws.
PanicInfo report_panic(const std::exception_ptr& error, const ReportLine& report_line,
                       base::SourceLocation where = base::SourceLocation::current()) noexcept;
// The same for the exception being handled, inside a catch block.
PanicInfo report_current_panic(
    const ReportLine& report_line,
    base::SourceLocation where = base::SourceLocation::current()) noexcept;

// Reports `message` as a panic raised at `where` with `message` as its line, then ends the
// process with 101 as a panic on the main thread does.
[[noreturn]] void panic_main_thread(
    std::string message, base::SourceLocation where = base::SourceLocation::current()) noexcept;
// Flushes standard output and error and ends the process with 101 at once.
[[noreturn]] void end_process_after_panic() noexcept;

// Makes `std::terminate` (an exception leaving a `noexcept` function or an unguarded thread) a
// panic: reported with the standard library's usual text, then the process ends with 101.
void install_terminate_handler();

// Runs `job`; a panic inside it is reported here (with "blocking job failed: {}") and passed on
// as a reported `base::Panic`, so whoever waits for the job sees it without a second record.
template <class F>
auto run_reporting_panics(F& job) -> decltype(job());

std::string blocking_job_report_line(const std::optional<std::string>& text);
[[noreturn]] void rethrow_as_reported(const PanicInfo& info);

template <class F>
auto run_reporting_panics(F& job) -> decltype(job()) {
  try {
    return job();
  } catch (...) {
    rethrow_as_reported(report_current_panic(blocking_job_report_line));
  }
}

}  // namespace quillmox::platform
