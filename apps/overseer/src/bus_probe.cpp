#include "bus_probe.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <string>

namespace overseer {

namespace {

using asio::ip::tcp;

asio::awaitable<bool> read_greeting(tcp::socket& socket, std::uint16_t port) {
  std::error_code ec;
  const tcp::endpoint server(asio::ip::make_address_v4("127.0.0.1"), port);
  co_await socket.async_connect(server, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  std::string line;
  // Far more than a greeting needs; a server that floods is not greeting.
  auto buffer = asio::dynamic_buffer(line, 64 * 1024);
  co_await asio::async_read_until(socket, buffer, "\r\n", asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  co_return line.rfind("INFO ", 0) == 0;
}

}  // namespace

asio::awaitable<bool> bus_server_greets(std::uint16_t port, asio::steady_timer& limit_timer,
                                        std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  limit_timer.expires_after(limit);
  std::error_code ec;
  auto greeting = read_greeting(socket, port);
  auto expiry = limit_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  auto first = co_await (std::move(greeting) || std::move(expiry));
  co_return first.index() == 0 && std::get<0>(first);
}

}  // namespace overseer
