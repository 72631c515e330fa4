#include "fenlatch_core/process_async.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "fenlatch_core/utils.hpp"

namespace fenlatch_core::process {

namespace detail {

// Readers send their lines, then one end-of-stream marker (asio::error::eof).
// A message carries the stream and the text as two arguments: with GCC 12 and
// this Asio, a struct payload received in a nested coroutine gets corrupted.
// All reader work runs on `strand`, so that shutting the channel (cancel the
// waiting senders, then close) happens between two reader steps, never inside
// one: a sender can then not slip in between and wait for ever.
struct OutputChannelState {
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, OutputStream, std::string)>;
  OutputChannelState(const asio::any_io_executor& ex, std::size_t capacity)
      : strand(asio::make_strand(ex)), channel(strand, capacity) {}
  asio::strand<asio::any_io_executor> strand;
  Channel channel;
};

}  // namespace detail

namespace {

using asio::experimental::as_tuple;
using asio::use_awaitable;

asio::awaitable<Result<ExitStatus>> poll_wait(Child& child) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto r = child.try_wait();
    if (!r) co_return r.error();
    if (r->has_value()) co_return **r;
    timer.expires_after(std::chrono::milliseconds(10));
    auto [ec] = co_await timer.async_wait(as_tuple(use_awaitable));
    if (ec) co_return Error("waiting for the child was cancelled");
  }
}

asio::awaitable<bool> send_line(detail::OutputChannelState& st, OutputStream stream, std::string_view bytes) {
  auto sent = co_await st.channel.async_send(asio::error_code{}, stream, utils::to_utf8_lossy(bytes),
                                             as_tuple(use_awaitable));
  co_return !std::get<0>(sent);
}

asio::awaitable<void> forward_output_lines(int fd, OutputStream stream,
                                           std::shared_ptr<detail::OutputChannelState> st) {
  asio::posix::stream_descriptor pipe(st->strand, fd);
  std::string pending;
  std::size_t scanned = 0;  // bytes of `pending` known to hold no newline
  char buf[8192];
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
    pending.append(buf, n);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', std::max(start, scanned))) != std::string::npos;
         start = nl + 1) {
      std::size_t end = nl;
      if (end > start && pending[end - 1] == '\r') --end;
      if (!co_await send_line(*st, stream, std::string_view(pending).substr(start, end - start))) co_return;
    }
    pending.erase(0, start);
    scanned = pending.size();
    if (ec) break;  // end of stream or a read error
  }
  if (!pending.empty() && !co_await send_line(*st, stream, pending)) co_return;
  co_await st->channel.async_send(asio::error::eof, stream, std::string(), as_tuple(use_awaitable));
}

}  // namespace

asio::awaitable<Result<ExitStatus>> async_wait(Child& child) {
  if (child.has_exited()) co_return *child.status();
  if (child.pidfd() < 0) co_return co_await poll_wait(child);
  // The descriptor object owns what it is given; the child keeps its own.
  const int fd = ::fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) co_return co_await poll_wait(child);
  asio::posix::stream_descriptor ready(co_await asio::this_coro::executor, fd);
  for (;;) {
    auto r = child.try_wait();
    if (!r) co_return r.error();
    if (r->has_value()) co_return **r;
    auto [ec] = co_await ready.async_wait(asio::posix::descriptor_base::wait_read, as_tuple(use_awaitable));
    if (ec) co_return Error("waiting for the child was cancelled");
  }
}

OutputReceiver::OutputReceiver(std::shared_ptr<detail::OutputChannelState> state, int readers)
    : state_(std::move(state)), open_readers_(readers) {}

OutputReceiver& OutputReceiver::operator=(OutputReceiver&& other) noexcept {
  if (this != &other) {
    shut();
    state_ = std::move(other.state_);
    open_readers_ = other.open_readers_;
    kept_ = std::move(other.kept_);
  }
  return *this;
}

OutputReceiver::~OutputReceiver() { shut(); }

void OutputReceiver::shut() {
  if (!state_) return;
  auto st = std::move(state_);
  asio::post(st->strand, [st] {
    st->channel.cancel();
    st->channel.close();
  });
}

asio::awaitable<std::optional<OutputLine>> OutputReceiver::receive() {
  if (!kept_.empty()) {
    OutputLine line = std::move(kept_.front());
    kept_.pop_front();
    co_return line;
  }
  while (state_ && open_readers_ > 0) {
    auto received = co_await state_->channel.async_receive(as_tuple(use_awaitable));
    const asio::error_code ec = std::get<0>(received);
    OutputLine line{std::get<1>(received), std::move(std::get<2>(received))};
    if (ec == asio::error::eof) {
      --open_readers_;
      continue;
    }
    if (ec) co_return std::nullopt;
    // Asked to stop while the line was on its way: keep it for the next call.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      kept_.push_back(std::move(line));
      co_return std::nullopt;
    }
    co_return std::move(line);
  }
  co_return std::nullopt;
}

OutputReceiver read_output_lines(const asio::any_io_executor& executor, int stdout_fd, int stderr_fd,
                                 std::size_t capacity) {
  auto st = std::make_shared<detail::OutputChannelState>(executor, capacity);
  int readers = 0;
  for (const auto& [fd, stream] : {std::pair{stdout_fd, OutputStream::Stdout}, std::pair{stderr_fd, OutputStream::Stderr}}) {
    if (fd < 0) continue;
    ++readers;
    asio::co_spawn(st->strand, forward_output_lines(fd, stream, st), asio::detached);
  }
  return OutputReceiver(st, readers);
}

}  // namespace fenlatch_core::process
