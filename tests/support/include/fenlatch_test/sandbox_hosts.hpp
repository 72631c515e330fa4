#pragma once
// Host names private to one sandbox.

#include <memory>
#include <string>

#include "fenlatch_core/result.hpp"

namespace fenlatch_test {

// Makes `name` resolve to 127.0.0.1 for every process of the calling sandbox:
// a copy of /etc/hosts with one more line is bind-mounted over the original in
// the sandbox's own mount namespace, so the machine's file never changes.
// Needed where a client treats loopback addresses specially (restic never
// sends traffic for "localhost" or 127.0.0.1 through a proxy). Refused
// outside the sandbox.
fenlatch_core::Status map_host_to_loopback(const std::string& name);

// A name server that never answers, for the calling sandbox: its resolver
// configuration (bind-mounted over /etc/resolv.conf) names 127.0.0.1 only,
// where this object holds a UDP socket that reads nothing. Every lookup of a
// name that /etc/hosts does not hold then waits for the system resolver's own
// time-outs (`timeout_seconds` per try, two tries). Refused outside the
// sandbox.
class SilentNameServer {
 public:
  static fenlatch_core::Result<std::unique_ptr<SilentNameServer>> start(int timeout_seconds);
  ~SilentNameServer();
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;

 private:
  explicit SilentNameServer(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace fenlatch_test
