// The smartctl search, scan and reports, with scripted smartctl and "which"
// programs standing in for the real ones (this machine exposes no disk that
// smartctl can read).
#include "smartctl.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "fenlatch_core/process.hpp"
#include "fenlatch_test/fake_program.hpp"
#include "fenlatch_test/log_capture.hpp"
#include "fenlatch_test/support.hpp"

namespace fs = std::filesystem;
using fenlatch_test::FakeProgramScript;
using fenlatch_test::FakeProgramSpec;
using fenlatch_test::ScopedEnv;
using fenlatch_test::TempDir;
using rootsmith::DeviceReport;
using rootsmith::DiagnosticsLimits;
using namespace std::chrono_literals;

namespace {

const char* const BUNDLED = "resources/engines/smartctl/macos";
// Neither root nor the owner of the test program.
constexpr uid_t STRANGER = 65534;

fs::path make_program(const fs::path& p, unsigned mode) {
  fs::create_directories(p.parent_path());
  fenlatch_test::write_file(p, "#!/bin/sh\necho planted\n");
  ::chmod(p.c_str(), mode);
  return p;
}

// A "which" that prints `answer` and ends with `code`.
void fake_which(const fs::path& dir, const std::string& answer, int code = 0, const std::string& shell = "") {
  FakeProgramScript which;
  which.fallback = FakeProgramSpec{answer, "", code, 0, shell};
  fenlatch_test::write_fake_program(dir, "which", which);
}

// Restores the working folder when it goes.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

}  // namespace

