#pragma once
// What the watchdog's end-to-end tests share: the watchdog started the way an
// operator starts it, in the test's private sandbox, with its output
// collected; and the orderly stop every case ends with.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fenlatch_core/process.hpp"
#include "fenlatch_test/processes.hpp"
#include "fenlatch_test/program_run.hpp"
#include "fenlatch_test/support.hpp"

namespace overseer_test {

inline constexpr const char* TOKEN = "suite-test-token";
inline constexpr const char* READY_LINE =
    "[Watchdog] ✅ NATS server is ready and accepting connections on port 34222";
inline constexpr const char* TEARDOWN_COMPLETE = "[Watchdog] ✅ Fast cascading teardown complete. Exiting cleanly.\n";

class SuiteSandbox : public ::testing::Test {
 protected:
  void SetUp() override { FENLATCH_REQUIRE_SANDBOX(); }
  // Whatever a failed case left running ends here: the agents and the bus
  // server hold the watchdog's output pipes open. In the sandbox's own PID
  // namespace, kill(-1) reaches every process but this one and the first.
  void TearDown() override {
    if (fenlatch_test::in_sandbox()) ::kill(-1, SIGKILL);
    runs_.clear();
  }

  // The watchdog `program` with the suite's token and `env` added.
  fenlatch_test::ProgramRun* start_program(const std::filesystem::path& program,
                                           const std::map<std::string, std::string>& env = {},
                                           const std::vector<std::string>& env_remove = {}) {
    namespace proc = fenlatch_core::process;
    proc::SpawnOptions o;
    o.argv = {program.string(), "--service"};
    o.env_overrides = {{"FENLATCH_SECRET_TOKEN", TOKEN}, {"NO_COLOR", "1"}};
    for (const auto& [k, v] : env) o.env_overrides[k] = v;
    o.env_remove = {"NATS_URL", "NATS_AUTH_TOKEN"};
    o.env_remove.insert(o.env_remove.end(), env_remove.begin(), env_remove.end());
    runs_.push_back(std::make_unique<fenlatch_test::ProgramRun>(std::move(o)));
    EXPECT_TRUE(runs_.back()->ok()) << runs_.back()->error();
    return runs_.back().get();
  }

  struct Stopped {
    std::string output;  // what was written from the signal on
    std::chrono::steady_clock::duration took{};
  };

  // SIGTERM; the watchdog must end with status 0 through its teardown. It
  // ends through the teardown's last step, or through the 3 s hard limit
  // once that step has begun: on a busy machine the killed children can take
  // a while to die, and an agent that joined the bus after the stop request
  // went out waits the whole grace window. A hard limit met before the
  // children were killed (a stop broadcast or a grace window that never
  // ends) is a fault. How long the stop takes is the watchdog benchmark's
  // measure, not a pass condition.
  Stopped stop_by_teardown(fenlatch_test::ProgramRun& run) {
    const std::size_t before = run.output().size();
    const auto sent = std::chrono::steady_clock::now();
    run.signal(SIGTERM);
    auto st = run.wait_exit(std::chrono::seconds(10));
    Stopped stopped{{}, std::chrono::steady_clock::now() - sent};
    const std::string out = run.output();
    stopped.output = out.substr(before);
    EXPECT_TRUE(st.has_value()) << out;
    if (!st) return stopped;
    EXPECT_TRUE(st->success()) << st->describe() << "\n" << out;
    EXPECT_NE(out.find("[Watchdog] Executing fast cascading reverse teardown", before), std::string::npos) << out;
    const auto complete = out.find(TEARDOWN_COMPLETE, before);
    const auto emergency = out.find("[Watchdog Emergency]", before);
    if (complete == std::string::npos || (emergency != std::string::npos && emergency < complete)) {
      const auto killing = out.find("exceeded graceful window. Force terminating...\n", before);
      EXPECT_NE(emergency, std::string::npos) << out;
      EXPECT_TRUE(killing != std::string::npos && killing < emergency)
          << "the hard limit came before the children were killed\n"
          << out;
    }
    EXPECT_EQ(out.substr(0, before).find("[Watchdog Emergency]"), std::string::npos) << out;
    std::printf("teardown took %.2f s\n", std::chrono::duration<double>(stopped.took).count());
    return stopped;
  }

  // The stop above, after which nothing of the suite may be left running.
  Stopped stop_and_expect_clean(fenlatch_test::ProgramRun& run) {
    auto stopped = stop_by_teardown(run);
    EXPECT_TRUE(fenlatch_test::wait_until([] { return fenlatch_test::other_processes().empty(); },
                                          std::chrono::seconds(5)))
        << ::testing::PrintToString(fenlatch_test::other_processes());
    return stopped;
  }

  std::vector<std::unique_ptr<fenlatch_test::ProgramRun>> runs_;
};

}  // namespace overseer_test
