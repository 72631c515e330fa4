#include "fenlatch_core/smart_log.hpp"

#include <algorithm>
#include <limits>

#include "fenlatch_core/utils.hpp"

namespace fenlatch_core::telemetry {

namespace {

constexpr std::uint64_t NVME_DATA_UNIT_BYTES = 512'000;
constexpr std::uint64_t ATA_LBA_BYTES = 512;
constexpr std::string_view WHITE_SPACE = " \t\n\r\f\v";

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// The text between the line's first ":" and the next one (or the end), trimmed.
std::string_view value_after_colon(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  std::string_view rest = line.substr(colon + 1);
  return utils::trim(rest.substr(0, rest.find(':')));
}

std::string without(std::string_view text, char drop) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c != drop) out += c;
  }
  return out;
}

std::string_view first_word(std::string_view text) {
  const auto b = text.find_first_not_of(WHITE_SPACE);
  if (b == std::string_view::npos) return {};
  text.remove_prefix(b);
  return text.substr(0, text.find_first_of(WHITE_SPACE));
}

std::string_view last_word(std::string_view text) {
  const auto e = text.find_last_not_of(WHITE_SPACE);
  if (e == std::string_view::npos) return {};
  text = text.substr(0, e + 1);
  const auto b = text.find_last_of(WHITE_SPACE);
  return b == std::string_view::npos ? text : text.substr(b + 1);
}

// A counter times its unit; a product beyond 64 bits is no value rather than
// a wrapped, plausible-looking one.
std::optional<std::uint64_t> scaled(std::optional<std::uint64_t> count, std::uint64_t unit) {
  if (!count || *count > std::numeric_limits<std::uint64_t>::max() / unit) return std::nullopt;
  return *count * unit;
}

template <class T>
void set_if(std::optional<T>& field, std::optional<T> value) {
  if (value) field = std::move(value);
}

void apply_line(SmartLogMetrics& m, std::string_view line) {
  const std::string lower = utils::lowercase_for_match(line);
  const std::string_view l = lower;
  const std::string_view value = value_after_colon(line);

  if (l.starts_with("serial number:")) {
    const std::string v = utils::lowercase_for_match(value);
    if (v != "unknown" && v != "none") m.serial_number = std::string(value);
  } else if (l.starts_with("model number:") || l.starts_with("device model:")) {
    m.model = std::string(value);
  } else if (contains(l, "data units read:") || contains(l, "data units written:")) {
    // "1,234,567 [632 GB]": the count before the bracketed size.
    const std::string count = without(utils::trim(value.substr(0, value.find('['))), ',');
    set_if(contains(l, "data units read:") ? m.bytes_read : m.bytes_written,
           scaled(utils::parse_u64(count), NVME_DATA_UNIT_BYTES));
  } else if (contains(l, "total lbas read:") || contains(l, "total lbas written:")) {
    set_if(contains(l, "total lbas read:") ? m.bytes_read : m.bytes_written,
           scaled(utils::parse_u64(without(value, ',')), ATA_LBA_BYTES));
  } else if (l.starts_with("temperature:")) {
    set_if(m.temperature_c, utils::parse_i32(first_word(value)));
  } else if (contains(l, "temperature_celsius") || contains(l, "airflow_temperature_cel")) {
    // The raw value ends the attribute row; a row that ends in a bracketed
    // minimum and maximum gives none.
    set_if(m.temperature_c, utils::parse_i32(last_word(line)));
  } else if (l.starts_with("percentage used:")) {
    // The drive counts wear used from 0 up (past 100 when worn beyond its
    // rating); a negative count is no reading, and the life left stays a
    // percentage.
    if (const auto used = utils::parse_i32(first_word(without(value, '%'))); used && *used >= 0)
      m.wear_life_pct = std::max(0, 100 - *used);
  } else if (l.starts_with("unsafe shutdowns:")) {
    set_if(m.unsafe_shutdowns, utils::parse_i32(without(value, ',')));
  } else if (l.starts_with("power on hours:")) {
    set_if(m.power_on_hours, utils::parse_u64(without(value, ',')));
  } else if (l.starts_with("power cycles:")) {
    set_if(m.power_cycles, utils::parse_u64(without(value, ',')));
  }
}

}  // namespace

SmartLogMetrics parse_smart_log_metrics(std::string_view report) {
  SmartLogMetrics metrics;
  for (const std::string_view line : utils::split_lines(report)) apply_line(metrics, line);
  return metrics;
}

}  // namespace fenlatch_core::telemetry