// An installation tree <root>/A/B/bin/agent; "which" is a scripted program
// (first on PATH, before the system's tools but no smartctl) that records
// whether it ran and answers a path.
TEST(FindSmartctl, SearchOrderAndTrustTable) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> build;
    std::string smartctl_bin;  // relative to root; "" unset
    std::string which_answer;  // relative to root; "" prints nothing and fails
    std::string expected;      // relative to root; "" nothing found
    bool which_runs;
    std::string refusal = {};  // part of the warning when a file is passed over
  } cases[] = {
      {"an existing override wins; no walk, no which",
       [](const fs::path& r) {
         make_program(r / "tools/smartctl", 0755);
         make_program(r / "A/B" / BUNDLED / "smartctl", 0755);
       },
       "tools/smartctl", "tools/smartctl", "tools/smartctl", false},
      {"a missing override falls to the folder under the program's parent folder",
       [](const fs::path& r) { make_program(r / "A/B" / BUNDLED / "smartctl-7.3", 0755); }, "missing/smartctl",
       "", std::string("A/B/") + BUNDLED + "/smartctl-7.3", false},
      {"the nearest folder wins",
       [](const fs::path& r) {
         make_program(r / "A" / BUNDLED / "smartctl", 0755);
         make_program(r / "A/B" / BUNDLED / "fenlatch-smart", 0755);
       },
       "", "", std::string("A/B/") + BUNDLED + "/fenlatch-smart", false},
      {"other names in the folder are not smartctl",
       [](const fs::path& r) { make_program(r / "A/B" / BUNDLED / "disk-tool", 0755); }, "", "", "", true},
      {"a group-writable bundled file is passed over for the next folder up",
       [](const fs::path& r) {
         make_program(r / "A/B" / BUNDLED / "smartctl", 0775);
         make_program(r / "A" / BUNDLED / "smartctl", 0755);
       },
       "", "", std::string("A/") + BUNDLED + "/smartctl", false, "writable by its group or by other users"},
      {"a bundled file that nobody may execute is passed over",
       [](const fs::path& r) { make_program(r / "A/B" / BUNDLED / "smartctl", 0644); }, "", "", "", true,
       "not executable"},
      {"a bundled file of another user is passed over",
       [](const fs::path& r) {
         const auto p = make_program(r / "A/B" / BUNDLED / "smartctl", 0755);
         ASSERT_EQ(::chown(p.c_str(), STRANGER, STRANGER), 0);
       },
       "", "", "", true, "owned by user 65534"},
      {"an override that others may write is passed over",
       [](const fs::path& r) { make_program(r / "tools/smartctl", 0757); }, "tools/smartctl", "", "", true,
       "writable by its group or by other users"},
      {"a smartctl in the working folder's tree is never taken",
       [](const fs::path& r) { make_program(r / "cwd" / BUNDLED / "smartctl", 0755); }, "", "", "", true},
      {"which's answer is taken when trusted",
       [](const fs::path& r) { make_program(r / "usr/sbin/smartctl", 0755); }, "", "usr/sbin/smartctl",
       "usr/sbin/smartctl", true},
      {"which's answer is passed over when others may write it",
       [](const fs::path& r) { make_program(r / "usr/sbin/smartctl", 0777); }, "", "usr/sbin/smartctl", "", true,
       "writable by its group or by other users"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    c.build(root.path());
    const fs::path which_dir = root / "which-bin";
    if (c.which_answer.empty()) {
      fake_which(which_dir, "", 1);
    } else {
      fake_which(which_dir, "  " + (root.path() / c.which_answer).string() + "\n");
    }
    ScopedEnv path("PATH", (which_dir.string() + ":/usr/bin").c_str());
    std::optional<ScopedEnv> bin;
    if (c.smartctl_bin.empty()) {
      bin.emplace("SMARTCTL_BIN", nullptr);
    } else {
      bin.emplace("SMARTCTL_BIN", (root.path() / c.smartctl_bin).c_str());
    }
    fs::create_directories(root / "cwd");
    ScopedCwd cwd(root / "cwd");
    fenlatch_test::LogCapture logs;

    const auto found = rootsmith::find_smartctl_executable_for_test(root / "A/B/bin/agent", DiagnosticsLimits{});

    if (c.expected.empty()) {
      EXPECT_EQ(found, std::nullopt);
    } else {
      EXPECT_EQ(found, root / c.expected);
    }
    EXPECT_EQ(fenlatch_test::fake_program_calls(which_dir).size(), c.which_runs ? 1u : 0u);
    EXPECT_EQ(fenlatch_test::read_file(which_dir / "args"), c.which_runs ? "smartctl\n" : "");
    if (c.refusal.empty()) {
      EXPECT_EQ(logs.count(spdlog::level::warn), 0u) << logs.text();
    } else {
      EXPECT_TRUE(logs.has(spdlog::level::warn, "[SMARTctl Diagnostics] Not running \"" + root.path().string()))
          << logs.text();
      EXPECT_TRUE(logs.has(spdlog::level::warn, c.refusal)) << logs.text();
    }
  }
}

