#include "fenlatch_core/power.hpp"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <vector>

#include "fenlatch_core/runtime.hpp"
#include "fenlatch_core/utils.hpp"
#include "fenlatch_test/async.hpp"
#include "fenlatch_test/support.hpp"

namespace power = fenlatch_core::power;
namespace fs = std::filesystem;
using fenlatch_test::read_file;
using fenlatch_test::ScopedEnv;
using fenlatch_test::TempDir;
using fenlatch_test::write_file;
using power::PowerStatus;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

const PowerStatus kMains{"AC Power", std::nullopt, true};

std::string describe(const PowerStatus& s) {
  return s.power_source_state + " plugged=" + (s.is_plugged_in ? "yes" : "no") +
         " level=" + (s.battery_level_pct ? std::to_string(*s.battery_level_pct) : "none");
}

// A "power_supply" class directory: supply name -> attribute files.
using SupplyTree = std::map<std::string, std::map<std::string, std::string>>;

void make_supply_tree(const fs::path& root, const SupplyTree& tree) {
  fs::create_directories(root);
  for (const auto& [name, attrs] : tree) {
    fs::create_directories(root / name);
    for (const auto& [attr, value] : attrs) write_file(root / name / attr, value + "\n");
  }
}

const SupplyTree kBatteryDischarging40 = {
    {"AC", {{"type", "Mains"}, {"online", "0"}}},
    {"BAT0", {{"type", "Battery"}, {"present", "1"}, {"status", "Discharging"}, {"capacity", "40"}}},
};

// Resets the module's process-wide state around every case.
class PowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    power::reset_cache_for_test();
    power::set_clock_for_test([this] {
      std::lock_guard lock(mu_);
      return now_;
    });
  }
  void TearDown() override {
    power::set_clock_for_test(nullptr);
    power::set_power_supply_root_for_test(std::nullopt);
    power::set_pmset_time_limit_for_test(std::nullopt);
    power::reset_cache_for_test();
  }

  void advance_to(Clock::duration since_start) {
    std::lock_guard lock(mu_);
    now_ = start_ + since_start;
  }

  // A "pmset" on PATH that logs its arguments to runs.log and prints report.txt.
  fs::path install_fake_pmset(const std::string& body_after_logging = "cat \"$FAKE_DIR/report.txt\"") {
    const fs::path script = bin_ / "pmset";
    write_file(script, "#!/bin/sh\necho \"$*\" >> \"$FAKE_DIR/runs.log\"\n" + body_after_logging + "\n");
    ::chmod(script.c_str(), 0755);
    return script;
  }
  std::vector<std::string> runs() const {
    // The views point into the text, which must outlive the loop.
    const std::string text = read_file(dir_ / "runs.log");
    std::vector<std::string> lines;
    for (auto line : fenlatch_core::utils::split_lines(text)) lines.emplace_back(line);
    return lines;
  }
  void set_report(const std::string& text) { write_file(dir_ / "report.txt", text); }

  TempDir dir_;
  fs::path bin_ = [this] {
    fs::create_directories(dir_ / "bin");
    return dir_ / "bin";
  }();
  ScopedEnv fake_dir_{"FAKE_DIR", dir_.path().c_str()};
  std::mutex mu_;
  const Clock::time_point start_ = Clock::now();
  Clock::time_point now_ = start_;
};

}  // namespace

