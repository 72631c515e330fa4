#pragma once
// Sampling the host into a telemetry record: smoothed processor load,
// smoothed disk and network rates, temperature, disks, power and the engine
// uptimes. The sampler owns the state kept from one sample to the next.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "fenlatch_core/host_info.hpp"
#include "fenlatch_core/power.hpp"
#include "snapshot.hpp"

namespace fleetwatch {

// Turns a cumulative byte counter into a smoothed rate.
class RateFilter {
 public:
  static constexpr double WEIGHT = 0.4;
  // Feeds one reading `dt` seconds after the previous one; the smoothed rate
  // in whole bytes per second.
  std::uint64_t update(std::uint64_t counter, double dt);
  void reset() { *this = RateFilter(); }

 private:
  bool has_previous_ = false;
  std::uint64_t previous_ = 0;
  double smoothed_ = 0;
};

// Mean of the sensors that measure the processor package, in degrees
// Celsius; nothing when none qualifies.
std::optional<double> processor_temperature(const std::vector<fenlatch_core::host::Sensor>& sensors);

// Who this record is about, for one pass.
struct RecordIdentity {
  std::string node_id;
  std::string tenant_id;
  std::string display_name;
};

// Host facts read once at start, "unknown" where the host says nothing.
struct StaticFacts {
  std::string hostname;
  std::string platform;
  std::string os_version;
  static StaticFacts from(const fenlatch_core::host::HostFacts& facts);
};

struct Sample {
  NodeTelemetrySnapshot snapshot;
  // Memory in use as a share of physical memory, 0 to 100.
  double ram_usage_pct = 0;
};

class HostSampler {
 public:
  using Clock = std::chrono::steady_clock;

  // `started` is when the agent started (its own uptime counts from there);
  // `first_sample_base` is the previous-sample instant of the first sample.
  HostSampler(fenlatch_core::host::HostReader& reader, StaticFacts facts, Clock::time_point started,
              Clock::time_point first_sample_base);

  // The head of every pass: processors, memory and every listed disk.
  void refresh_head();

  // One record. `now` and `wall_now` are the pass's clocks; `uptimes` is a
  // copy of what the heartbeat collector heard.
  Sample sample(const RecordIdentity& who, Clock::time_point now, std::chrono::system_clock::time_point wall_now,
                EngineUptimes uptimes, const fenlatch_core::power::PowerStatus& power);

 private:
  fenlatch_core::host::HostReader& reader_;
  StaticFacts facts_;
  Clock::time_point started_;
  Clock::time_point previous_sample_;
  double previous_cpu_ = 0;
  RateFilter disk_read_, disk_write_, net_recv_, net_sent_;
};

}  // namespace fleetwatch
