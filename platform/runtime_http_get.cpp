#include "platform/runtime_http_get.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "platform/name_lookup.hpp"
#include "platform/tls.hpp"

namespace quillmox::platform {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Header blocks as long as the client library reads.
constexpr std::uint32_t kHeaderLimit = 100 * 1024;

// The request line and headers the HTTP client library sends for the same GET.
std::string request_text(const base::Url& url, const HttpGetLimits& limits) {
  std::string target = url.pathname();
  if (url.query) target += "?" + *url.query;
  std::string host = url.host.value_or("");
  if (url.port) host += ":" + std::to_string(*url.port);
  std::string text = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
  if (!limits.user_agent.empty()) text += "User-Agent: " + limits.user_agent + "\r\n";
  return text + "Accept: */*\r\n\r\n";
}

// One request's sockets, on one strand so the time-out's close never races an operation.
template <class Stream>
struct Exchange {
  template <class... Args>
  Exchange(Runtime& rt, const Strand& strand, Args&... args)
      : runtime(rt), stream(strand, args...), deadline(strand) {}
  Runtime& runtime;  // its pool looks the host up
  Stream stream;
  asio::steady_timer deadline;
  bool timed_out = false;

  tcp::socket& socket() {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      return stream;
    } else {
      return stream.next_layer();
    }
  }
};

template <class Stream>
asio::awaitable<std::optional<base::Error>> open(Exchange<Stream>& exchange, const base::Url& url) {
  const std::string host = url.host_for_connect();
  Awaitable<LookupResult> lookup =
      look_up(exchange.runtime, host, std::to_string(url.port_or_default()));
  auto [resolve_error, endpoints] = co_await std::move(lookup);
  if (resolve_error) co_return base::Error(resolve_error.message());
  // A lookup cannot be cut short: the deadline may have passed meanwhile.
  if (exchange.timed_out) co_return base::Error("timed out");
  auto connect = asio::async_connect(exchange.socket(), endpoints, kTuple);
  auto [connect_error, endpoint] = co_await std::move(connect);
  if (connect_error) co_return base::Error(connect_error.message());
  if constexpr (!std::is_same_v<Stream, tcp::socket>) {
    if (auto checked = verify_peer_host(exchange.stream.native_handle(), host); !checked) {
      co_return checked.error();
    }
    auto handshake = exchange.stream.async_handshake(asio::ssl::stream_base::client, kTuple);
    auto [tls_error] = co_await std::move(handshake);
    if (tls_error) co_return base::Error(tls_error.message());
  }
  co_return std::nullopt;
}

using Parser = http::response_parser<http::string_body>;

bool at_end(const boost::system::error_code& error) {
  return error == asio::error::eof || error == asio::ssl::error::stream_truncated;
}

// Feeds the parser from the stream until the headers (`whole` false) or the whole answer are in.
// The parser is the one the relay link's handshake uses; only the reads are this file's.
template <class Stream>
asio::awaitable<boost::system::error_code> read_answer(Stream& stream, beast::flat_buffer& buffer,
                                                       Parser& parser, bool whole) {
  for (;;) {
    boost::system::error_code error;
    std::size_t used = 0;
    if (buffer.size() > 0) {
      used = parser.put(buffer.data(), error);
      buffer.consume(used);
      if (error && error != http::error::need_more) co_return error;
    }
    if (whole ? parser.is_done() : parser.is_header_done()) co_return boost::system::error_code{};
    if (used > 0 && !error) continue;  // the parser stopped at the headers' end
    constexpr std::size_t kReadBytes = 8192;
    auto read = stream.async_read_some(buffer.prepare(kReadBytes), kTuple);
    auto [read_error, bytes] = co_await std::move(read);
    if (at_end(read_error)) {
      // An answer without a length ends with the connection; any other is cut short.
      error = {};
      parser.put_eof(error);
      if (error) co_return error;
      co_return parser.is_done() ? boost::system::error_code{} : read_error;
    }
    if (read_error) co_return read_error;
    buffer.commit(bytes);
  }
}

