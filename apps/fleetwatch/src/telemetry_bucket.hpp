#pragma once
// The key-value bucket that holds each node's latest telemetry record.
//
// A bus server that comes back without its store, or a token holder who
// removes the bucket, leaves every later put without a stream to land in
// ("No responders available for request"). The bucket is then made again
// by the put that meets it missing, which then stores its record: the
// bucket is back on the pass that found it gone, not at the next start.

#include <asio.hpp>
#include <cstdint>
#include <string>
#include <utility>

#include "fenlatch_core/bus.hpp"
#include "fenlatch_core/result.hpp"

namespace fleetwatch {

class TelemetryBucket {
 public:
  TelemetryBucket() = default;

  // Opens the bucket `name`, creating it when it cannot be opened (the
  // note of why is logged); an error when it can be neither.
  static asio::awaitable<fenlatch_core::Result<TelemetryBucket>> open(fenlatch_core::bus::JetStream js,
                                                                      std::string name);
  bool valid() const { return kv_.valid(); }

  // Stores the value under `key` and yields its revision. A put that fails
  // while the connection is up and the server has no such bucket makes the
  // bucket again and puts once more; any other failure is the put's own.
  asio::awaitable<fenlatch_core::Result<std::uint64_t>> put(std::string key, std::string value);

 private:
  TelemetryBucket(fenlatch_core::bus::JetStream js, std::string name, fenlatch_core::bus::KeyValue kv)
      : js_(std::move(js)), name_(std::move(name)), kv_(std::move(kv)) {}

  fenlatch_core::bus::JetStream js_;
  std::string name_;
  fenlatch_core::bus::KeyValue kv_;
};

}  // namespace fleetwatch
