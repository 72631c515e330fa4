// The real rootsmith program's elevated control channel, driven over a real
// nats-server the way the desktop app drives it, with the real database
// writer where session tokens are handed over.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <functional>
#include <regex>

#include "fenlatch_core/control.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_core/process.hpp"
#include "fenlatch_test/bus_peer.hpp"
#include "fenlatch_test/nats_server.hpp"
#include "fenlatch_test/processes.hpp"
#include "fenlatch_test/program_run.hpp"
#include "fenlatch_test/support.hpp"

namespace db = fenlatch_core::db;
namespace fs = std::filesystem;
using fenlatch_test::pids_of;
namespace proc = fenlatch_core::process;
using namespace std::chrono_literals;

namespace {

constexpr const char* CONTROL = "daemon.elevated.control";
const std::string UNAUTHORIZED = R"({"success":false,"error":"Unauthorized: Invalid security token"})";
const std::string UNKNOWN = R"({"success":false,"status":"error","message":"Unknown command","error":"Unknown command"})";

// Exactly "success" and "error", in that order, with the reader's text.
std::string bad_request(const std::string& reader_text) {
  return nlohmann::ordered_json{{"success", false}, {"error", "Bad Request Payload: " + reader_text}}.dump();
}

void run_sql(const std::string& sql) {
  auto c = db::get_db_connection_for(db::DbKind::Backup);
  ASSERT_TRUE(c.ok()) << c.error().message;
  ASSERT_TRUE(c->exec(sql).ok()) << sql;
}

class ElevatedControl : public ::testing::Test {
 protected:
  void SetUp() override {
    FENLATCH_REQUIRE_SANDBOX();
    auto st = nats_.start();
    ASSERT_TRUE(st.ok()) << st.error().message << "\n" << nats_.log();
    peer_.emplace(nats_);
  }

  std::unique_ptr<fenlatch_test::ProgramRun> start(const std::string& name, const std::string& ready) {
    proc::SpawnOptions o;
    o.argv = {fenlatch_test::program_path(name).string()};
    o.env_overrides = {{"NATS_URL", nats_.url()}, {"NATS_AUTH_TOKEN", nats_.token()}, {"NO_COLOR", "1"}};
    auto run = std::make_unique<fenlatch_test::ProgramRun>(std::move(o));
    EXPECT_TRUE(run->ok()) << run->error();
    EXPECT_TRUE(run->wait_for_text(ready)) << run->output();
    return run;
  }
  std::unique_ptr<fenlatch_test::ProgramRun> start_rootsmith() {
    return start("rootsmith", "rootsmith starting (Elevated System & SMARTctl Diagnostics Service)...");
  }

  // A request carrying the installation's token.
  std::string with_token(const std::string& rest) const {
    return R"({"token":")" + nats_.token() + R"(",)" + rest + "}";
  }
  std::string ask(const std::string& payload) { return peer_->request(CONTROL, payload).value_or("<no reply>"); }

  fenlatch_test::NatsServer nats_;
  std::optional<fenlatch_test::BusPeer> peer_;
};

}  // namespace

TEST_F(ElevatedControl, CommandTable) {
  run_sql("INSERT INTO offline_mutation_queue (method, table_name, payload) VALUES ('PATCH', 't', '{}'), "
          "('POST', 't', '{}')");
  auto prog = start_rootsmith();
  EXPECT_TRUE(prog->wait_for_text(
      "INFO rootsmith: Subscribing to GUI control channel on NATS subject 'daemon.elevated.control'..."));
  const auto wrong_json = fenlatch_core::control::read_control_request("{\"token\":");
  const auto no_token = fenlatch_core::control::read_control_request(R"({"command":"ping"})");
  ASSERT_FALSE(wrong_json.ok());
  ASSERT_FALSE(no_token.ok());
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
  } cases[] = {
      {"ping", with_token(R"("command":"ping")"),
       R"({"success":true,"status":"pong","message":"Elevated Helper Online"})"},
      {"letter case matters", with_token(R"("command":"Ping")"), UNKNOWN},
      {"unknown command", with_token(R"("command":"format_disk")"), UNKNOWN},
      {"outbox count", with_token(R"("command":"get_offline_queue_size")"), R"({"success":true,"message":"2"})"},
      {"not JSON", "{\"token\":", bad_request(wrong_json.error().message)},
      {"token missing", R"({"command":"ping"})", bad_request(no_token.error().message)},
      {"wrong token", R"({"token":"guess","command":"ping"})", UNAUTHORIZED},
      {"token one character short", R"({"token":")" + nats_.token().substr(1) + R"(","command":"ping"})",
       UNAUTHORIZED},
      {"empty token", R"({"token":"","command":"ping"})", UNAUTHORIZED},
      {"wrong token never runs the command", R"({"token":"guess","command":"shutdown"})", UNAUTHORIZED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ask(c.request), c.reply);
  }
  EXPECT_TRUE(prog->wait_for_text("INFO rootsmith: Handling GUI Control Command: 'ping'"));
  EXPECT_EQ(fenlatch_test::occurrences(prog->output(), "Handling GUI Control Command: 'shutdown'"), 0u);
  EXPECT_FALSE(prog->wait_exit(0ms).has_value()) << "a refused shutdown stopped the helper";
}

