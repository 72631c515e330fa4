#pragma once
// A program's durable consumer deleted under it, as a token holder may: the
// program makes it anew, and the new consumer hands out again everything
// the stream keeps.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "fenlatch_core/bus.hpp"
#include "fenlatch_test/bus_peer.hpp"
#include "fenlatch_test/support.hpp"

namespace fenlatch_test {

// Deletes `durable` of `stream`, then waits until the consumer the program
// made anew has handed out the message at `sequence` again and seen all it
// handed out settled.
inline ::testing::AssertionResult delete_consumer_and_wait_handed_out_again(BusPeer& peer, const std::string& stream,
                                                                            const std::string& durable,
                                                                            std::uint64_t sequence,
                                                                            std::chrono::milliseconds limit) {
  const auto removed = peer.call([stream, durable](fenlatch_core::bus::Client& c)
                                     -> asio::awaitable<fenlatch_core::Status> {
    auto js = c.jetstream();
    if (!js) co_return js.error();
    std::string stream_name = stream;
    std::string durable_name = durable;
    co_return co_await js->delete_consumer(std::move(stream_name), std::move(durable_name));
  });
  if (!removed.ok()) return ::testing::AssertionFailure() << "the consumer was not deleted: " << removed.error().message;
  const bool again = wait_until(
      [&] {
        const auto info = peer.consumer_info(stream, durable);
        return info.ok() && info->delivered_stream >= sequence && info->ack_pending == 0;
      },
      limit, std::chrono::milliseconds(50));
  if (!again) return ::testing::AssertionFailure() << "no consumer made anew handed message " << sequence << " out and settled it";
  return ::testing::AssertionSuccess();
}

}  // namespace fenlatch_test
