#include "fenlatch_core/tcp.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace fenlatch_core::tcp {

namespace {
Status set_int_option(int fd, int level, int name, int value, const char* what) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
    const int err = errno;
    return Error(std::string("could not set ") + what + ": " + std::strerror(err), err);
  }
  return {};
}
}  // namespace

Status set_keepalive(asio::ip::tcp::socket& socket, std::chrono::seconds idle,
                     std::chrono::seconds interval) {
  const int fd = socket.native_handle();
  if (auto s = set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"); !s) return s;
#if defined(__APPLE__)
  // macOS names the idle time TCP_KEEPALIVE.
  if (auto s = set_int_option(fd, IPPROTO_TCP, TCP_KEEPALIVE, static_cast<int>(idle.count()), "TCP_KEEPALIVE"); !s)
    return s;
#else
  if (auto s = set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(idle.count()), "TCP_KEEPIDLE"); !s)
    return s;
#endif
  return set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(interval.count()), "TCP_KEEPINTVL");
}

asio::awaitable<std::optional<asio::ip::tcp::resolver::results_type>> resolve_within(
    std::string host, std::string service, std::chrono::steady_clock::duration limit) {
  using Results = asio::ip::tcp::resolver::results_type;
  using Answer = asio::experimental::concurrent_channel<void(std::error_code, Results)>;
  // What the lookup thread shares with this wait. The thread may outlive it:
  // it offers its answer only while `answer` is set, under the lock, and the
  // wait clears it before the channel (and its executor's context) can go.
  struct Handoff {
    std::mutex mutex;
    Answer* answer = nullptr;
  };
  auto executor = co_await asio::this_coro::executor;
  Answer answer(executor, 1);
  auto handoff = std::make_shared<Handoff>();
  handoff->answer = &answer;
  std::thread lookup([handoff, host = std::move(host), service = std::move(service)] {
    asio::io_context own;
    asio::ip::tcp::resolver resolver(own);
    asio::error_code ec;
    Results results = resolver.resolve(host, service, ec);
    const std::lock_guard<std::mutex> held(handoff->mutex);
    if (handoff->answer != nullptr) (void)handoff->answer->try_send(ec, std::move(results));
  });
  lookup.detach();

  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(executor, limit);
  auto received = answer.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  auto expired = timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  auto first = co_await (std::move(received) || std::move(expired));
  {
    const std::lock_guard<std::mutex> held(handoff->mutex);
    handoff->answer = nullptr;
  }
  if (first.index() != 0) co_return std::nullopt;
  auto& [ec, results] = std::get<0>(first);
  if (ec || results.empty()) co_return std::nullopt;
  co_return std::move(results);
}

}  // namespace fenlatch_core::tcp
