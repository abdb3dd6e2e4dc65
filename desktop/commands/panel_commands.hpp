#pragma once
// The workspace panel's commands as rows of the table: a row's body is the panel's own body,
// run as one job on the blocking pool with the application's git setup, its outcome answered
// as JSON or as its error text.
//   panel_command<&panel::list_git_refs>("git_list_refs", {"project"})
#include <initializer_list>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "desktop/commands/command_runner.hpp"
#include "desktop/panel/panel_job.hpp"

namespace quillmox::desktop::commands {
namespace detail {

template <class F>
struct PanelArgs;
template <class T, class... A>
struct PanelArgs<panel::PanelResult<T> (*)(const panel::GitSetup&, A...)> {
  using Kinds = KindList<std::decay_t<A>...>;
};

// Not a coroutine itself: it hands its arguments to the job as one tuple.
template <auto Body, class... A>
AsyncCommandResult panel_entry(CommandContext& ctx, A... args) {
  return panel::run_panel_job<Body>(ctx.runtime, ctx.state.git,
                                    std::tuple<A...>(std::move(args)...));
}

template <auto Body, class... A>
consteval CommandRow panel_row(std::string_view name, std::initializer_list<std::string_view> keys,
                               KindList<A...>) {
  return command<Mode::kAsync, &panel_entry<Body, A...>>(name, keys);
}

}  // namespace detail

template <auto Body>
consteval CommandRow panel_command(std::string_view name,
                                   std::initializer_list<std::string_view> keys) {
  return detail::panel_row<Body>(name, keys, typename detail::PanelArgs<decltype(Body)>::Kinds{});
}

}  // namespace quillmox::desktop::commands
