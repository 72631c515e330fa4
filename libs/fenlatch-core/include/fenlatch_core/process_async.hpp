#pragma once
// The asynchronous side of the process layer: waiting for a child without
// blocking a thread, and reading a child's output pipes line by line into one
// bounded channel.
//
// Lines are the bytes up to a newline; the newline and a carriage return right
// before it are dropped; a last line without a newline still counts. Bytes
// that are not UTF-8 are replaced (U+FFFD) and reading goes on: a reader never
// closes its pipe early because of a line's content, since a child writing to
// a closed pipe dies of SIGPIPE.

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "fenlatch_core/process.hpp"
#include "fenlatch_core/result.hpp"

namespace fenlatch_core::process {

// Resolves when the child has ended and is reaped. Cancellable (a time limit
// or "first of" may abandon it); the child is then neither killed nor reaped.
asio::awaitable<Result<ExitStatus>> async_wait(Child& child);

enum class OutputStream { Stdout, Stderr };

// One line of a child's output, tagged by its stream.
struct OutputLine {
  OutputStream stream = OutputStream::Stdout;
  std::string text;
  bool operator==(const OutputLine&) const = default;
};

namespace detail {
struct OutputChannelState;
}

// The receiving end of a child's output channel. Each stream's lines arrive in
// order; the two streams interleave as their lines arrive.
class OutputReceiver {
 public:
  OutputReceiver() = default;
  explicit OutputReceiver(std::shared_ptr<detail::OutputChannelState> state, int readers);
  OutputReceiver(OutputReceiver&&) noexcept = default;
  OutputReceiver& operator=(OutputReceiver&& other) noexcept;
  OutputReceiver(const OutputReceiver&) = delete;
  OutputReceiver& operator=(const OutputReceiver&) = delete;
  // Dropping the receiver makes the readers stop at their next send and close
  // their pipes.
  ~OutputReceiver();

  // The next line; nothing once every stream has ended. One caller at a time.
  // It may be raced against other events ("first of", awaitable operators)
  // by a task that runs on a strand: a line that arrives just as the wait is
  // cancelled is then kept for the next call, never lost. (On a plain
  // multi-threaded executor the losing branch's line could be dropped.)
  asio::awaitable<std::optional<OutputLine>> receive();

 private:
  void shut();
  std::shared_ptr<detail::OutputChannelState> state_;
  int open_readers_ = 0;
  std::deque<OutputLine> kept_;
};

// Starts one reader task per pipe on `executor` (each takes ownership of its
// descriptor; -1 means that stream is absent) feeding a channel of
// `capacity` lines; a full channel makes the readers wait, so the child is
// slowed down rather than its output dropped.
OutputReceiver read_output_lines(const asio::any_io_executor& executor, int stdout_fd, int stderr_fd,
                                 std::size_t capacity);

}  // namespace fenlatch_core::process
