#include "fenlatch_core/vault_stats.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <vector>

#include "fenlatch_core/json_fields.hpp"

namespace fenlatch_core::vault {

namespace {

constexpr std::string_view EXPECTED = "struct SecureVaultStats";

// The shortest digits that read back as `v`, with ".0" after a whole number,
// the way the cached text has always shown it.
std::string shortest_double(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, ec == std::errc() ? end : buf);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

nlohmann::ordered_json SecureVaultStats::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["total_restore_size"] = total_restore_size;
  j["latest_restore_size"] = latest_restore_size;
  j["total_raw_size"] = total_raw_size;
  j["saved_dedup_size"] = saved_dedup_size;
  if (std::isfinite(dedup_percentage)) {
    j["dedup_percentage"] = dedup_percentage;
  } else {
    j["dedup_percentage"] = nullptr;
  }
  return j;
}

std::string SecureVaultStats::serialize() const {
  const std::string pct = std::isfinite(dedup_percentage) ? shortest_double(dedup_percentage) : "null";
  return fmt::format(
      R"({{"total_restore_size":{},"latest_restore_size":{},"total_raw_size":{},"saved_dedup_size":{},"dedup_percentage":{}}})",
      total_restore_size, latest_restore_size, total_raw_size, saved_dedup_size, pct);
}

Result<SecureVaultStats> SecureVaultStats::deserialize(std::string_view text) {
  auto record = json_fields::read_record(text, EXPECTED, true);
  if (!record) return record.error();
  static const std::vector<std::string_view> names = {"total_restore_size", "latest_restore_size", "total_raw_size",
                                                       "saved_dedup_size", "dedup_percentage"};
  if (auto named = json_fields::name_elements(*record, names, EXPECTED); !named) return named.error();
  json_fields::Fields f(record->members);
  SecureVaultStats s;
  s.total_restore_size = f.u64("total_restore_size", true).value_or(0);
  s.latest_restore_size = f.u64("latest_restore_size", true).value_or(0);
  s.total_raw_size = f.u64("total_raw_size", true).value_or(0);
  s.saved_dedup_size = f.u64("saved_dedup_size", true).value_or(0);
  s.dedup_percentage = f.f64("dedup_percentage", true).value_or(0.0);
  if (f.error) return *f.error;
  return s;
}

std::string SecureVaultStats::debug_text() const {
  return fmt::format(
      "SecureVaultStats {{ total_restore_size: {}, latest_restore_size: {}, total_raw_size: {}, saved_dedup_size: {}, "
      "dedup_percentage: {} }}",
      total_restore_size, latest_restore_size, total_raw_size, saved_dedup_size, shortest_double(dedup_percentage));
}

void SecureVaultStats::recompute_savings() {
  saved_dedup_size = total_restore_size > total_raw_size ? total_restore_size - total_raw_size : 0;
  dedup_percentage = total_restore_size == 0
                         ? 0.0
                         : static_cast<double>(saved_dedup_size) / static_cast<double>(total_restore_size) * 100.0;
}

}  // namespace fenlatch_core::vault
