// Putting a fresh copy of a program where an earlier copy still runs, as
// the fixtures do between two starts of a worker.
#include <gtest/gtest.h>

#include <chrono>

#include "fenlatch_core/process.hpp"
#include "fenlatch_test/processes.hpp"
#include "fenlatch_test/support.hpp"

namespace fs = std::filesystem;
namespace proc = fenlatch_core::process;
using namespace std::chrono_literals;

namespace {

// The copy a process still runs (the kernel refuses to open it for writing:
// "Text file busy") is replaced: the new copy runs at that name, and the
// process goes on with the file it started from.
TEST(ProgramInstall, ACopyThatStillRunsIsReplacedNotWrittenOver) {
  fenlatch_test::TempDir dir;
  const fs::path program = dir / "program";
  fenlatch_test::install_program(proc::find_in_path("sleep").value(), program);
  proc::SpawnOptions o;
  o.argv = {program.string(), "600"};
  auto running = proc::spawn(o);
  ASSERT_TRUE(running.ok()) << running.error().message;
  // Running: its program is the copy (not only forked from this process).
  ASSERT_TRUE(fenlatch_test::wait_until([&] { return fenlatch_test::pids_of(program).count(running->pid()) == 1; }, 60s));

  ASSERT_NO_THROW(fenlatch_test::install_program(proc::find_in_path("echo").value(), program));

  proc::SpawnOptions again;
  again.argv = {program.string(), "the new copy"};
  auto said = proc::run_capture(again, 60s);
  ASSERT_TRUE(said.ok()) << said.error().message;
  EXPECT_TRUE(said->status.success()) << said->status.describe();
  EXPECT_EQ(said->out, "the new copy\n");
  auto still = running->try_wait();
  ASSERT_TRUE(still.ok());
  EXPECT_FALSE(still->has_value()) << "the earlier copy's process ended";
  // Nothing is left beside the program but the program itself.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
  running->kill_and_reap(std::chrono::milliseconds(2000));
}

}  // namespace
