// What restic prints, on its way out of the real backup worker: a reply too
// large for the bus or beyond what a command keeps travels cut, with restic's
// exit code and the command's success as they were; and restic's lines that
// the worker prints on its standard output are masked like the log's.
// Real nats-server, real restic, and a wrapper in front of it for what the
// real one cannot be made to do on demand (a large output with a failure).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>

#include "fenlatch_test/restic_repo.hpp"
#include "fenlatch_test/support.hpp"
#include "worker_fixture.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

constexpr const char* OUTPUT_PASSWORD = "output vault pw";
constexpr std::size_t MIB = 1024 * 1024;

// restic itself, except for a "dump" of a path holding "exit-<code>-<MiB>":
// that prints <MiB> MiB of "x", one error line, and exits with <code>; and a
// "backup", which first prints a line with a credential-bearing address on
// each stream.
std::string wrapper_script(const std::string& restic) {
  return "#!/bin/sh\n"
         "case \" $* \" in\n"
         "  *\" dump \"*exit-*)\n"
         "    spec=$(printf '%s\\n' \"$*\" | sed -n 's/.*exit-\\([0-9]*\\)-\\([0-9]*\\).*/\\1 \\2/p')\n"
         "    set -- $spec\n"
         "    head -c $(($2 * 1048576)) /dev/zero | tr '\\000' x\n"
         "    echo 'Fatal: one of them failed' >&2\n"
         "    exit $1 ;;\n"
         "  *\" backup \"*)\n"
         "    echo 'using s3:https://AKID:STDOUT-SECRET@h1.test/bkt for the copy'\n"
         "    echo 'retrying rest:https://user:STDERR-SECRET@h2.test/repo' >&2 ;;\n"
         "esac\n"
         "exec '" + restic + "' \"$@\"\n";
}

struct EngineOutputWorker : snapwright_test::WorkerOnTheBus {
  void prepare(fenlatch_core::process::SpawnOptions& options) override {
    const std::string restic = fenlatch_test::installed_restic();
    ASSERT_FALSE(restic.empty()) << "restic is part of the test machine";
    const fs::path bin = work / "bin";
    fs::create_directories(bin);
    fenlatch_test::write_file(bin / "restic", wrapper_script(restic));
    fs::permissions(bin / "restic", fs::perms::owner_all);
    options.env_overrides["RESTIC_BIN"] = (bin / "restic").string();
  }
};

// Whether `text` is `count`-or-fewer copies of `c` and not empty.
bool cut_run_of(const std::string& text, char c, std::size_t below) {
  return !text.empty() && text.size() < below && text.find_first_not_of(c) == std::string::npos;
}

}  // namespace

