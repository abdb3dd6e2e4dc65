#pragma once
// Asio's types as declarations only, so that headers which merely name them compile without Asio.

namespace boost::asio {

class io_context;
class any_io_executor;
template <typename T, typename Executor>
class awaitable;

namespace ssl {
class context;
}  // namespace ssl

}  // namespace boost::asio

namespace quillmox::platform {

// Asio's awaitable with its default executor, which only its definition can name as the default.
template <class T>
using Awaitable = boost::asio::awaitable<T, boost::asio::any_io_executor>;

}  // namespace quillmox::platform
