#include "fenlatch_core/vault_stats.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <vector>

#include "fenlatch_core/json_document.hpp"

namespace fenlatch_core::vault {

namespace {

constexpr std::string_view EXPECTED = "struct SecureVaultStats";
constexpr std::string_view NAMES[] = {"total_restore_size", "latest_restore_size", "total_raw_size",
                                      "saved_dedup_size", "dedup_percentage"};
const json::FieldKeys KEYS[] = {{NAMES[0]}, {NAMES[1]}, {NAMES[2]}, {NAMES[3]}, {NAMES[4]}};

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
  auto doc = json::read_document(text);
  if (!doc) return doc.error();
  std::vector<const json::Value*> picked;
  if (doc->is_object()) {
    auto p = json::pick_fields(*doc, KEYS);
    if (!p) return p.error();
    picked = std::move(p).value();
  } else if (doc->is_array()) {
    if (doc->items.size() != std::size(NAMES)) {
      return Error("invalid length " + std::to_string(doc->items.size()) + ", expected " + std::string(EXPECTED) +
                   " with " + std::to_string(std::size(NAMES)) + " elements");
    }
    for (const auto& item : doc->items) picked.push_back(&item);
  } else {
    return Error("invalid type: " + std::string(json::kind_name(*doc)) + ", expected " + std::string(EXPECTED));
  }
  json::FieldReader f(std::move(picked), NAMES);
  SecureVaultStats s;
  s.total_restore_size = f.u64(0, true).value_or(0);
  s.latest_restore_size = f.u64(1, true).value_or(0);
  s.total_raw_size = f.u64(2, true).value_or(0);
  s.saved_dedup_size = f.u64(3, true).value_or(0);
  s.dedup_percentage = f.f64(4, true).value_or(0.0);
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
