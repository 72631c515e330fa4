#pragma once
// A stand-in for the restic program with scripted output and exit, for what a
// real restic 0.14 cannot be made to do on demand (exit codes of later
// versions, "exit_error" lines, a lock conflict, death by a signal).

#include <filesystem>
#include <initializer_list>
#include <string>

#include "fenlatch_test/fake_program.hpp"

namespace fenlatch_test {

using FakeResticSpec = FakeProgramSpec;

// Writes the program as <dir>/restic (see write_fake_program), giving the
// same answer to every run.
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
