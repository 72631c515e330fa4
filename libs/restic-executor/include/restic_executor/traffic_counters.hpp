#pragma once
// Bytes relayed by the loopback tunnel proxy, process-wide. Every copy task of
// every proxied connection adds to them; the transfer-speed reader takes plain
// atomic reads. Only ordering-free increments and whole resets happen, so
// relaxed operations are enough.

#include <atomic>
#include <cstdint>

namespace restic_executor::restic_backup_tunnel_proxy {

// Client (the engine) to destination (the storage): the upload.
inline std::atomic<std::uint64_t> PROXY_UPLOAD_BYTES{0};
// Destination back to the client: the download.
inline std::atomic<std::uint64_t> PROXY_DOWNLOAD_BYTES{0};

// Sets both counters back to 0; every start of the proxy does this.
inline void reset_restic_backup_proxy_atomic_counters() {
  PROXY_UPLOAD_BYTES.store(0, std::memory_order_relaxed);
  PROXY_DOWNLOAD_BYTES.store(0, std::memory_order_relaxed);
}

}  // namespace restic_executor::restic_backup_tunnel_proxy
