#pragma once
// How every panel command runs its body: the arguments move into one job on the runtime's
// blocking pool, the body runs there with the desktop's git setup, and its outcome becomes the
// call's one answer: the value as JSON (nothing as null), or the body's error text. A job that
// ends by a panic answers the runtime's description of the failed job.
#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/panic.hpp"
#include "base/result.hpp"
#include "desktop/panel/panel_git.hpp"
#include "desktop/panel/panel_json.hpp"
#include "platform/runtime_tasks.hpp"

namespace quillmox::desktop::panel {

// "blocking job of the command panicked with message \"{message}\"".
std::string failed_job_text(const base::Panic& panic);

template <class T>
base::Result<std::string> json_answer(PanelResult<T> result) {
  if (!result) return base::fail(std::move(result).error());
  if constexpr (std::is_void_v<T>) {
    return std::string("null");
  } else {
    return json_text(*result);
  }
}

// Awaits `job` on the blocking pool and answers its outcome. The job is the coroutine's one
// parameter: lambdas made inside a coroutine from its parameters are not captured soundly by
// every compiler we build with, so the job is made by the caller.
template <class Job>
boost::asio::awaitable<base::Result<std::string>> answer_job(platform::Runtime& runtime, Job job) {
  std::optional<std::invoke_result_t<Job&>> outcome;
  try {
    outcome.emplace(co_await runtime.spawn_blocking(std::move(job)));
  } catch (const base::Panic& panic) {
    outcome.emplace(tl::unexpected(failed_job_text(panic)));
  }
  co_return json_answer(std::move(*outcome));
}

template <auto Body, class... Args>
boost::asio::awaitable<base::Result<std::string>> run_panel_job(platform::Runtime& runtime,
                                                                GitSetup setup,
                                                                std::tuple<Args...> args) {
  return answer_job(runtime, [setup = std::move(setup), args = std::move(args)]() mutable {
    return std::apply([&](Args&... a) { return Body(setup, std::move(a)...); }, args);
  });
}

}  // namespace quillmox::desktop::panel
