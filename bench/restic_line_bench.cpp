// Cost of one restic status line on its way to a progress event: the JSON
// line read as a message, turned into the job's event by the tracker, and the
// event encoded for the bus. Reported per line with the ratio against the
// budget of 20 µs per line (restic writes at most some 60 status lines a
// second; the budget keeps a backup's progress handling far below 1 % of a
// core).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "restic_parser/progress_event.hpp"
#include "restic_parser/progress_tracker.hpp"
#include "restic_parser/restic_message.hpp"

namespace {

constexpr double BUDGET_NS = 20'000.0;

// A status line captured from restic 0.14 (elapsed and remaining seconds,
// totals, current file).
std::string captured_status_line() {
  std::ifstream in(std::string(FENLATCH_SOURCE_DIR) + "/libs/restic-parser/tests/data/restic_0.14_backup_lines.txt");
  for (std::string line; std::getline(in, line);) {
    if (line.find("\"seconds_remaining\"") != std::string::npos) return line;
  }
  throw std::runtime_error("captured status line not found");
}

void BM_ParseMessage(benchmark::State& state) {
  const std::string line = captured_status_line();
  for (auto _ : state) benchmark::DoNotOptimize(restic_parser::deserialize_restic_message(line));
}
BENCHMARK(BM_ParseMessage);

void BM_LineToEvent(benchmark::State& state) {
  const std::string line = captured_status_line();
  restic_parser::ProgressTracker tracker("job-bench", 3);
  tracker.active_folder_index = 1;
  for (auto _ : state) benchmark::DoNotOptimize(tracker.process_stdout_line(line, "/Users/bench/Documents"));
}
BENCHMARK(BM_LineToEvent);

void BM_LineToEncodedEvent(benchmark::State& state) {
  const std::string line = captured_status_line();
  restic_parser::ProgressTracker tracker("job-bench", 3);
  tracker.active_folder_index = 1;
  for (auto _ : state) {
    auto event = tracker.process_stdout_line(line, "/Users/bench/Documents");
    benchmark::DoNotOptimize(restic_parser::encode_progress_event(*event));
  }
}
BENCHMARK(BM_LineToEncodedEvent);

// The console report plus, per benchmark, its time per line against the
// budget.
class BudgetReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      const double ns = run.GetAdjustedRealTime() * multiplier(run.time_unit);
      std::printf("  %s: %.0f ns per line, %.4f of the 20 us budget (%s)\n", run.benchmark_name().c_str(), ns,
                  ns / BUDGET_NS, ns <= BUDGET_NS ? "within" : "OVER");
    }
  }

 private:
  static double multiplier(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kSecond:
        return 1e9;
      case benchmark::kMillisecond:
        return 1e6;
      case benchmark::kMicrosecond:
        return 1e3;
      default:
        return 1.0;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  BudgetReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