TEST(FindSmartctl, AWhichThatHangsIsStoppedAtItsLimit) {
  TempDir root;
  fake_which(root / "which-bin", "/usr/sbin/smartctl\n", 0, "sleep 30");
  ScopedEnv path("PATH", ((root / "which-bin").string() + ":/usr/bin").c_str());
  ScopedEnv bin("SMARTCTL_BIN", nullptr);
  DiagnosticsLimits limits;
  limits.which_run = 300ms;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(rootsmith::find_smartctl_executable_for_test(root / "bin/agent", limits), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(SmartctlReport, CompactJsonInScanOrder) {
  struct Case {
    const char* name;
    std::vector<DeviceReport> reports;
    std::string json;
  } cases[] = {
      {"no device", {}, "[]"},
      {"two devices, line breaks escaped",
       {{"/dev/disk0", "line 1\nline 2\n"}, {"/dev/disk1", "x \"quoted\"\t"}},
       R"([{"device":"/dev/disk0","raw_smart":"line 1\nline 2\n"},{"device":"/dev/disk1","raw_smart":"x \"quoted\"\t"}])"},
      {"bytes that are not UTF-8 become U+FFFD",
       {{"/dev/disk0", "bad \xff end"}},
       "[{\"device\":\"/dev/disk0\",\"raw_smart\":\"bad \xef\xbf\xbd end\"}]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rootsmith::write_smartctl_report(c.reports), c.json);
  }
}

class CollectReports : public ::testing::Test {
 protected:
  // Installs the scripted smartctl as "SMARTCTL_BIN".
  void install(const FakeProgramScript& script) {
    program_ = fenlatch_test::write_fake_program(dir_.path(), "smartctl", script);
    bin_.emplace("SMARTCTL_BIN", program_.c_str());
  }
  std::vector<std::string> calls() const { return fenlatch_test::fake_program_calls(dir_.path()); }

  TempDir dir_;
  fs::path program_;
  std::optional<ScopedEnv> bin_;
  fenlatch_test::LogCapture logs_;
};

TEST_F(CollectReports, EachScanLineGivesItsArgumentsAndBlankReportsAreLeftOut) {
  FakeProgramScript script;
  script.by_arguments = {
      {"--scan",
       FakeProgramSpec{"/dev/disk0 -d nvme # /dev/disk0, NVMe device\r\n\n   \n/dev/disk1 # ATA\n/dev/disk2 -d\n"
                       "/dev/disk3 -d sat extra words\n/dev/disk4",
                       "scan noise\n", 2}},
      {"-a /dev/disk0 -d nvme", FakeProgramSpec{"report 0\n", "", 0}},
      {"-a /dev/disk1", FakeProgramSpec{"\n\n  \n", "", 0}},
      {"-a /dev/disk2", FakeProgramSpec{"report 2", "", 0}},
      {"-a /dev/disk3 -d sat", FakeProgramSpec{"  bad \xff\n", "warning\n", 4}},
      {"-a /dev/disk4", FakeProgramSpec{"", "cannot open\n", 2}},
  };
  install(script);

  const auto reports = rootsmith::collect_smartctl_reports(DiagnosticsLimits{});

  const std::vector<DeviceReport> expected = {
      {"/dev/disk0", "report 0\n"}, {"/dev/disk2", "report 2"}, {"/dev/disk3", "  bad \xff\n"}};
  EXPECT_EQ(reports, expected);
  EXPECT_EQ(calls(), (std::vector<std::string>{"--scan", "-a /dev/disk0 -d nvme", "-a /dev/disk1", "-a /dev/disk2",
                                               "-a /dev/disk3 -d sat", "-a /dev/disk4"}));
  EXPECT_TRUE(logs_.has(spdlog::level::info,
                        "[SMARTctl Diagnostics] Executing smartctl binary at: \"" + program_.string() + "\""));
  EXPECT_TRUE(logs_.has(spdlog::level::info, "[SMARTctl Diagnostics] smartctl --scan output:\n/dev/disk0 -d nvme"));
}

TEST_F(CollectReports, AHungDeviceIsStoppedAndTheOthersAreStillReported) {
  FakeProgramScript script;
  script.by_arguments = {
      {"--scan", FakeProgramSpec{"/dev/disk0\n/dev/disk1\n/dev/disk2\n", "", 0}},
      {"-a /dev/disk0", FakeProgramSpec{"report 0\n", "", 0}},
      {"-a /dev/disk1", FakeProgramSpec{"partial\n", "", 0, 0, "sleep 120"}},
      {"-a /dev/disk2", FakeProgramSpec{"report 2\n", "", 0}},
  };
  install(script);
  DiagnosticsLimits limits;
  // Long enough for a loaded machine to run the quick answers, far below the
  // hung device's sleep.
  limits.smartctl_run = 5s;
  const auto started = std::chrono::steady_clock::now();

  const auto reports = rootsmith::collect_smartctl_reports(limits);

  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  const std::vector<DeviceReport> expected = {{"/dev/disk0", "report 0\n"}, {"/dev/disk2", "report 2\n"}};
  EXPECT_EQ(reports, expected);
  EXPECT_TRUE(logs_.has(spdlog::level::warn, "smartctl report of /dev/disk1 did not finish within 5 s; the device is left out."))
      << logs_.text();
}

TEST_F(CollectReports, AScanThatCannotRunOrHangsGivesNoDevice) {
  struct Case {
    const char* name;
    std::string program;  // the whole file
    const char* warning;  // "" none
  } cases[] = {
      {"interpreter missing", "#!/nonexistent/sh\n", ""},
      {"scan hangs", "#!/bin/sh\nsleep 30\n", "smartctl --scan did not finish"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path program = dir_ / (std::string("smartctl-") + (c.warning[0] ? "hangs" : "broken"));
    fenlatch_test::write_file(program, c.program);
    ::chmod(program.c_str(), 0755);
    ScopedEnv bin("SMARTCTL_BIN", program.c_str());
    DiagnosticsLimits limits;
    limits.smartctl_run = 500ms;
    EXPECT_TRUE(rootsmith::collect_smartctl_reports(limits).empty());
    if (c.warning[0] != '\0') {
      EXPECT_TRUE(logs_.has(spdlog::level::warn, c.warning)) << logs_.text();
    }
  }
}

// A folder of another user on the search path holds "smartctl" as a link
// that its owner keeps swapping between a trusted program and a script of
// their own. The helper checks what it found and must run exactly that: the
// script, which would run with the helper's rights, never runs.
TEST(SmartctlTrust, ALinkSwappedBetweenTheCheckAndTheStartNeverRunsTheOtherFile) {
  TempDir root;
  const fs::path user_dir = root / "user-bin";
  fs::create_directories(user_dir);
  ASSERT_EQ(::chown(user_dir.c_str(), STRANGER, STRANGER), 0);
  const fs::path trusted_ran = root / "trusted-ran";
  const fs::path planted_ran = root / "planted-ran";
  const fs::path trusted = root / "sbin/smartctl";
  fs::create_directories(trusted.parent_path());
  fenlatch_test::write_file(trusted, "#!/bin/sh\necho ran >> " + trusted_ran.string() + "\n");
  ::chmod(trusted.c_str(), 0755);
  const fs::path planted = user_dir / "own-script";
  fenlatch_test::write_file(planted, "#!/bin/sh\necho ran >> " + planted_ran.string() + "\n");
  ::chmod(planted.c_str(), 0755);
  ASSERT_EQ(::chown(planted.c_str(), STRANGER, STRANGER), 0);
  const fs::path link = user_dir / "smartctl";
  fs::create_symlink(trusted, link);

  ScopedEnv path("PATH", (user_dir.string() + ":/usr/bin:/bin").c_str());
  ScopedEnv bin("SMARTCTL_BIN", nullptr);
  fenlatch_test::LogCapture logs;
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    const fs::path next = user_dir / ".next";
    for (long i = 0; !stop; ++i) {
      std::error_code ec;
      fs::remove(next, ec);
      fs::create_symlink(i % 2 == 0 ? planted : trusted, next, ec);
      fs::rename(next, link, ec);
      swaps += 1;
    }
  });
  DiagnosticsLimits limits;
  int runs = 0;
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    (void)rootsmith::collect_smartctl_reports(limits);
    ++runs;
  }
  stop = true;
  swapper.join();

  EXPECT_GT(swaps.load(), 1000);
  EXPECT_FALSE(fs::exists(planted_ran)) << fenlatch_test::read_file(planted_ran).size() / 4 << " runs of the "
                                        << "planted script in " << runs << " diagnostics runs";
  // The trusted program did run whenever it was the file checked.
  EXPECT_TRUE(fs::exists(trusted_ran)) << runs << " diagnostics runs\n" << logs.text();
  EXPECT_TRUE(logs.has(spdlog::level::warn, "owned by user 65534")) << logs.text();
}
