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

// The last resort is held to the engine's rule too: a "restic" first on the
// search path that another user owns, that others may write or that lies in
// a folder others may write is passed over (and said so) for the next one.
TEST(FindResticExecutable, ThePathFallbackPassesOverUntrustedFiles) {
  ScopedEnv no_override("RESTIC_BIN", nullptr);
  TempDir root;
  const fs::path stranger = root / "stranger";
  make_file(stranger / "restic", 0755);
  ASSERT_EQ(::chown((stranger / "restic").c_str(), STRANGER, STRANGER), 0);
  const fs::path writable = root / "writable";
  make_file(writable / "restic", 0775);
  const fs::path open_folder = root / "open-folder";
  make_file(open_folder / "restic", 0755);
  ASSERT_EQ(::chmod(open_folder.c_str(), 0777), 0);
  const fs::path trusted = root / "trusted";
  make_file(trusted / "restic", 0755);
  const std::string planted = stranger.string() + ":" + writable.string() + ":" + open_folder.string();
  {
    ScopedEnv path("PATH", planted.c_str());
    testing::internal::CaptureStdout();
    EXPECT_EQ(utils::resolve_restic_executable(), std::nullopt);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, refusal_line(stranger / "restic", stranger_refusal()) +
                           refusal_line(writable / "restic", "writable by its group or by other users") +
                           refusal_line(open_folder / "restic", "its folder \"" + open_folder.string() +
                                                                    "\" is writable by its group or by other users"));
  }
  ScopedEnv path("PATH", (planted + ":" + trusted.string()).c_str());
  testing::internal::CaptureStdout();
  EXPECT_EQ(utils::resolve_restic_executable(), trusted / "restic");
  (void)testing::internal::GetCapturedStdout();
  // The same folder rule holds for the override; a folder of another user is
  // as bad as one that others may write.
  const fs::path theirs = root / "theirs";
  make_file(theirs / "restic", 0755);
  ASSERT_EQ(::chown(theirs.c_str(), STRANGER, STRANGER), 0);
  for (const fs::path& bad : {open_folder / "restic", theirs / "restic"}) {
    SCOPED_TRACE(bad.string());
    ScopedEnv override_env("RESTIC_BIN", bad.c_str());
    testing::internal::CaptureStdout();
    EXPECT_EQ(utils::resolve_restic_executable(), trusted / "restic");
    EXPECT_NE(testing::internal::GetCapturedStdout().find("[Tidemark utils] Binary \"" + bad.string() +
                                                          "\" is not trusted (its folder \""),
              std::string::npos);
  }
}

// What runs is the file that was checked: replacing the engine's file after
// the search (a rename over it, a link swapped in its place) changes nothing
// for a start by the path the search gave, until the next search checks the
// new file.
TEST(FindResticExecutable, TheCheckedFileIsWhatRuns) {
  TempDir dir;
  const fs::path engine = dir / "engine";
  auto script = [&](const fs::path& p, const std::string& says) {
    fenlatch_test::write_file(p, "#!/bin/sh\necho " + says + "\n");
    ::chmod(p.c_str(), 0755);
  };
  auto run = [](const fs::path& program) {
    auto ran = fenlatch_core::process::run_capture({{program.string(), "version"}});
    EXPECT_TRUE(ran.ok()) << ran.error().message;
    return ran.ok() ? ran->out : std::string();
  };
  script(engine, "checked");
  ScopedEnv override_env("RESTIC_BIN", engine.c_str());
  const auto found = utils::resolve_restic_executable();
  ASSERT_EQ(found, engine);

  script(dir / "replacement", "swapped");
  fs::rename(dir / "replacement", engine);
  EXPECT_EQ(run(*found), "checked\n");
  fs::remove(engine);
  script(dir / "elsewhere", "linked");
  fs::create_symlink(dir / "elsewhere", engine);
  EXPECT_EQ(run(*found), "checked\n");

  // The next search checks and holds what is there now.
  ASSERT_EQ(utils::resolve_restic_executable(), engine);
  EXPECT_EQ(run(engine), "linked\n");
}

// Started by the path the search gave, the engine runs under its own name
// (what the process table and "pgrep restic" show), as the checked file,
// and inherits no descriptor beyond 0-2: neither its file nor its folder
// (the listing's own descriptor is the 3 below). A script's interpreter
// still reads the script.
TEST(FindResticExecutable, TheFoundEngineRunsUnderItsOwnNameWithNothingInherited) {
  struct Case {
    const char* name;
    std::string program;  // copied to "<folder>/restic"; empty: a script
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {"its name in the process table", "/bin/cat", {"/proc/self/comm"}, "restic\n"},
      {"the descriptors it holds", "/bin/ls", {"/proc/self/fd"}, "0\n1\n2\n3\n"},
      {"a script", "", {}, "ran\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path engine = dir / "restic";
    if (c.program.empty()) {
      fenlatch_test::write_file(engine, "#!/bin/sh\necho ran\n");
    } else {
      fenlatch_test::install_program(c.program, engine);
    }
    ::chmod(engine.c_str(), 0755);
    ScopedEnv override_env("RESTIC_BIN", engine.c_str());
    const auto found = utils::resolve_restic_executable();
    ASSERT_EQ(found, engine);
    std::vector<std::string> argv{found->string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto ran = fenlatch_core::process::run_capture({argv});
    ASSERT_TRUE(ran.ok()) << ran.error().message;
    EXPECT_EQ(ran->out, c.out) << ran->err;
  }
}

