#pragma once
// The repository statistics record: what restoring everything or the latest
// snapshot would write, what the repository really stores, and what
// deduplication saves. Its JSON text is cached in local_config
// "cached_secure_vault_stats" and sent as the "stats" of a statistics reply.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "fenlatch_core/result.hpp"

namespace fenlatch_core::vault {

inline constexpr const char* CACHED_STATS_KEY = "cached_secure_vault_stats";

struct SecureVaultStats {
  std::uint64_t total_restore_size = 0;
  std::uint64_t latest_restore_size = 0;
  std::uint64_t total_raw_size = 0;
  std::uint64_t saved_dedup_size = 0;
  double dedup_percentage = 0.0;

  // Compact JSON, the five keys in field order; a percentage that is not a
  // finite number is written as null. A finite one is written in the
  // shortest form that reads back as the same number ("60.0").
  std::string serialize() const;
  // The same as a JSON value (for a reply's "stats").
  nlohmann::ordered_json to_json() const;
  // An object with all five keys (unknown keys skipped, none twice) or an
  // array of the five values in field order. The sizes must be non-negative
  // integers within 64 bits; the percentage any JSON number, never null.
  static Result<SecureVaultStats> deserialize(std::string_view text);
  // "SecureVaultStats { total_restore_size: 1, ..., dedup_percentage: 60.0 }"
  std::string debug_text() const;

  // saved = restore - raw (0 when raw is larger); percentage = saved of
  // restore in percent (0.0 when restore is 0).
  void recompute_savings();

  bool operator==(const SecureVaultStats&) const = default;
};

}  // namespace fenlatch_core::vault
