#pragma once
// Building command rows: a row's runner reads the keys in order by the kinds of its body's
// parameters, then runs the body on this thread (sync), in a task on the runtime (async), or on
// this thread with the call's reply, which the body answers itself (replies).
//
// Plugging a body in is a change of its row only:
//   unbuilt<Mode::kSync, Text, U16, U16>("resize_session", {"id", "rows", "cols"})
// becomes
//   command<Mode::kSync, &resize_session>("resize_session", {"id", "rows", "cols"})
// for a body `CommandResult resize_session(CommandContext&, std::string, std::uint16_t,
// std::uint16_t)` (async bodies return `AsyncCommandResult`). A record key moves from `Any` to
// its record type by specialising `ArgKind` for it.
#include <cstdio>
#include <exception>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "desktop/commands/command_args.hpp"
#include "desktop/commands/command_table.hpp"
#include "platform/runtime_tasks.hpp"

namespace quillmox::desktop::commands {

// The key kinds, as the rows spell them.
using Text = std::string;
using OptText = std::optional<std::string>;
using Bool = bool;
using U16 = std::uint16_t;
using U32 = std::uint32_t;
using U64 = std::uint64_t;
using I32 = std::int32_t;
using Channel = ChannelRef;
using Bytes = ByteArray;
using Texts = std::vector<std::string>;
using Any = base::json::Value;

// "command {} is not built yet".
std::string not_built_text(std::string_view command);
// The reply of a body's outcome: its value, or its error's outermost message.
void answer(shell::Reply& reply, const CommandResult& result);
// An async task ended by an exception is a panic: reported through the panic hook (by default
// "command {} ended by an unexpected error: {}"); its reply then answers
// "command {} failed without an answer".
void report_task_exception(std::string_view command);
// Runs `task` on the runtime and answers `reply` with its outcome, as an async row's task does,
// for a body that checks its call on the main thread before its slow part.
void answer_from_task(platform::Runtime& runtime, std::string command, shell::Reply reply,
                      AsyncCommandResult task);

namespace detail {

template <class... Args>
struct KindList {};

// A body's context, its result and the kinds of its keys: `R body(Context&, keys...)`, or, for a
// body that answers its reply itself, `void body(Context&, shell::Reply, keys...)`.
template <class F>
struct BodyTraits;
template <class C, class R, class... A>
struct BodyTraits<R (*)(C&, A...)> {
  using Context = C;
  using Result = R;
  using Kinds = KindList<std::decay_t<A>...>;
};
template <class F>
struct ReplyingBodyTraits;
template <class C, class... A>
struct ReplyingBodyTraits<void (*)(C&, shell::Reply, A...)> {
  using Context = C;
  using Kinds = KindList<std::decay_t<A>...>;
};

template <class... Args, std::size_t... I>
base::Result<std::tuple<Args...>, std::string> read_args(
    [[maybe_unused]] std::string_view name, [[maybe_unused]] std::span<const std::string_view> keys,
    const shell::CallBody& body, std::index_sequence<I...>) {
  std::tuple<std::optional<Args>...> slots;
  std::string failure;
  // Left to right; the first failure stops the reading.
  const bool read_all = ([&] {
    auto arg = read_arg<Args>(name, keys[I], body);
    if (!arg) {
      failure = std::move(arg).error();
      return false;
    }
    std::get<I>(slots).emplace(std::move(*arg));
    return true;
  }() && ...);
  if (!read_all) return tl::unexpected(std::move(failure));
  return std::tuple<Args...>(std::move(*std::get<I>(slots))...);
}

// The keys `keys` of the call `name`, in order, by the kinds `Args`.
template <class... Args>
base::Result<std::tuple<Args...>, std::string> read_args(std::string_view name,
                                                         std::span<const std::string_view> keys,
                                                         const shell::CallBody& body) {
  return read_args<Args...>(name, keys, body, std::index_sequence_for<Args...>{});
}

// nullptr: a command whose body is not built yet.
template <auto Body, class Context, class... Args>
void run_sync(Context& ctx, const CallRow<Context>& row, shell::PageCall& call) {
  auto args = read_args<Args...>(row.name, row.keys(), call.body);
  if (!args) return call.reply.reject(std::move(args).error());
  if constexpr (std::is_null_pointer_v<decltype(Body)>) {
    call.reply.reject(not_built_text(row.name));
  } else {
    answer(call.reply, std::apply([&](Args&... a) { return Body(ctx, std::move(a)...); }, *args));
  }
}

template <auto Body, class Context, class... Args>
void run_replying(Context& ctx, const CallRow<Context>& row, shell::PageCall& call) {
  auto args = read_args<Args...>(row.name, row.keys(), call.body);
  if (!args) return call.reply.reject(std::move(args).error());
  std::apply([&](Args&... a) { Body(ctx, std::move(call.reply), std::move(a)...); }, *args);
}

template <auto Body, class Context, class... Args>
boost::asio::awaitable<void> async_task(Context& ctx, const CallRow<Context>& row,
                                        shell::CallBody body, shell::Reply reply) {
  try {
    auto args = read_args<Args...>(row.name, row.keys(), body);
    if (!args) {
      reply.reject(std::move(args).error());
      co_return;
    }
    if constexpr (std::is_null_pointer_v<decltype(Body)>) {
      reply.reject(not_built_text(row.name));
    } else {
      CommandResult result =
          co_await std::apply([&](Args&... a) { return Body(ctx, std::move(a)...); }, *args);
      answer(reply, result);
    }
  } catch (...) {
    report_task_exception(row.name);
  }
}

template <auto Body, class Context, class... Args>
void run_async(Context& ctx, const CallRow<Context>& row, shell::PageCall& call) {
  ctx.runtime.spawn(
      async_task<Body, Context, Args...>(ctx, row, std::move(call.body), std::move(call.reply)));
}

template <Mode M, auto Body, class Context, class... Args>
consteval CallRow<Context> make_row(std::string_view name,
                                    std::initializer_list<std::string_view> keys,
                                    KindList<Args...>) {
  if (keys.size() != sizeof...(Args)) throw "a row needs one key per body parameter";
  if (keys.size() > kMaxKeys) throw "too many keys";
  CallRow<Context> row{name, M, {}, keys.size(), nullptr};
  std::size_t i = 0;
  for (std::string_view key : keys) row.key_slots[i++] = key;
  if constexpr (M == Mode::kSync) {
    row.run = &run_sync<Body, Context, Args...>;
  } else if constexpr (M == Mode::kAsync) {
    row.run = &run_async<Body, Context, Args...>;
  } else {
    row.run = &run_replying<Body, Context, Args...>;
  }
  return row;
}

}  // namespace detail

// A row over the context its body takes: sync bodies return CommandResult, async ones
// AsyncCommandResult, and replying ones take the call's reply after the context.
template <Mode M, auto Body>
consteval auto command(std::string_view name, std::initializer_list<std::string_view> keys) {
  if constexpr (M == Mode::kReplies) {
    using Traits = detail::ReplyingBodyTraits<decltype(Body)>;
    return detail::make_row<M, Body, typename Traits::Context>(name, keys,
                                                               typename Traits::Kinds{});
  } else {
    using Traits = detail::BodyTraits<decltype(Body)>;
    static_assert(
        std::is_same_v<typename Traits::Result,
                       std::conditional_t<M == Mode::kSync, CommandResult, AsyncCommandResult>>,
        "sync bodies return CommandResult, async ones AsyncCommandResult");
    return detail::make_row<M, Body, typename Traits::Context>(name, keys,
                                                               typename Traits::Kinds{});
  }
}

template <Mode M, class... Args>
consteval CommandRow unbuilt(std::string_view name, std::initializer_list<std::string_view> keys) {
  return detail::make_row<M, nullptr, CommandContext>(name, keys, detail::KindList<Args...>{});
}

}  // namespace quillmox::desktop::commands
