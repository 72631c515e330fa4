// Applying the cloud's transport settings row.
#include "transport_settings.hpp"

#include <gtest/gtest.h>

#include "fleetwatch_fixtures.hpp"

using fleetwatch::TransportSettings;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

struct Applied {
  TransportSettings settings;
  std::optional<std::chrono::milliseconds> eco, ac, watching;
  std::chrono::steady_clock::duration window;
};

Applied apply_answer(const json& answer, TransportSettings start = {}) {
  const fenlatch_test::TempDir dir;
  fleetwatch::SharedGovernor governor(fleetwatch_test::governor_in(dir));
  fleetwatch::apply_transport_settings(answer, start, governor);
  return governor.with([&](auto& g) {
    return Applied{start, g.battery_eco_interval, g.ac_background_interval, g.while_watching_interval,
                   g.presence_window};
  });
}

}  // namespace

TEST(TransportSettings, KeysTypesFloorsAndPresenceWindow) {
  TransportSettings off;
  off.use_jetstream = false;
  off.fallback_enabled = false;
  off.http_polling_interval = 33;
  off.telemetry_interval = 44;
  struct Case {
    const char* name;
    json row;
    TransportSettings start;
    TransportSettings expected;
  } cases[] = {
      {"second key when the first is absent", {{"use_jetstream", false}, {"fallback_enabled", false}}, {},
       {false, false, 420, 420}},
      {"first key wins over the second", {{"agent_use_nats_jetstream", false}, {"use_jetstream", true}}, {},
       {false, true, 420, 420}},
      {"first key of the wrong type does not lead to the second",
       {{"agent_use_nats_jetstream", "no"}, {"use_jetstream", false}}, {}, {true, true, 420, 420}},
      {"booleans take only booleans", {{"agent_use_nats_jetstream", 0}, {"fallback_enabled", "false"}}, off, off},
      {"interval floors", {{"agent_http_polling_interval_sec", 0}, {"agent_telemetry_interval_sec", 2}}, {},
       {true, true, 1, 5}},
      {"second interval keys", {{"fallback_interval_sec", 60}, {"telemetry_interval_sec", 90}}, {},
       {true, true, 60, 90}},
      {"fractions are ignored", {{"agent_http_polling_interval_sec", 30.5}, {"agent_telemetry_interval_sec", 9.0}},
       off, off},
      {"negative values come out at the floor",
       {{"agent_http_polling_interval_sec", -5}, {"agent_telemetry_interval_sec", -100}}, {}, {true, true, 1, 5}},
      {"integers past 64 signed bits are ignored", {{"agent_telemetry_interval_sec", 18446744073709551615ull}}, {},
       {true, true, 420, 420}},
      {"values past a day are held to a day", {{"agent_telemetry_interval_sec", 9'000'000'000ll}}, {}, {true, true, 420, 86'400}},
      {"a row without the keys keeps what was set", json::object(), off, off},
  };
  for (const auto& c : cases) {
    const auto got = apply_answer(json::array({c.row}), c.start).settings;
    EXPECT_EQ(got.use_jetstream, c.expected.use_jetstream) << c.name;
    EXPECT_EQ(got.fallback_enabled, c.expected.fallback_enabled) << c.name;
    EXPECT_EQ(got.http_polling_interval, c.expected.http_polling_interval) << c.name;
    EXPECT_EQ(got.telemetry_interval, c.expected.telemetry_interval) << c.name;
  }
}

TEST(TransportSettings, GovernorPeriodsAndPresenceWindow) {
  struct Case {
    json row;
    std::optional<std::chrono::milliseconds> eco, ac, watching;
    std::chrono::seconds window;
  } cases[] = {
      {{{"agent_local_poll_interval_sec", 30}, {"nats_telemetry_sec", 2}}, 30s, 2s, std::nullopt, 10s},
      {{{"agent_local_poll_interval_sec", 0}, {"nats_telemetry_sec", 30.5}}, 1s, std::nullopt, std::nullopt, 10s},
      {{{"browser_ping_interval_sec", 2}}, std::nullopt, std::nullopt, 2s, 10s},
      {{{"browser_ping_interval_sec", 7}}, std::nullopt, std::nullopt, 7s, 21s},
      {{{"browser_ping_interval_sec", std::numeric_limits<std::int64_t>::max()}}, std::nullopt, std::nullopt, 86'400s,
       259'200s},
  };
  for (const auto& c : cases) {
    const auto got = apply_answer(json::array({c.row}));
    EXPECT_EQ(got.eco, c.eco) << c.row.dump();
    EXPECT_EQ(got.ac, c.ac) << c.row.dump();
    EXPECT_EQ(got.watching, c.watching) << c.row.dump();
    EXPECT_EQ(got.window, c.window) << c.row.dump();
  }
}

TEST(TransportSettings, AnswersThatAreNotARowChangeNothing) {
  TransportSettings off;
  off.use_jetstream = false;
  off.telemetry_interval = 77;
  for (const json& answer : {json::array(), json::array({1, 2}), json::object({{"use_jetstream", true}}),
                             json("text"), json::array({json::array({1})})}) {
    const auto got = apply_answer(answer, off);
    EXPECT_FALSE(got.settings.use_jetstream) << answer.dump();
    EXPECT_EQ(got.settings.telemetry_interval, 77u) << answer.dump();
    EXPECT_FALSE(got.ac.has_value()) << answer.dump();
  }
}

TEST(TransportSettings, ALaterRowWithoutAKeyKeepsTheEarlierValue) {
  const fenlatch_test::TempDir dir;
  fleetwatch::SharedGovernor governor(fleetwatch_test::governor_in(dir));
  TransportSettings s;
  fleetwatch::apply_transport_settings(json::array({{{"nats_telemetry_sec", 4}}}), s, governor);
  fleetwatch::apply_transport_settings(json::array({{{"agent_local_poll_interval_sec", 20}}}), s, governor);
  governor.with([](auto& g) {
    EXPECT_EQ(g.ac_background_interval, std::chrono::milliseconds(4000));
    EXPECT_EQ(g.battery_eco_interval, std::chrono::milliseconds(20000));
  });
}
