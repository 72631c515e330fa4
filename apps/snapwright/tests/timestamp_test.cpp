// UTC time texts of cloud rows, from whole Unix seconds.
#include "config/host_identity.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

namespace config = snapwright::config;

TEST(UtcTimestamp, Table) {
  struct Case {
    std::uint64_t seconds;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {59, "1970-01-01T00:00:59Z"},
      {86399, "1970-01-01T23:59:59Z"},
      {68169600, "1972-02-29T00:00:00Z"},            // first leap day after the epoch
      {951782400, "2000-02-29T00:00:00Z"},           // 2000 is divisible by 400: a leap year
      {951868799, "2000-02-29T23:59:59Z"},
      {951868800, "2000-03-01T00:00:00Z"},
      {978307199, "2000-12-31T23:59:59Z"},           // day 366 of a leap year
      {4107456000, "2100-02-28T00:00:00Z"},
      {4107542400, "2100-03-01T00:00:00Z"},          // 2100 is not: no 29 February
      {4102444800, "2100-01-01T00:00:00Z"},
      {13574563200, "2400-02-29T00:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "10000-01-01T00:00:00Z"},       // a fifth year digit, nothing cut
      {253433923200, "10001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(config::format_epoch_utc_timestamp(c.seconds), c.text) << c.seconds;

  // The largest input still gives a well-formed text (year of twelve digits;
  // checked against the days-from-civil formula).
  const std::string last = config::format_epoch_utc_timestamp(UINT64_MAX);
  EXPECT_EQ(last, "584554051223-11-09T07:00:15Z");
}

TEST(UtcTimestamp, AgreesWithTheCLibraryOverFourHundredYears) {
  // One instant per 9 days and 7 seconds from 1970 to past 2370: every
  // month length and leap rule is crossed many times.
  for (std::uint64_t t = 0; t < 12'700'000'000ull; t += 9 * 86400 + 7) {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    ASSERT_NE(::gmtime_r(&tt, &tm), nullptr);
    char want[32];
    std::strftime(want, sizeof want, "%Y-%m-%dT%H:%M:%SZ", &tm);
    ASSERT_EQ(config::format_epoch_utc_timestamp(t), want) << t;
  }
}

TEST(UtcTimestamp, NowIsTheSystemClock) {
  // Read as precisely as the product reads it: time() reads a coarse copy of
  // the system clock that can lag it by a tick, and so at the turn of a
  // second be one behind.
  const auto seconds_now = [] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  };
  const std::uint64_t before = seconds_now();
  const std::uint64_t now = config::now_unix_seconds();
  const std::uint64_t after = seconds_now();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}