// After the socket is open: the request, then the answer's headers, and its body when 2xx.
template <class Stream>
asio::awaitable<base::Result<HttpResponse>> exchange_once(Exchange<Stream>& exchange,
                                                          const base::Url& url,
                                                          const HttpGetLimits& limits) {
  auto opening = open(exchange, url);
  if (auto failed = co_await std::move(opening)) co_return tl::unexpected(std::move(*failed));
  const std::string request = request_text(url, limits);  // lives until the write has finished
  auto write = asio::async_write(exchange.stream, asio::buffer(request), kTuple);
  auto [write_error, written] = co_await std::move(write);
  if (write_error) co_return base::fail(write_error.message());
  beast::flat_buffer buffer;
  Parser parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(limits.max_body_bytes);
  // The status decides before the body: a body that is not 2xx is not read.
  auto header = read_answer(exchange.stream, buffer, parser, false);
  if (auto error = co_await std::move(header)) co_return base::fail(error.message());
  HttpResponse response;
  response.status = static_cast<long>(parser.get().result_int());
  if (response.status < 200 || response.status > 299) co_return response;
  auto body = read_answer(exchange.stream, buffer, parser, true);
  const boost::system::error_code body_error = co_await std::move(body);
  if (body_error == http::error::body_limit) {
    co_return base::fail("HTTP response body exceeds " + std::to_string(limits.max_body_bytes) +
                         " bytes");
  }
  if (body_error) co_return base::fail(body_error.message());
  response.body = std::move(parser.get().body());
  co_return response;
}

// The whole exchange under one deadline, which closes the socket (a lookup under way ends first).
template <class Stream>
asio::awaitable<base::Result<HttpResponse>> request_on(std::shared_ptr<Exchange<Stream>> exchange,
                                                       base::Url url, HttpGetLimits limits) {
  exchange->deadline.expires_after(limits.timeout);
  exchange->deadline.async_wait([exchange](boost::system::error_code error) {
    if (error) return;
    exchange->timed_out = true;
    boost::system::error_code ignored;
    exchange->socket().close(ignored);
  });
  auto run = exchange_once(*exchange, url, limits);
  base::Result<HttpResponse> result = co_await std::move(run);
  exchange->deadline.cancel();
  if (exchange->timed_out) co_return base::fail("HTTP request timed out");
  if (!result) co_return base::fail("HTTP request failed", std::move(result).error());
  co_return result;
}

template <class Stream, class... Args>
Awaitable<base::Result<HttpResponse>> request_with(Runtime& runtime, const Strand& strand,
                                                   base::Url url, HttpGetLimits limits,
                                                   Args&... args) {
  auto exchange = std::make_shared<Exchange<Stream>>(runtime, strand, args...);
  auto done = asio::co_spawn(strand, request_on(exchange, std::move(url), std::move(limits)),
                             asio::use_awaitable);
  co_return co_await std::move(done);
}

}  // namespace

// Named locals around each co_await: g++ 12 mishandles temporaries inside co_await expressions.
Awaitable<base::Result<HttpResponse>> runtime_http_get(Runtime& runtime, base::Url url,
                                                       HttpGetLimits limits) {
  const Strand strand = asio::make_strand(runtime.executor());
  if (url.scheme == "https") {
    auto request = request_with<asio::ssl::stream<tcp::socket>>(
        runtime, strand, std::move(url), std::move(limits), tls_client_context());
    co_return co_await std::move(request);
  }
  if (url.scheme != "http") co_return base::fail("unsupported HTTP URL scheme " + url.scheme);
  auto request = request_with<tcp::socket>(runtime, strand, std::move(url), std::move(limits));
  co_return co_await std::move(request);
}

}  // namespace quillmox::platform
