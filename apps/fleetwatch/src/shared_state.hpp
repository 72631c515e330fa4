#pragma once
// What the telemetry loop shares with its side tasks. Each piece has its own
// lock, held only while a value is copied in or out, never across a wait.

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "fenlatch_core/governor.hpp"
#include "snapshot.hpp"

namespace fleetwatch {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }
  // Runs fn on the value under the lock; fn must not wait.
  template <class F>
  auto with(F&& fn) {
    std::lock_guard lock(mu_);
    return fn(value_);
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

struct CloudCredentials {
  std::string base_url;
  std::string anon_key;
  std::string access_token;

  bool complete() const { return !base_url.empty() && !anon_key.empty() && !access_token.empty(); }
};

using EngineUptimeMap = Guarded<EngineUptimes>;
using NodeIdSlot = Guarded<std::string>;
using SharedCredentials = Guarded<CloudCredentials>;
using SharedGovernor = Guarded<fenlatch_core::governor::TelemetryGovernor>;

struct SharedState {
  EngineUptimeMap uptimes;
  NodeIdSlot node_id;
  SharedCredentials credentials;
  SharedGovernor governor;
};

}  // namespace fleetwatch