TEST_F(ElevatedControl, StatusGivesStoredValuesOrDefaultsAndSecondsSinceStart) {
  const auto before = std::chrono::steady_clock::now();
  auto prog = start_rootsmith();
  const std::regex defaults(
      R"re(\{"success":true,"status":"Active \(Elevated Helper Online\)","message":"online:online:active:(\d+)"\})re");
  for (const char* command : {"status", "get_status"}) {
    SCOPED_TRACE(command);
    const std::string reply = ask(with_token(std::string(R"("command":")") + command + "\""));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(reply, m, defaults)) << reply;
    const auto bound = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - before);
    EXPECT_LE(std::stoll(m[1]), bound.count());
  }
  run_sql("INSERT INTO local_config (key, value) VALUES ('network_status', 'offline'), ('storage_status', '')");
  const std::string reply = ask(with_token(R"("command":"status")"));
  EXPECT_TRUE(std::regex_match(reply, std::regex(R"re(.*"message":"offline::active:\d+"\})re"))) << reply;
}

TEST_F(ElevatedControl, StatusReadsQuietlyAndADatabaseThatCannotBeOpenedGivesTheDefaultsWithoutAnError) {
  auto prog = start_rootsmith();
  const std::regex defaults(R"re(.*"message":"online:online:active:\d+"\})re");
  const std::string first = ask(with_token(R"("command":"status")"));
  EXPECT_TRUE(std::regex_match(first, defaults)) << first;
  // No database at all: its folder is a plain file now.
  const auto folder = db::get_db_dir();
  fs::rename(folder, folder.string() + ".away");
  fenlatch_test::write_file(folder, "not a folder");
  for (int i = 0; i < 2; ++i) {
    const std::string reply = ask(with_token(R"("command":"get_status")"));
    EXPECT_TRUE(std::regex_match(reply, defaults)) << reply;
  }
  ASSERT_TRUE(prog->wait_for_text("Handling GUI Control Command: 'get_status'"));
  EXPECT_EQ(ask(with_token(R"("command":"ping")")),
            R"({"success":true,"status":"pong","message":"Elevated Helper Online"})");
  const std::string out = prog->output();
  EXPECT_EQ(out.find("Querying config key"), std::string::npos) << out;
  EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
}

// Whichever way the helper ends, what it started ends with it: a program run
// through "execute_system" and a smartctl that hangs, each in a process
// group of its own, never live on as orphans with raised rights.
TEST_F(ElevatedControl, NoProgramTheHelperStartedOutlivesIt) {
  fenlatch_test::TempDir tools;
  const fs::path hanging = tools.path() / "hanging-smartctl";
  fenlatch_test::write_file(hanging, "#!/bin/sh\nexec sleep 300\n");
  ::chmod(hanging.c_str(), 0755);
  struct Case {
    const char* name;
    bool through_smartctl;  // else through "execute_system"
    std::function<void(fenlatch_test::ProgramRun&)> end;
  };
  const Case cases[] = {
      {"SIGTERM during execute_system", false, [](fenlatch_test::ProgramRun& p) { p.signal(SIGTERM); }},
      {"a bus shutdown request during execute_system", false,
       [this](fenlatch_test::ProgramRun&) { peer_->publish("system.shutdown_request", "shutdown"); }},
      {"the shutdown command during a smartctl run", true,
       [this](fenlatch_test::ProgramRun&) { peer_->publish(CONTROL, with_token(R"("command":"shutdown")")); }},
  };
  const fs::path sleep = proc::find_in_path("sleep").value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fenlatch_test::ScopedEnv bin("SMARTCTL_BIN", hanging.c_str());
    auto prog = start_rootsmith();
    if (c.through_smartctl) {
      peer_->publish("trigger.smartctl", "");
    } else {
      peer_->publish(CONTROL, with_token(R"("command":"execute_system","system_command":"sleep","system_args":["300"])"));
    }
    ASSERT_TRUE(fenlatch_test::wait_until([&] { return !pids_of(sleep).empty(); })) << prog->output();
    const auto started = pids_of(sleep);
    c.end(*prog);
    auto exit = prog->wait_exit();
    ASSERT_TRUE(exit.has_value()) << prog->output();
    EXPECT_TRUE(exit->success()) << exit->describe();
    EXPECT_TRUE(fenlatch_test::wait_until([&] { return pids_of(sleep).empty(); }, 2s))
        << ::testing::PrintToString(fenlatch_test::other_processes());
  }
}