// Too large for the bus (1 MiB), or beyond the 4 MiB a command keeps of a
// stream: the reply still arrives, says which limit cut it, and carries
// restic's exit code with "success" true, exactly like a reply that fits.
TEST_F(EngineOutputWorker, AnOversizeOutputIsCutAndKeepsResticsExitCode) {
  const fs::path source = work / "source";
  fs::create_directories(source);
  fenlatch_test::write_file(source / "two-mb.txt", std::string(2 * MIB, 'a'));
  fenlatch_test::write_file(source / "six-mb.txt", std::string(6 * MIB, 'b'));
  fenlatch_test::ResticRepo repo((work / "vault").string(), OUTPUT_PASSWORD, work / "test-cache");
  repo.init();
  repo.must({"backup", source.string()});

  const std::regex bus_cut(
      "Reply too large: ([0-9]+) bytes exceed the bus's maximum payload of 1048576 bytes; the output is cut to fit");
  const std::regex kept_cut(
      "Restic output too large: ([0-9]+) bytes exceed the limit of 4194304 bytes per stream; the output is cut to "
      "that limit; Reply too large: ([0-9]+) bytes exceed the bus's maximum payload of 1048576 bytes; the output is "
      "cut to fit");
  struct Case {
    const char* name;
    std::string path;  // what "dump" is asked for
    char fill;
    int code;
    bool beyond_kept;  // more than 4 MiB on standard output
    std::size_t output_bytes;
  } cases[] = {
      {"restic's 2 MiB dump", (source / "two-mb.txt").string(), 'a', 0, false, 2 * MIB},
      {"restic's 6 MiB dump", (source / "six-mb.txt").string(), 'b', 0, true, 6 * MIB},
      {"2 MiB and exit 1", "/exit-1-2", 'x', 1, false, 2 * MIB},
      {"6 MiB and exit 3", "/exit-3-6", 'x', 3, true, 6 * MIB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json reply = command("execute_restic", {{"raw_vault_target_path", repo.repository()},
                                                  {"secure_vault_password", OUTPUT_PASSWORD},
                                                  {"restic_args", {"dump", "latest", c.path}}});
    ASSERT_TRUE(reply.is_object());
    const std::string shown = reply.dump().substr(0, 400);
    EXPECT_EQ(reply.value("success", false), true) << shown;
    EXPECT_FALSE(reply.contains("error")) << shown;
    ASSERT_TRUE(reply.contains("stats") && reply["stats"].is_object()) << shown;
    EXPECT_EQ(reply["stats"].value("code", -100), c.code) << shown;
    EXPECT_LE(reply.dump().size(), MIB) << "the reply fits the bus";
    const std::string out = reply["stats"].value("stdout", "");
    EXPECT_TRUE(cut_run_of(out, c.fill, MIB)) << out.size() << " bytes: " << out.substr(0, 40);
    if (c.fill == 'x') {
      EXPECT_EQ(reply["stats"].value("stderr", ""), "Fatal: one of them failed\n") << "the short stream stays whole";
    }
    const std::string message = reply.value("message", "");
    std::smatch m;
    if (c.beyond_kept) {
      ASSERT_TRUE(std::regex_match(message, m, kept_cut)) << message;
      EXPECT_GE(std::stoull(m[1]), c.output_bytes);
      EXPECT_GT(std::stoull(m[2]), 4 * MIB) << "the written reply held all that was kept";
    } else {
      ASSERT_TRUE(std::regex_match(message, m, bus_cut)) << message;
      EXPECT_GT(std::stoull(m[1]), c.output_bytes);
    }
  }
  EXPECT_NE(log().find("exceeds the bus's maximum payload of 1048576 bytes; its output is cut to fit"),
            std::string::npos)
      << log();

  // A reply that fits travels whole and says nothing of a cut.
  const json small = command("execute_restic", {{"raw_vault_target_path", repo.repository()},
                                                {"secure_vault_password", OUTPUT_PASSWORD},
                                                {"restic_args", {"dump", "latest", "/exit-2-0"}}});
  EXPECT_EQ(small, (json{{"success", true},
                         {"stats", {{"code", 2}, {"stderr", "Fatal: one of them failed\n"}, {"stdout", ""}}}}));
}

// restic's lines that the worker prints beside its log, from both streams of
// a backup: there as they come, with the credentials of an address masked
// the way the log masks them.
TEST_F(EngineOutputWorker, ResticsLinesOnTheWorkersOutputShowNoCredentials) {
  const fs::path source = work / "source";
  fs::create_directories(source);
  fenlatch_test::write_file(source / "a.txt", "alpha\n");
  const std::string vault = (work / "vault").string();
  const json started = command("start_backup", {{"job_id", "printed"},
                                                {"paths", {source.string()}},
                                                {"raw_vault_target_path", vault},
                                                {"secure_vault_password", OUTPUT_PASSWORD}});
  ASSERT_EQ(started["success"], true) << started.dump();
  ASSERT_TRUE(fenlatch_test::wait_until(
      [&] { return log().find("Backup lock released for job: printed") != std::string::npos; }, 120s))
      << log();
  fenlatch_test::ResticRepo repo(vault, OUTPUT_PASSWORD, work / "test-cache");
  EXPECT_EQ(repo.snapshot_ids().size(), 1u) << "the backup itself went through";

  const std::string printed = worker->output();
  EXPECT_NE(printed.find("[Restic Stdout] using s3:https://AKID:***@h1.test/bkt for the copy"), std::string::npos)
      << printed;
  EXPECT_NE(printed.find("[Restic Stderr] retrying rest:https://user:***@h2.test/repo"), std::string::npos)
      << printed;
  const std::string logged = log();
  for (const char* secret : {"STDOUT-SECRET", "STDERR-SECRET"}) {
    EXPECT_EQ(printed.find(secret), std::string::npos) << secret << "\n" << printed;
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
  }
}
