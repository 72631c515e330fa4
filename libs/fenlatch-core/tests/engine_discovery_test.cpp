#include "fenlatch_core/engine_discovery.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>

#include "fenlatch_core/process.hpp"
#include "fenlatch_test/file_mode.hpp"
#include "fenlatch_test/support.hpp"

namespace fs = std::filesystem;
namespace utils = fenlatch_core::utils;
using fenlatch_test::ScopedEnv;
using fenlatch_test::mode_of;
using fenlatch_test::TempDir;

namespace {

void make_file(const fs::path& p, unsigned mode) {
  fs::create_directories(p.parent_path());
  fenlatch_test::write_file(p, "#!/bin/sh\n");
  ::chmod(p.c_str(), mode);
}

std::string fix_line(const fs::path& p) {
  return "[Tidemark utils] Binary \"" + p.string() + "\" is not marked executable. Fixing permissions (chmod +x)...\n";
}

std::string refusal_line(const fs::path& p, const std::string& why) {
  return "[Tidemark utils] Binary \"" + p.string() + "\" is not trusted (" + why + "). Passing it over.\n";
}

// A user id that owns nothing else here: neither root nor the test's owner.
constexpr uid_t STRANGER = 65534;

std::string stranger_refusal() {
  struct stat st {};
  ::stat(fenlatch_core::process::current_exe_path().c_str(), &st);
  return "owned by user 65534, neither root nor user " + std::to_string(st.st_uid) + " who owns this program";
}

const char* const ENGINE = "resources/engines/restic/macos";

}  // namespace

