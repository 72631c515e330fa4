#pragma once
// Small helpers every test uses.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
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

}  // namespace fenlatch_test
