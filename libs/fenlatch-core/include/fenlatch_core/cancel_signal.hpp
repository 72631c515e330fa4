#pragma once
// A one-shot cancel channel without payload: the sending end fires it at most
// once; dropping the sending end without firing closes it. The receiving end
// learns which of the two happened, at once when it already has. A wait can
// be cancelled (a time limit, "first of") and taken up again; the waiting
// task must run on a strand, as every task does.

#include <asio.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace fenlatch_core::runtime {

enum class CancelOutcome { Fired, Closed };

namespace detail {
struct CancelState;
}

class CancelSender {
 public:
  CancelSender() = default;
  CancelSender(CancelSender&&) noexcept = default;
  CancelSender& operator=(CancelSender&& other) noexcept;
  CancelSender(const CancelSender&) = delete;
  CancelSender& operator=(const CancelSender&) = delete;
  // Closes the channel unless it was fired.
  ~CancelSender();

  bool valid() const { return state_ != nullptr; }
  // Fires the channel; never waits. Later sends do nothing.
  void send();

 private:
  friend std::pair<CancelSender, class CancelReceiver> make_cancel_channel();
  explicit CancelSender(std::shared_ptr<detail::CancelState> s) : state_(std::move(s)) {}
  void close();
  std::shared_ptr<detail::CancelState> state_;
};

class CancelReceiver {
 public:
  CancelReceiver() = default;
  CancelReceiver(CancelReceiver&&) noexcept = default;
  CancelReceiver& operator=(CancelReceiver&&) noexcept = default;
  CancelReceiver(const CancelReceiver&) = delete;
  CancelReceiver& operator=(const CancelReceiver&) = delete;

  bool valid() const { return state_ != nullptr; }
  // Fired or closed as soon as either has happened. One waiter at a time. A
  // receiver without a channel never completes (until cancelled).
  asio::awaitable<CancelOutcome> wait();
  // What has happened so far, without waiting.
  std::optional<CancelOutcome> poll() const;

 private:
  friend std::pair<CancelSender, CancelReceiver> make_cancel_channel();
  explicit CancelReceiver(std::shared_ptr<detail::CancelState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::CancelState> state_;
};

std::pair<CancelSender, CancelReceiver> make_cancel_channel();

}  // namespace fenlatch_core::runtime