// An install tree /A/B/bin/agent under a temporary root; each case builds its
// files, sets RESTIC_BIN or not, and names the expected result (relative to
// the root, or the bare name), what is printed (the permission line of the
// result, or the refusal of a file passed over, relative to the root with its
// reason) and the mode the chosen file ends with.
TEST(FindResticExecutable, SearchOrderTable) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> build;
    std::string restic_bin;  // relative to root; "" unset, "=" + text for a literal value
    std::string expected;    // relative to root, or "restic"
    bool fix_printed;
    unsigned final_mode;  // 0: not checked
    std::string refused = {};  // relative to root; "" when nothing is refused
    std::string refused_why = {};
  } cases[] = {
      {"override wins over an engine folder and is made executable",
       [](const fs::path& r) {
         make_file(r / "custom/restic-bin", 0644);
         make_file(r / "A" / ENGINE / "restic", 0755);
       },
       "custom/restic-bin", "custom/restic-bin", true, 0755},
      {"override naming nothing falls through to the sibling",
       [](const fs::path& r) { make_file(r / "A/B/bin/restic", 0755); }, "missing/restic", "A/B/bin/restic",
       false, 0755},
      {"empty override is ignored", [](const fs::path& r) { make_file(r / "A/B/bin/restic", 0700); }, "=",
       "A/B/bin/restic", false, 0700},
      {"override that is not UTF-8 is ignored",
       [](const fs::path& r) {
         make_file(r / "bad\xff", 0755);
         make_file(r / "A/B/bin/restic", 0755);
       },
       "bad\xff", "A/B/bin/restic", false, 0755},
      {"engine folder found walking up", [](const fs::path& r) { make_file(r / "A" / ENGINE / "restic", 0755); },
       "", std::string("A/") + ENGINE + "/restic", false, 0755},
      {"nearest engine folder wins",
       [](const fs::path& r) {
         make_file(r / "A" / ENGINE / "restic", 0755);
         make_file(r / "A/B" / ENGINE / "restic-nearer", 0755);
       },
       "", std::string("A/B/") + ENGINE + "/restic-nearer", false, 0},
      {"preferred prefix beats other names",
       [](const fs::path& r) {
         make_file(r / "A" / ENGINE / "restic-0.17", 0755);
         make_file(r / "A" / ENGINE / "fenlatch-macos-aarch64-1.2", 0755);
         make_file(r / "A" / ENGINE / "restic", 0755);
       },
       "", std::string("A/") + ENGINE + "/fenlatch-macos-aarch64-1.2", false, 0},
      {"name tests are case-sensitive; the fixed file is then tried",
       [](const fs::path& r) {
         make_file(r / "A" / ENGINE / "Restic", 0755);
         make_file(r / "A" / ENGINE / "engine.bin", 0755);
       },
       "", "restic", false, 0},
      {"a folder named restic is passed over",
       [](const fs::path& r) { fs::create_directories(r / "A" / ENGINE / "restic"); }, "", "restic", false, 0},
      {"a group-writable override is passed over for the sibling",
       [](const fs::path& r) {
         make_file(r / "custom/restic-bin", 0775);
         make_file(r / "A/B/bin/restic", 0755);
       },
       "custom/restic-bin", "A/B/bin/restic", false, 0755, "custom/restic-bin",
       "writable by its group or by other users"},
      {"an engine file others may write is passed over for the next one",
       [](const fs::path& r) {
         make_file(r / "A" / ENGINE / "fenlatch-macos-aarch64-1.2", 0757);
         make_file(r / "A" / ENGINE / "restic", 0755);
       },
       "", std::string("A/") + ENGINE + "/restic", false, 0755,
       std::string("A/") + ENGINE + "/fenlatch-macos-aarch64-1.2", "writable by its group or by other users"},
      {"a sibling owned by another user is passed over",
       [](const fs::path& r) {
         make_file(r / "A/B/bin/restic", 0755);
         ASSERT_EQ(::chown((r / "A/B/bin/restic").c_str(), STRANGER, STRANGER), 0);
       },
       "", "restic", false, 0, "A/B/bin/restic", stranger_refusal()},
      {"a file others may write is not made executable",
       [](const fs::path& r) { make_file(r / "A" / ENGINE / "restic", 0666); }, "", "restic", false, 0,
       std::string("A/") + ENGINE + "/restic", "writable by its group or by other users"},
      {"non-executable engine file is fixed to 0o755",
       [](const fs::path& r) { make_file(r / "A" / ENGINE / "fenlatch-engine", 0600); }, "",
       std::string("A/") + ENGINE + "/fenlatch-engine", true, 0755},
      {"any execute bit is enough",
       [](const fs::path& r) { make_file(r / "A/B/bin/restic", 0645); }, "", "A/B/bin/restic", false, 0645},
      {"nothing anywhere gives the bare name", [](const fs::path&) {}, "", "restic", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    c.build(root.path());
    std::optional<ScopedEnv> env;
    if (c.restic_bin.empty()) {
      env.emplace("RESTIC_BIN", nullptr);
    } else if (c.restic_bin.front() == '=') {
      env.emplace("RESTIC_BIN", c.restic_bin.substr(1).c_str());
    } else {
      env.emplace("RESTIC_BIN", (root.path() / c.restic_bin).c_str());
    }
    const fs::path exe = root.path() / "A/B/bin/agent";
    testing::internal::CaptureStdout();
    const fs::path found = utils::find_restic_executable_for_test(exe);
    const std::string printed = testing::internal::GetCapturedStdout();
    const fs::path expected = c.expected == "restic" ? fs::path("restic") : root.path() / c.expected;
    EXPECT_EQ(found, expected);
    if (c.refused.empty()) {
      EXPECT_EQ(printed, c.fix_printed ? fix_line(expected) : "");
    } else {
      EXPECT_EQ(printed, refusal_line(root.path() / c.refused, c.refused_why));
    }
    if (c.final_mode != 0) {
      EXPECT_EQ(mode_of(found), c.final_mode);
    }
  }
}

TEST(FindResticExecutable, BareNameCountsAsFoundOnlyThroughPath) {
  ScopedEnv no_override("RESTIC_BIN", nullptr);
  TempDir bin;
  {
    ScopedEnv path("PATH", bin.path().c_str());
    EXPECT_EQ(utils::resolve_restic_executable(), std::nullopt);
  }
  make_file(bin / "restic", 0755);
  ScopedEnv path("PATH", bin.path().c_str());
  EXPECT_EQ(utils::resolve_restic_executable(), bin / "restic");
}

TEST(FindResticExecutable, OverrideIsReportedAsFound) {
  TempDir dir;
  make_file(dir / "engine", 0755);
  ScopedEnv override_env("RESTIC_BIN", (dir / "engine").c_str());
  EXPECT_EQ(utils::resolve_restic_executable(), dir / "engine");
}