TEST(PmsetReport, SourcePlugStateAndLevel) {
  struct Case {
    const char* name;
    std::string report;
    PowerStatus expected;
  } cases[] = {
      {"mains and charging",
       "Now drawing from 'AC Power'\n -InternalBattery-0 (id=4653155)\t85%; charging; 0:45 remaining present: true\n",
       {"AC Power", 85, true}},
      {"battery discharging",
       "Now drawing from 'Battery Power'\n -InternalBattery-0 (id=4653155)\t62%; discharging; 4:10 remaining present: true\n",
       {"Battery Power", 62, false}},
      {"AC Power text but discharging", "Now drawing from 'AC Power'\n -InternalBattery-0\t70%; discharging\n",
       {"Battery Power", 70, false}},
      {"discharging in capitals", "Now drawing from 'AC Power'\n -InternalBattery-0\t70%; DISCHARGING\n",
       {"Battery Power", 70, false}},
      {"AC Power without any percent", "Now drawing from 'AC Power'\n", {"AC Power", std::nullopt, true}},
      {"AC attached, not charging",
       "Now drawing from 'Battery Power'\n -InternalBattery-0\t100%; AC attached; not charging present: true\n",
       {"AC Power", 100, true}},
      {"charging without source line", " -InternalBattery-0\t40%; charging; 1:00 remaining\n", {"AC Power", 40, true}},
      {"finishing charge", " -InternalBattery-0\t99%; finishing charge; 0:05 remaining\n", {"AC Power", 99, true}},
      {"unknown layout naming Battery Power", "Now drawing from 'Battery Power'\n", {"Battery Power", std::nullopt, false}},
      {"empty report", "", {"Battery Power", std::nullopt, true}},
      {"CRLF line ends",
       "Now drawing from 'Battery Power'\r\n -InternalBattery-0\t55%; discharging\r\n",
       {"Battery Power", 55, false}},
      {"percent without digits, later line has them",
       "Battery at %\n -InternalBattery-0\t77%; discharging\n", {"Battery Power", 77, false}},
      {"only the first percent of a line counts", "Now drawing from 'AC Power'\nload % 50%\n",
       {"AC Power", std::nullopt, true}},
      {"digit run too large for 32 bits is skipped",
       "Now drawing from 'AC Power'\n 99999999999999999999999%\n 4294967296%\n -InternalBattery-0\t12%; charging\n",
       {"AC Power", 12, true}},
      {"largest 32-bit level", "Now drawing from 'AC Power'\n 4294967295%\n", {"AC Power", 4294967295u, true}},
      {"no line feed at the end", "Now drawing from 'AC Power'\n 31%", {"AC Power", 31, true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(power::parse_pmset_report(c.report), c.expected)
        << c.name << ": got " << describe(power::parse_pmset_report(c.report));
  }
}

TEST(PowerSupplyClass, Table) {
  struct Case {
    const char* name;
    SupplyTree tree;
    PowerStatus expected;
  } cases[] = {
      {"mains online, no battery", {{"AC", {{"type", "Mains"}, {"online", "1"}}}}, kMains},
      {"battery discharging at 40 %", kBatteryDischarging40, {"Battery Power", 40, false}},
      {"no supply at all", {}, kMains},
      {"mains online, battery charging",
       {{"ADP1", {{"type", "Mains"}, {"online", "1"}}},
        {"BAT0", {{"type", "Battery"}, {"status", "Charging"}, {"capacity", "85"}}}},
       {"AC Power", 85, true}},
      {"full battery without an adapter entry",
       {{"BAT0", {{"type", "Battery"}, {"status", "Full"}, {"capacity", "100"}}}}, {"AC Power", 100, true}},
      {"battery of unknown state without an adapter entry",
       {{"BAT0", {{"type", "Battery"}, {"status", "Unknown"}, {"capacity", "64"}}}}, {"Battery Power", 64, false}},
      {"a mouse's battery says nothing about the machine",
       {{"AC", {{"type", "Mains"}, {"online", "1"}}},
        {"hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}, {"status", "Discharging"}, {"capacity", "20"}}}},
       kMains},
      {"first present battery gives the level",
       {{"BAT0", {{"type", "Battery"}, {"present", "0"}, {"capacity", "99"}}},
        {"BAT1", {{"type", "Battery"}, {"present", "1"}, {"status", "Discharging"}, {"capacity", "30"}}}},
       {"Battery Power", 30, false}},
      {"USB-C adapter online, battery held",
       {{"ucsi-source-psy-USBC000:001", {{"type", "USB"}, {"online", "1"}}},
        {"BAT0", {{"type", "Battery"}, {"status", "Not charging"}, {"capacity", "80"}}}},
       {"AC Power", 80, true}},
      {"unreadable capacity", {{"BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "n/a"}}}},
       {"Battery Power", std::nullopt, false}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    make_supply_tree(dir / "power_supply", c.tree);
    const PowerStatus got = power::read_power_supply_class(dir / "power_supply");
    EXPECT_EQ(got, c.expected) << c.name << ": got " << describe(got);
  }
  TempDir empty;
  EXPECT_EQ(power::read_power_supply_class(empty / "missing"), kMains);
}

TEST_F(PowerTest, ReadingIsKeptForThreeSecondsByTheClock) {
  install_fake_pmset();
  ScopedEnv path("PATH", (bin_.string() + ":" + std::getenv("PATH")).c_str());
  set_report("Now drawing from 'Battery Power'\n -InternalBattery-0 (id=1)\t62%; discharging; 4:10 remaining\n");

  const PowerStatus battery{"Battery Power", 62, false};
  EXPECT_EQ(power::get_system_power_status(), battery);
  ASSERT_EQ(runs(), std::vector<std::string>{"-g batt"});

  // The machine is plugged in meanwhile; the cache hides it for 3 s.
  set_report("Now drawing from 'AC Power'\n -InternalBattery-0 (id=1)\t63%; charging\n");
  advance_to(1s);
  EXPECT_EQ(power::get_system_power_status(), battery);
  advance_to(2999ms);
  EXPECT_EQ(power::get_system_power_status(), battery);
  EXPECT_EQ(runs().size(), 1u);

  advance_to(3s);
  const PowerStatus mains{"AC Power", 63, true};
  EXPECT_EQ(power::get_system_power_status(), mains);
  EXPECT_EQ(runs().size(), 2u);

  // A clock that stepped back places the entry in the future: still fresh.
  advance_to(-10s);
  EXPECT_EQ(power::get_system_power_status(), mains);
  EXPECT_EQ(runs().size(), 2u);
}

TEST_F(PowerTest, AwaitableFormAnswersFromTheBlockingPool) {
  install_fake_pmset();
  ScopedEnv path("PATH", (bin_.string() + ":" + std::getenv("PATH")).c_str());
  set_report("Now drawing from 'AC Power'\n -InternalBattery-0\t90%; charging\n");

  EXPECT_EQ(fenlatch_test::run_async(power::get_system_power_status_async()), (PowerStatus{"AC Power", 90, true}));
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(PowerTest, FailedExitStatusStillCountsAsAReport) {
  install_fake_pmset("cat \"$FAKE_DIR/report.txt\"; exit 3");
  ScopedEnv path("PATH", (bin_.string() + ":" + std::getenv("PATH")).c_str());
  set_report("Now drawing from 'Battery Power'\n -InternalBattery-0\t18%; discharging\n");
  EXPECT_EQ(power::get_system_power_status(), (PowerStatus{"Battery Power", 18, false}));
}

TEST_F(PowerTest, PmsetThatCannotStartGivesMainsAndIsCached) {
  // On PATH and executable, but its interpreter does not exist.
  const fs::path script = bin_ / "pmset";
  write_file(script, "#!/nonexistent/interpreter\n");
  ::chmod(script.c_str(), 0755);
  ScopedEnv path("PATH", bin_.c_str());
  // The power-supply class would say "battery"; a present but broken pmset
  // is not replaced by it.
  make_supply_tree(dir_ / "sys", kBatteryDischarging40);
  power::set_power_supply_root_for_test(dir_ / "sys");

  EXPECT_EQ(power::get_system_power_status(), kMains);
  // The fallback is cached like a reading: replacing pmset changes nothing yet.
  install_fake_pmset();
  set_report("Now drawing from 'Battery Power'\n -InternalBattery-0\t5%; discharging\n");
  advance_to(2s);
  EXPECT_EQ(power::get_system_power_status(), kMains);
  EXPECT_TRUE(runs().empty());
}

TEST_F(PowerTest, HungPmsetIsKilledAtItsTimeLimit) {
  install_fake_pmset("exec sleep 60");
  ScopedEnv path("PATH", (bin_.string() + ":" + std::getenv("PATH")).c_str());
  power::set_pmset_time_limit_for_test(200ms);
  EXPECT_EQ(power::get_system_power_status(), kMains);
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(PowerTest, WithoutPmsetTheKernelPowerSupplyClassAnswers) {
  ScopedEnv path("PATH", bin_.c_str());  // an empty folder: no "pmset"
  make_supply_tree(dir_ / "sys", kBatteryDischarging40);
  power::set_power_supply_root_for_test(dir_ / "sys");
  EXPECT_EQ(power::get_system_power_status(), (PowerStatus{"Battery Power", 40, false}));

  // Plugged in: seen after the 3 s cache.
  make_supply_tree(dir_ / "sys", {{"AC", {{"type", "Mains"}, {"online", "1"}}},
                                  {"BAT0", {{"status", "Charging"}, {"capacity", "41"}}}});
  advance_to(1s);
  EXPECT_EQ(power::get_system_power_status(), (PowerStatus{"Battery Power", 40, false}));
  advance_to(3s);
  EXPECT_EQ(power::get_system_power_status(), (PowerStatus{"AC Power", 41, true}));
}
