#pragma once
// A stand-in for an outside program (restic, smartctl, ...) with scripted
// output and exit, chosen by the arguments it is run with, for what the real
// program cannot be made to do on demand here (no disks, exit codes of other
// versions, death by a signal, a program that hangs).

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace fenlatch_test {

// One scripted answer.
struct FakeProgramSpec {
  std::string stdout_bytes;  // written exactly as given
  std::string stderr_bytes;
  int exit_code = 0;
  // When not 0 the program ends by this signal after its output instead.
  int signal = 0;
  // Shell commands run after the output and before the end.
  std::string shell;
};

// Answers for particular runs: the key is the run's arguments joined by single
// spaces; a run whose arguments match no key gets `fallback`.
struct FakeProgramScript {
  FakeProgramSpec fallback;
  std::vector<std::pair<std::string, FakeProgramSpec>> by_arguments;
};

// Writes the program as <dir>/<name> (mode 0755) with its data files. Each
// run records its arguments one per line in <dir>/args and its environment in
// <dir>/env, and appends its arguments joined by single spaces as one line to
// <dir>/calls.
std::filesystem::path write_fake_program(const std::filesystem::path& dir, const std::string& name,
                                         const FakeProgramScript& script);

// The lines of <dir>/calls: one per run so far, in order.
std::vector<std::string> fake_program_calls(const std::filesystem::path& dir);

}  // namespace fenlatch_test
