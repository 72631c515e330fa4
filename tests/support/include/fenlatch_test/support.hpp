#pragma once
// Small helpers every test uses.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "fenlatch_core/process.hpp"
#include "fenlatch_core/result.hpp"

namespace fenlatch_test {

// True in the sanitizer build: its programs start several times slower (a
// large binary to relocate, the sanitizer's own set-up), which tests of
// timing promises that include a program's start must know.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool SANITIZER_BUILD = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool SANITIZER_BUILD = true;
#else
inline constexpr bool SANITIZER_BUILD = false;
#endif
#else
inline constexpr bool SANITIZER_BUILD = false;
#endif

// True inside scripts/sandbox (private mount, network and PID namespaces).
bool in_sandbox();

// Tests that touch the product's fixed paths or port call this first; outside
// the sandbox they fail instead of writing to the machine.
#define FENLATCH_REQUIRE_SANDBOX()                                                   \
  do {                                                                               \
    ASSERT_TRUE(::fenlatch_test::in_sandbox())                                       \
        << "this test touches fixed paths or ports and must run under scripts/sandbox"; \
  } while (0)

// A fresh directory under the system temporary directory, removed with its
// contents when dropped.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// Starts a test server (nats-server, s3rver) that the kernel kills when the
// test process ends, however it ends (an abort, a time-out's SIGKILL), when
// the fixture's own clean-up never runs.
fenlatch_core::Result<fenlatch_core::process::Child> spawn_test_server(fenlatch_core::process::SpawnOptions opts);

// Polls `pred` until it holds or `limit` passes; true when it held.
bool wait_until(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(10));

// Whole milliseconds from `since` to now, for a case's records and messages.
inline std::chrono::milliseconds ms_since(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
}

// How many times `what` occurs in `text` (overlapping occurrences count).
std::size_t occurrences(const std::string& text, const std::string& what);

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& content);

// Makes a chain of `depth` nested folders named `name` inside the folder
// `dir`, going down through descriptors: the chain's paths may be far longer
// than any path the system takes. Fails the test when a step fails.
void make_folder_chain(const std::filesystem::path& dir, std::size_t depth, const std::string& name = "d");

// One way of putting another folder under a name a moment after something
// looked at it there: the folder itself moved there, or a link to it.
struct FolderSwap {
  const char* what;
  void (*put)(const std::filesystem::path& at, const std::filesystem::path& other);
};
const std::vector<FolderSwap>& folder_swaps();

// A path inside the build's program folder (bin/<name>).
std::filesystem::path program_path(const std::string& name);

// Puts a copy of the program `from` at `to` (its modes kept) as a new file
// moved into place: a copy already there is replaced, never written over.
// The old copy can still count as running after the process that ran it
// was reaped: the kernel lets go of a program only with the last hold on
// its process's memory, and another process reading that memory (ps
// reading its command line) can hold it a moment longer. Writing into the
// file then fails with "Text file busy"; the old file here only loses its
// name.
void install_program(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes `content` as a new file moved into place at `p`, with the modes
// `mode`: a reader that opened the earlier file (a shell still reading an
// earlier fake program's script, a fake's answer it is copying out) reads
// that file to its end, never a mix of both.
void replace_file(const std::filesystem::path& p, const std::string& content, mode_t mode = 0644);

// Removes the folder `dir` with everything in it while programs may still be
// writing into it, the way a person would: a file made between a pass's
// listing and its last removal fails that pass ("Directory not empty"), so
// passes follow until one removes the folder itself. True once it is gone,
// false when `limit` passed first (the last error is then in `error`).
bool remove_folder_while_written(const std::filesystem::path& dir,
                                 std::chrono::milliseconds limit = std::chrono::seconds(30),
                                 std::error_code* error = nullptr);

}  // namespace fenlatch_test
