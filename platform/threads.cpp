/*
 * Runs bodies on new threads so that an exception becomes a report or a value instead of reaching
 * the thread's entry point. One wrapper only reports it, for plain threads; the other also turns
 * it into a ThreadOutcome. That outcome travels back through a struct on the stack of a caller
 * that waits, or through state shared by handle and thread when the owner may leave first. A
 * failure to start a thread comes back as an error, which expect_thread_spawned turns into a
 * panic.
 */
#include "platform/threads.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <exception>
#include <string>
#include <system_error>

#include "base/panic.hpp"
#include "platform/panic.hpp"

namespace quillmox::platform {
namespace {

std::string thread_report_line(const std::optional<std::string>& text) {
  return text ? "thread ended by an unexpected error: " + *text
              : std::string("thread ended by an unexpected error");
}

// The owner of a result thread reports the outcome itself.
std::string no_report_line(const std::optional<std::string>&) { return {}; }

void run_guarded(const std::function<void()>& body) noexcept {
  try {
    body();
  } catch (...) {
    report_current_panic(thread_report_line);
  }
}

// Runs the body with every exception reported and turned into the outcome's panic message.
ThreadOutcome run_capturing(const std::function<base::Status()>& body) noexcept {
  ThreadOutcome outcome;
  try {
    outcome.status = body();
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    report_panic(error, no_report_line);
    // The fallback keeps the message set even when panic_text gives none, so panicked() is still
    // true.
    outcome.panic_message = panic_text(error).value_or("unknown exception");
  }
  return outcome;
}

struct JoinedThreadStart {
  const ThreadOptions* options;
  const std::function<base::Status()>* body;
  ThreadOutcome outcome;
};

void* run_joined_thread(void* raw) noexcept {
  auto* start = static_cast<JoinedThreadStart*>(raw);
  if (!start->options->name.empty()) name_current_thread(start->options->name);
  start->outcome = run_capturing(*start->body);
  return nullptr;
}

}  // namespace

base::Result<ThreadOutcome> run_thread_to_end(const ThreadOptions& options,
                                              std::function<base::Status()> body) {
  pthread_attr_t attributes;
  if (int rc = ::pthread_attr_init(&attributes); rc != 0) return base::fail_errno(rc);
  int rc = 0;
  if (options.stack_size != 0) rc = ::pthread_attr_setstacksize(&attributes, options.stack_size);
  // The new thread reads the options and body and writes the outcome through this stack object.
  // The join below keeps them alive until it ends and orders that write before the read, so no
  // lock is needed.
  JoinedThreadStart start{&options, &body, {}};
  pthread_t thread;
  // Skipped when the stack size was refused, so rc keeps that error and the attributes are still
  // destroyed.
  if (rc == 0) rc = ::pthread_create(&thread, &attributes, run_joined_thread, &start);
  ::pthread_attr_destroy(&attributes);
  if (rc != 0) return base::fail_errno(rc);
  ::pthread_join(thread, nullptr);
  return std::move(start.outcome);
}

// On Linux the main thread's id equals the process id.
bool on_main_thread() noexcept { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }

base::Result<std::thread> spawn_thread(std::function<void()> body) {
  try {
    return std::thread([body = std::move(body)] { run_guarded(body); });
  } catch (const std::system_error& e) {
    return base::fail_errno(e.code().value());
  }
}

base::Result<ResultThread> ResultThread::start(std::function<base::Status()> body) {
  auto shared = std::make_shared<Shared>();
  auto run = [shared, body = std::move(body)]() noexcept {
    ThreadOutcome outcome = run_capturing(body);
    {
      std::lock_guard lock(shared->mutex);
      shared->outcome = std::move(outcome);
    }
    // Set only after the outcome is stored: the release pairs with the acquire in ended(), so an
    // owner that sees true finds the final outcome.
    shared->ended.store(true, std::memory_order_release);
  };
  try {
    std::thread thread(std::move(run));
    return ResultThread(std::move(shared), std::move(thread));
  } catch (const std::system_error& e) {
    return base::fail_errno(e.code().value());
  }
}

ResultThread& ResultThread::operator=(ResultThread&& other) noexcept {
  // Must come first: move-assigning over a joinable std::thread calls std::terminate.
  detach();
  shared_ = std::move(other.shared_);
  thread_ = std::move(other.thread_);
  return *this;
}

ResultThread::~ResultThread() { detach(); }

bool ResultThread::ended() const noexcept {
  return shared_ && shared_->ended.load(std::memory_order_acquire);
}

ThreadOutcome ResultThread::join() {
  if (thread_.joinable()) thread_.join();
  if (!shared_) return ThreadOutcome{base::fail("the thread was detached"), {}};
  std::lock_guard lock(shared_->mutex);
  return shared_->outcome;
}

void ResultThread::detach() noexcept {
  if (thread_.joinable()) thread_.detach();
  shared_.reset();
}

std::thread expect_thread_spawned(base::Result<std::thread> spawned, base::SourceLocation where) {
  if (spawned) return std::move(*spawned);
  const std::string message = "failed to spawn thread: " + spawned.error().full_text();
  if (on_main_thread()) panic_main_thread(message, where);
  // Reported here; the thread's own handler then ends it without a second report.
  PanicInfo info{where.file, where.line, message, base::capture_backtrace(), message};
  run_panic_hook(info);
  rethrow_as_reported(info);
}

// The limit is 16 bytes with the terminator and a longer name is refused whole, so a 20-byte name
// is cut to its first 15.
void name_current_thread(const std::string& name) noexcept {
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace quillmox::platform
