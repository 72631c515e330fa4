#pragma once
// What someone who may write in a folder can put at a file's name instead of
// a plain file of its own, for cases that check that no open waits on it,
// follows it or writes through it. A failure fails the running test.

#include <filesystem>
#include <vector>

namespace fenlatch_test {

enum class Planted { Pipe, Socket, Device, Folder, SymbolicLink, HardLink };

struct PlantedKind {
  const char* what;
  Planted kind;
  // What the databases' refusal says of it, after "Refusing <database>: <name> ".
  const char* said;
};

// Every kind, each with its refusal's words.
const std::vector<PlantedKind>& planted_kinds();
// The kinds no link is among.
std::vector<PlantedKind> planted_kinds_but_links();

// Puts `kind` at `at`, where nothing is: a named pipe, a socket bound and
// closed again, the kernel's null device (a character device made with
// mknod), an empty folder, or a symbolic or hard link to `target` (a hard
// link must stand on `target`'s volume).
void plant(Planted kind, const std::filesystem::path& at, const std::filesystem::path& target);

// Whether `kind` still stands at `at` as it was planted (a hard link keeps
// its two names, a folder stays empty).
void expect_still_planted(Planted kind, const std::filesystem::path& at);

// Ends the wait of an open that waits on the pipe at `at` for a writer: a
// writer's open lets it through, and closing that at once ends the reads
// that follow with nothing read.
void release_pipe_waiters(const std::filesystem::path& at);

}  // namespace fenlatch_test
