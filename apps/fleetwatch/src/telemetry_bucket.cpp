#include "telemetry_bucket.hpp"

#include "log.hpp"

namespace fleetwatch {

namespace bus = fenlatch_core::bus;
using fenlatch_core::Result;

asio::awaitable<Result<TelemetryBucket>> TelemetryBucket::open(bus::JetStream js, std::string name) {
  std::string opened_name = name;
  auto kv = co_await js.key_value(std::move(opened_name));
  if (!kv) {
    log().error("KV creation note: {}", kv.error().message);
    std::string created_name = name;
    kv = co_await js.create_key_value(std::move(created_name));
    if (!kv) co_return kv.error();
  }
  co_return TelemetryBucket(std::move(js), std::move(name), std::move(*kv));
}

asio::awaitable<Result<std::uint64_t>> TelemetryBucket::put(std::string key, std::string value) {
  std::string first_key = key;
  std::string first_value = value;
  auto put = co_await kv_.put(std::move(first_key), std::move(first_value));
  // While the server is away every put fails, and so would any look.
  if (put || !js_.link_state().connected) co_return put;
  std::string looked_name = name_;
  auto there = co_await js_.key_value(std::move(looked_name));
  // The bucket stands: the put failed for a reason of its own.
  if (there) co_return put;
  log().warn("The bus server has no key-value bucket {} (it came back without its store, or the bucket was "
             "removed): {}; making it again.",
             name_, put.error().message);
  std::string made_name = name_;
  auto made = co_await js_.create_key_value(std::move(made_name));
  if (!made) {
    log().error("Failed to make the key-value bucket {} again: {}", name_, made.error().message);
    co_return put;
  }
  kv_ = std::move(*made);
  log().info("Key-value bucket {} made again.", name_);
  co_return co_await kv_.put(std::move(key), std::move(value));
}

}  // namespace fleetwatch
