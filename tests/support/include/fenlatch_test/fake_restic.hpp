#pragma once
// A stand-in for the restic program with scripted output and exit, for what a
// real restic 0.14 cannot be made to do on demand (exit codes of later
// versions, "exit_error" lines, a lock conflict, death by a signal).

#include <filesystem>
#include <initializer_list>
#include <string>

namespace fenlatch_test {

struct FakeResticSpec {
  std::string stdout_bytes;  // written exactly as given
  std::string stderr_bytes;
  int exit_code = 0;
  // When not 0 the program ends by this signal after its output instead.
  int signal = 0;
  // Shell commands run after the output and before the end.
  std::string shell;
};

// Writes the program as <dir>/restic (mode 0755) with its data files. Each
// run records its arguments one per line in <dir>/args and its environment
// in <dir>/env.
std::filesystem::path write_fake_restic(const std::filesystem::path& dir, const FakeResticSpec& spec);

// The lines joined, each ended by "\n".
std::string lines(std::initializer_list<std::string> items);

// restic 0.14's answer to a second writer on a locked repository.
inline constexpr const char* RESTIC_LOCK_CONFLICT =
    "unable to create lock in backend: repository is already locked by PID 4242 on host by root (UID 0, GID 0)\n"
    "lock was created at 2024-12-13 20:00:00 (1m0s ago)\n"
    "storage ID 1a2b3c4d\n"
    "the `unlock` command can be used to remove stale locks\n";

}  // namespace fenlatch_test