TEST_F(ElevatedControl, SessionTokensLandThroughTheDatabaseWriter) {
  auto writer = start("ledgerkeep", "Listening for reliable database write requests");
  auto prog = start_rootsmith();
  struct Case {
    const char* name;
    std::string fields;
    std::string session, refresh;
  } cases[] = {
      {"both tokens", R"("session_token":"s-1","refresh_token":"r-1")", "s-1", "r-1"},
      {"only the session token", R"("session_token":"s-2")", "s-2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ask(with_token(R"("command":"update_session",)" + c.fields)),
              R"({"success":true,"status":"updated","message":"Session credentials updated"})");
    // The reply follows the stream's acknowledgement; the writer applies
    // the four writes in order right after.
    EXPECT_TRUE(fenlatch_test::wait_until([&] { return db::load_config_val("tidemark_refresh_token") == c.refresh; }))
        << writer->output();
    EXPECT_EQ(db::load_config_val("session_token"), c.session);
    EXPECT_EQ(db::load_config_val("tidemark_session_token"), c.session);
    EXPECT_EQ(db::load_config_val("refresh_token"), c.refresh);
  }
  // The writer applied them; the helper did not fall back to writing itself.
  for (const char* key : {"session_token", "tidemark_session_token", "refresh_token", "tidemark_refresh_token"}) {
    const std::string line = std::string("Successfully executed op ConfigKv for key/path '") + key + "' in Backup database.";
    EXPECT_TRUE(fenlatch_test::wait_until([&] { return fenlatch_test::occurrences(writer->output(), line) == 2; }))
        << key << "\n" << writer->output();
  }
  EXPECT_EQ(fenlatch_test::occurrences(prog->output(), "Falling back to direct SQLite write"), 0u);
}

TEST_F(ElevatedControl, ExecuteSystemTable) {
  auto prog = start_rootsmith();
  struct Case {
    const char* name;
    std::string fields;
    std::string reply;
  } cases[] = {
      {"exit 0 with output", R"("system_command":"printf","system_args":["%s-%s","a","b"])",
       R"({"success":true,"status":"ok","stats":{"code":0,"stderr":"","stdout":"a-b"}})"},
      {"exit 3 with standard error captured",
       R"("system_command":"/bin/sh","system_args":["-c","printf 'disk busy' >&2; exit 3"])",
       R"({"success":false,"status":"error","error":"disk busy","stats":{"code":3,"stderr":"disk busy","stdout":""}})"},
      {"killed by a signal", R"("system_command":"sh","system_args":["-c","kill -9 $$"])",
       R"({"success":false,"status":"error","error":"","stats":{"code":-1,"stderr":"","stdout":""}})"},
      {"output that is not UTF-8", R"("system_command":"printf","system_args":["a\\377b"])",
       "{\"success\":true,\"status\":\"ok\",\"stats\":{\"code\":0,\"stderr\":\"\",\"stdout\":\"a\xef\xbf\xbd" "b\"}}"},
      {"arguments are not a shell line", R"("system_command":"printf","system_args":["$HOME;id"])",
       R"({"success":true,"status":"ok","stats":{"code":0,"stderr":"","stdout":"$HOME;id"}})"},
      {"no program named", "\"system_args\":[]",
       R"x({"success":false,"status":"error","message":"Failed to execute ","error":"No such file or directory (os error 2)"})x"},
      {"no such program", R"("system_command":"/nonexistent/tool")",
       R"x({"success":false,"status":"error","message":"Failed to execute /nonexistent/tool","error":"No such file or directory (os error 2)"})x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ask(with_token(R"("command":"execute_system",)" + c.fields)), c.reply);
  }
}

TEST_F(ElevatedControl, ShutdownRepliesThenExitsZero) {
  struct Case {
    const char* name;
    bool with_reply;
  } cases[] = {{"with a reply subject", true}, {"without a reply subject", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto prog = start_rootsmith();
    const std::string request = with_token(R"("command":"shutdown")");
    if (c.with_reply) {
      EXPECT_EQ(ask(request), R"({"success":true,"status":"shutting_down","message":"Daemon shutting down"})");
    } else {
      peer_->publish(CONTROL, request);
    }
    auto exit = prog->wait_exit();
    ASSERT_TRUE(exit.has_value()) << prog->output();
    EXPECT_TRUE(exit->success()) << exit->describe();
    EXPECT_TRUE(prog->wait_for_text("Handling GUI Control Command: 'shutdown'"));
  }
}
