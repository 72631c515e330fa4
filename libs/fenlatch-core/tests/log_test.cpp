#include "fenlatch_core/log.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "fenlatch_test/log_capture.hpp"
#include "fenlatch_test/support.hpp"

namespace flog = fenlatch_core::log;

namespace {

// 2026-03-04T05:06:07.000089Z
spdlog::log_clock::time_point fixed_time() {
  return spdlog::log_clock::time_point(std::chrono::seconds(1772600767) + std::chrono::microseconds(89));
}

TEST(LineFormat, EveryLevelHasItsAlignedNameAndOnlyTheLevelIsColoured) {
  struct Case {
    spdlog::level::level_enum level;
    const char* plain;
    const char* coloured;
  };
  const Case cases[] = {
      {spdlog::level::trace, "2026-03-04T05:06:07.000089Z TRACE fenlatch_core::telemetry: hello x=1\n",
       "2026-03-04T05:06:07.000089Z \x1b[35mTRACE\x1b[0m fenlatch_core::telemetry: hello x=1\n"},
      {spdlog::level::debug, "2026-03-04T05:06:07.000089Z DEBUG fenlatch_core::telemetry: hello x=1\n",
       "2026-03-04T05:06:07.000089Z \x1b[34mDEBUG\x1b[0m fenlatch_core::telemetry: hello x=1\n"},
      {spdlog::level::info, "2026-03-04T05:06:07.000089Z  INFO fenlatch_core::telemetry: hello x=1\n",
       "2026-03-04T05:06:07.000089Z \x1b[32m INFO\x1b[0m fenlatch_core::telemetry: hello x=1\n"},
      {spdlog::level::warn, "2026-03-04T05:06:07.000089Z  WARN fenlatch_core::telemetry: hello x=1\n",
       "2026-03-04T05:06:07.000089Z \x1b[33m WARN\x1b[0m fenlatch_core::telemetry: hello x=1\n"},
      {spdlog::level::err, "2026-03-04T05:06:07.000089Z ERROR fenlatch_core::telemetry: hello x=1\n",
       "2026-03-04T05:06:07.000089Z \x1b[31mERROR\x1b[0m fenlatch_core::telemetry: hello x=1\n"},
  };
  for (const auto& c : cases) {
    spdlog::details::log_msg msg(fixed_time(), spdlog::source_loc{}, "fenlatch_core::telemetry", c.level,
                                 "hello x=1");
    EXPECT_EQ(flog::LineSink::format(msg, false), c.plain);
    EXPECT_EQ(flog::LineSink::format(msg, true), c.coloured);
  }
}

TEST(LineFormat, CredentialsInEveryWebAddressOfAMessageAreMasked) {
  spdlog::details::log_msg msg(fixed_time(), spdlog::source_loc{}, "patchwarden", spdlog::level::info,
                               "Download URL: https://u:pw1@h1/a, mirror http://tok@h2/b, path /x@y");
  EXPECT_EQ(flog::LineSink::format(msg, false),
            "2026-03-04T05:06:07.000089Z  INFO patchwarden: Download URL: https://u:***@h1/a, mirror "
            "http://***@h2/b, path /x@y\n");
}

TEST(LineFormat, SinkWritesWholeLinesToItsStream) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  {
    flog::LineSink sink(out, false);
    spdlog::details::log_msg a(fixed_time(), spdlog::source_loc{}, "ledgerkeep", spdlog::level::info, "one");
    spdlog::details::log_msg b(fixed_time(), spdlog::source_loc{}, "ledgerkeep", spdlog::level::err, "two");
    sink.log(a);
    sink.log(b);
  }
  std::rewind(out);
  char buf[256] = {0};
  const auto n = std::fread(buf, 1, sizeof buf - 1, out);
  std::fclose(out);
  EXPECT_EQ(std::string(buf, n),
            "2026-03-04T05:06:07.000089Z  INFO ledgerkeep: one\n"
            "2026-03-04T05:06:07.000089Z ERROR ledgerkeep: two\n");
}

TEST(LineFormat, ColourIsOffOnlyForANonEmptyNoColor) {
  struct Case {
    const char* value;
    bool colour;
  };
  const Case cases[] = {{nullptr, true}, {"", true}, {"1", false}, {"false", false}, {"\xff\xfe", true}};
  for (const auto& c : cases) {
    fenlatch_test::ScopedEnv env("NO_COLOR", c.value);
    EXPECT_EQ(flog::colour_from_environment(), c.colour) << (c.value ? c.value : "(unset)");
  }
}

TEST(TargetLog, EventsCarryTheirTargetAndEveryLevelIsKept) {
  fenlatch_test::LogCapture capture;
  constexpr flog::Target LOG{"fenlatch_core::db"};
  LOG.debug("[publish_db_write] key {}", "a");
  LOG.error("broken: {}", 42);
  const std::string text = capture.text();
  EXPECT_NE(text.find("[fenlatch_core::db] [debug] [publish_db_write] key a"), std::string::npos) << text;
  EXPECT_NE(text.find("[fenlatch_core::db] [error] broken: 42"), std::string::npos) << text;
}

}  // namespace
