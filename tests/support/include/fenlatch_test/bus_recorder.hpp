#pragma once
// Watches the bus the way an operator's tool would, for tests of whole
// programs: a client of its own (on a runtime of its own) that keeps trying
// to connect until a server takes it, subscribes to one subject pattern and
// records every message with the time it arrived. The client reconnects by
// itself when the server comes back after a restart.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fenlatch_core/result.hpp"

namespace fenlatch_test {

struct RecordedMessage {
  std::string subject;
  std::string data;
  std::chrono::steady_clock::time_point at;
};

class BusRecorder {
 public:
  BusRecorder(std::string url, std::string token, std::string subject);
  ~BusRecorder();
  BusRecorder(const BusRecorder&) = delete;
  BusRecorder& operator=(const BusRecorder&) = delete;

  // True once subscribed (bounded wait).
  bool wait_connected(std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::vector<RecordedMessage> messages() const;
  // The first message recorded (in order) for which `pred` holds, waiting
  // at most `limit` for it.
  std::optional<RecordedMessage> wait_for(const std::function<bool(const RecordedMessage&)>& pred,
                                          std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // A plain publish on the recorder's connection, flushed.
  fenlatch_core::Status publish(const std::string& subject, const std::string& data);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fenlatch_test
