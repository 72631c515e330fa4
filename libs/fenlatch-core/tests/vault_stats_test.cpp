#include "fenlatch_core/vault_stats.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using fenlatch_core::vault::SecureVaultStats;

TEST(SecureVaultStats, WritesTheFiveKeysInFieldOrderAndReadsThemBack) {
  struct Case {
    SecureVaultStats stats;
    const char* text;
  };
  const Case cases[] = {
      {{3221225472, 1825361920, 1288490188, 1932735284, 60.0},
       R"({"total_restore_size":3221225472,"latest_restore_size":1825361920,"total_raw_size":1288490188,"saved_dedup_size":1932735284,"dedup_percentage":60.0})"},
      {{0, 0, 0, 0, 0.0},
       R"({"total_restore_size":0,"latest_restore_size":0,"total_raw_size":0,"saved_dedup_size":0,"dedup_percentage":0.0})"},
      {{1000, 10, 250, 750, 75.0},
       R"({"total_restore_size":1000,"latest_restore_size":10,"total_raw_size":250,"saved_dedup_size":750,"dedup_percentage":75.0})"},
      {{3, 1, 2, 1, 100.0 / 3.0},
       R"({"total_restore_size":3,"latest_restore_size":1,"total_raw_size":2,"saved_dedup_size":1,"dedup_percentage":33.333333333333336})"},
      {{18446744073709551615ull, 1, 0, 18446744073709551615ull, 1e-7},
       R"({"total_restore_size":18446744073709551615,"latest_restore_size":1,"total_raw_size":0,"saved_dedup_size":18446744073709551615,"dedup_percentage":1e-07})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.stats.serialize(), c.text);
    EXPECT_EQ(c.stats.to_json().dump(), nlohmann::ordered_json::parse(c.text).dump());
    auto back = SecureVaultStats::deserialize(c.stats.serialize());
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, c.stats);
  }
}

TEST(SecureVaultStats, APercentageThatIsNotANumberIsWrittenAsNullAndNotReadBack) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    SecureVaultStats s{1, 2, 3, 4, bad};
    const std::string text = s.serialize();
    EXPECT_EQ(text,
              R"({"total_restore_size":1,"latest_restore_size":2,"total_raw_size":3,"saved_dedup_size":4,"dedup_percentage":null})");
    EXPECT_TRUE(s.to_json()["dedup_percentage"].is_null());
    EXPECT_FALSE(SecureVaultStats::deserialize(text).ok());
  }
}

TEST(SecureVaultStats, ReaderTakesObjectsAndArraysAndRefusesEverythingElse) {
  struct Case {
    const char* text;
    bool ok;
    const char* error_part;  // part of the error text when refused
  };
  const Case cases[] = {
      {R"({"dedup_percentage":5,"saved_dedup_size":4,"total_raw_size":3,"latest_restore_size":2,"total_restore_size":1})",
       true, ""},
      {R"({"total_restore_size":1,"latest_restore_size":2,"total_raw_size":3,"saved_dedup_size":4,"dedup_percentage":5.0,"extra":{"a":[1,{"b":null}]}})",
       true, ""},
      {R"([1,2,3,4,5.0])", true, ""},
      {"  [1,2,3,4,5]\n", true, ""},
      {R"([1,2,3,4])", false, "invalid length 4"},
      {R"([1,2,3,4,5,6])", false, "invalid length 6"},
      {R"({"total_restore_size":1,"latest_restore_size":2,"total_raw_size":3,"saved_dedup_size":4})", false,
       "missing field `dedup_percentage`"},
      {R"({"total_restore_size":1,"total_restore_size":1,"latest_restore_size":2,"total_raw_size":3,"saved_dedup_size":4,"dedup_percentage":5})",
       false, "duplicate field `total_restore_size`"},
      {R"({"total_restore_size":-1,"latest_restore_size":2,"total_raw_size":3,"saved_dedup_size":4,"dedup_percentage":5})",
       false, "total_restore_size"},
      {R"({"total_restore_size":1.0,"latest_restore_size":2,"total_raw_size":3,"saved_dedup_size":4,"dedup_percentage":5})",
       false, "total_restore_size"},
      {R"({"total_restore_size":18446744073709551616,"latest_restore_size":2,"total_raw_size":3,"saved_dedup_size":4,"dedup_percentage":5})",
       false, "total_restore_size"},
      {R"({"total_restore_size":"1","latest_restore_size":2,"total_raw_size":3,"saved_dedup_size":4,"dedup_percentage":5})",
       false, "total_restore_size"},
      {R"({"total_restore_size":1,"latest_restore_size":2,"total_raw_size":3,"saved_dedup_size":4,"dedup_percentage":"5"})",
       false, "dedup_percentage"},
      {R"("stats")", false, "expected struct SecureVaultStats"},
      {"42", false, "expected struct SecureVaultStats"},
      {"", false, ""},
      {"not json", false, ""},
      {R"({"total_restore_size":1,"latest_restore_size":2,"total_raw_size":3,"saved_dedup_size":4,"dedup_percentage":5} x)",
       false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = SecureVaultStats::deserialize(c.text);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? std::string() : r.error().message);
    if (c.ok) {
      EXPECT_EQ(*r, (SecureVaultStats{1, 2, 3, 4, 5.0}));
    } else {
      EXPECT_NE(r.error().message.find(c.error_part), std::string::npos) << r.error().message;
    }
  }
}

TEST(SecureVaultStats, DebugFormAndSavings) {
  SecureVaultStats s{1000, 400, 250, 0, 0.0};
  s.recompute_savings();
  EXPECT_EQ(s.saved_dedup_size, 750u);
  EXPECT_EQ(s.dedup_percentage, 75.0);
  EXPECT_EQ(s.debug_text(),
            "SecureVaultStats { total_restore_size: 1000, latest_restore_size: 400, total_raw_size: 250, "
            "saved_dedup_size: 750, dedup_percentage: 75.0 }");
  SecureVaultStats raw_larger{100, 1, 250, 9, 9.0};
  raw_larger.recompute_savings();
  EXPECT_EQ(raw_larger.saved_dedup_size, 0u);
  EXPECT_EQ(raw_larger.dedup_percentage, 0.0);
  SecureVaultStats empty{0, 0, 0, 5, 5.0};
  empty.recompute_savings();
  EXPECT_EQ(empty.dedup_percentage, 0.0);
}
