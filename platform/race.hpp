#pragma once
// A race of two or three awaitables: the first to finish wins, the others are cancelled, and the
// winner's value (or exception) is the race's result.
//
// The branches run on one strand of the caller's executor, and the winner cancels the losers
// from that strand: a loser sees the cancellation before it can resume and take anything, so a
// queue receive that loses keeps its element (see async_queue.hpp). A loser that finishes anyway
// has its value dropped. A cancelled race cancels every branch and, once all have ended, ends
// with operation_aborted.
// (Built on cancellation signals rather than Asio 1.81's parallel group, which cancels branches
// that have not started yet: the cancellation then escapes the runtime.)
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <array>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace quillmox::platform {

namespace detail {

// What a branch yields: its value, or an empty tag for a void awaitable.
template <class T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Shared by the branches (on the strand) and the awaiting caller.
template <class Result, std::size_t N>
struct RaceState {
  explicit RaceState(const boost::asio::any_io_executor& strand)
      : strand(strand), finished(strand, 1) {}

  boost::asio::any_io_executor strand;
  std::optional<Result> value;
  std::exception_ptr error;
  bool decided = false;
  std::size_t running = N;
  // Only a branch whose body runs is cancelled: Asio throws a cancellation that reaches a
  // spawned coroutine before its first step out of the runtime instead of into the coroutine.
  std::array<bool, N> in_body{};
  std::array<boost::asio::cancellation_signal, N> signals;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> finished;

  // On the strand.
  void cancel_all_but(std::size_t keep) {
    for (std::size_t i = 0; i < N; ++i) {
      if (i != keep && in_body[i]) signals[i].emit(boost::asio::cancellation_type::terminal);
    }
  }
  void branch_done() {
    if (--running == 0) finished.try_send(boost::system::error_code{});
  }
};

template <std::size_t I, class Result, std::size_t N, class T>
boost::asio::awaitable<void> race_branch(std::shared_ptr<RaceState<Result, N>> state,
                                         boost::asio::awaitable<T> task) {
  // A branch that starts after the race was decided does not run at all.
  if (state->decided) co_return;
  state->in_body[I] = true;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      if (!state->decided) state->value.emplace(std::in_place_index<I>);
    } else {
      T value = co_await std::move(task);
      if (!state->decided) state->value.emplace(std::in_place_index<I>, std::move(value));
    }
  } catch (...) {
    if (!state->decided) state->error = std::current_exception();
  }
  state->in_body[I] = false;
  if (!state->decided) {
    state->decided = true;
    state->cancel_all_but(I);
  }
}

template <class Result, std::size_t N, std::size_t... I, class... Ts>
void start_branches(const std::shared_ptr<RaceState<Result, N>>& state, std::index_sequence<I...>,
                    boost::asio::awaitable<Ts>... tasks) {
  // The completion handler holds the state (and so the slot Asio clears when the branch ends)
  // until the branch is entirely done; only then does the race count it as finished.
  (boost::asio::co_spawn(
       state->strand, race_branch<I>(state, std::move(tasks)),
       boost::asio::bind_cancellation_slot(state->signals[I].slot(),
                                           [state](std::exception_ptr) { state->branch_done(); })),
   ...);
}

template <class Result, std::size_t N>
boost::asio::awaitable<Result> await_race(std::shared_ptr<RaceState<Result, N>> state) {
  auto wait = state->finished.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  auto [error] = co_await std::move(wait);
  if (error) {
    // The race itself was cancelled: so is every branch. It ends only once they all have, since
    // a branch may use what the caller frees as it unwinds.
    boost::asio::dispatch(state->strand, [state] {
      state->decided = true;
      state->cancel_all_but(N);
    });
    co_await boost::asio::this_coro::reset_cancellation_state(boost::asio::disable_cancellation());
    auto rest = state->finished.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_await std::move(rest);
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  if (state->error) std::rethrow_exception(state->error);
  co_return std::move(*state->value);
}

template <class... Ts>
boost::asio::awaitable<std::variant<RaceValue<Ts>...>> race_all(
    const boost::asio::any_io_executor& executor, boost::asio::awaitable<Ts>... tasks) {
  using Result = std::variant<RaceValue<Ts>...>;
  constexpr std::size_t kCount = sizeof...(Ts);
  auto state = std::make_shared<RaceState<Result, kCount>>(boost::asio::make_strand(executor));
  start_branches(state, std::make_index_sequence<kCount>{}, std::move(tasks)...);
  return await_race(std::move(state));
}

// The caller's executor, then the race on it; the branches start when the race is awaited.
template <class... Ts>
boost::asio::awaitable<std::variant<RaceValue<Ts>...>> race_here(
    std::tuple<boost::asio::awaitable<Ts>...> tasks) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto race =
      std::apply([&](auto&... task) { return race_all(executor, std::move(task)...); }, tasks);
  co_return co_await std::move(race);
}

}  // namespace detail

// The variant's index tells which branch won; a void branch gives std::monostate.
template <class A, class B>
boost::asio::awaitable<std::variant<detail::RaceValue<A>, detail::RaceValue<B>>> race(
    boost::asio::awaitable<A> a, boost::asio::awaitable<B> b) {
  return detail::race_here(
      std::tuple<boost::asio::awaitable<A>, boost::asio::awaitable<B>>(std::move(a), std::move(b)));
}

template <class A, class B, class C>
boost::asio::awaitable<
    std::variant<detail::RaceValue<A>, detail::RaceValue<B>, detail::RaceValue<C>>>
race(boost::asio::awaitable<A> a, boost::asio::awaitable<B> b, boost::asio::awaitable<C> c) {
  return detail::race_here(
      std::tuple<boost::asio::awaitable<A>, boost::asio::awaitable<B>, boost::asio::awaitable<C>>(
          std::move(a), std::move(b), std::move(c)));
}

// Any number of branches on one strand. Nesting two-branch races is no substitute: a loser's
// inner race may already have taken its element when the outer race is decided.
template <class... Ts>
boost::asio::awaitable<std::variant<detail::RaceValue<Ts>...>> race_any(
    boost::asio::awaitable<Ts>... tasks) {
  return detail::race_here(std::tuple<boost::asio::awaitable<Ts>...>(std::move(tasks)...));
}

}  // namespace quillmox::platform
