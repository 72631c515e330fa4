// What "restic stats --json" printed, as the worker reads it for a vault's
// statistics: any output either fails to read or gives totals that, written
// out again as the engine writes them, read back to the same totals.
// Links: snapwright_lib

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backup/vault_stats.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = snapwright::backup::parse_restic_stats_output(text);
  if (!read) {
    if (read.error().message.empty()) std::abort();
    return 0;
  }
  nlohmann::json again = {{"total_size", read->total_size}, {"snapshots_count", 1}};
  if (read->total_file_count) again["total_file_count"] = *read->total_file_count;
  if (read->total_blob_count) again["total_blob_count"] = *read->total_blob_count;
  const std::string written = again.dump();
  auto back = snapwright::backup::parse_restic_stats_output(written);
  if (!back || back->total_size != read->total_size || back->total_file_count != read->total_file_count ||
      back->total_blob_count != read->total_blob_count) {
    std::abort();
  }
  return 0;
}
