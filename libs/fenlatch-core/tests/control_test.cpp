// The control channels' documents: which request texts are read (and into
// what), which are refused, how replies are written, and the token check and
// delayed exit both channels share.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "fenlatch_core/control.hpp"
#include "fenlatch_core/json_document.hpp"
#include "fenlatch_test/support.hpp"

namespace ctl = fenlatch_core::control;
using ctl::ControlRequest;
using ctl::ControlResponse;

namespace {

ControlRequest base(std::string token = "t", std::string command = "get_status") {
  ControlRequest r;
  r.token = std::move(token);
  r.command = std::move(command);
  return r;
}

template <class F>
ControlRequest with(F&& change) {
  ControlRequest r = base();
  change(r);
  return r;
}

// An array-form request with `n` elements: token, command, then nulls.
std::string array_form(std::size_t n) {
  std::string s = R"(["t","get_status")";
  for (std::size_t i = 2; i < n; ++i) s += ",null";
  return s + "]";
}

}  // namespace

TEST(ControlRequestRead, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<ControlRequest> want;  // nothing: unreadable
  } cases[] = {
      {"plain", R"({"token":"t","command":"get_status"})", base()},
      {"keys in any order, white space around", " \t{\"command\":\"get_status\" , \"token\":\"t\"}\r\n", base()},
      {"repo_password is the password",
       R"({"token":"t","command":"get_status","repo_password":"pw"})",
       with([](auto& r) { r.secure_vault_password = "pw"; })},
      {"password under its own name",
       R"({"token":"t","command":"get_status","secure_vault_password":"pw"})",
       with([](auto& r) { r.secure_vault_password = "pw"; })},
      {"password under both names", R"({"token":"t","command":"get_status","secure_vault_password":"a","repo_password":"b"})",
       std::nullopt},
      {"same key twice", R"({"token":"t","command":"get_status","job_id":"a","job_id":"a"})", std::nullopt},
      {"token twice", R"({"token":"t","token":"t","command":"get_status"})", std::nullopt},
      {"unknown key twice is skipped", R"({"token":"t","x":1,"x":2,"command":"get_status"})", base()},
      {"null leaves optional keys unset",
       R"({"token":"t","command":"get_status","job_id":null,"paths":null,"keep_last":null,"cache_path":null})",
       base()},
      {"null token", R"({"token":null,"command":"get_status"})", std::nullopt},
      {"missing token", R"({"command":"get_status"})", std::nullopt},
      {"missing command", R"({"token":"t"})", std::nullopt},
      {"empty token is a token", R"({"token":"","command":"get_status"})", base("")},
      {"empty strings are given values", R"({"token":"t","command":"get_status","job_id":"","paths":[]})",
       with([](auto& r) {
         r.job_id = "";
         r.paths = std::vector<std::string>{};
       })},
      {"u32 upper bound", R"({"token":"t","command":"get_status","keep_last":4294967295,"keep_daily":0})",
       with([](auto& r) {
         r.keep_last = 4294967295u;
         r.keep_daily = 0u;
       })},
      {"u32 overflow", R"({"token":"t","command":"get_status","keep_last":4294967296})", std::nullopt},
      {"negative count", R"({"token":"t","command":"get_status","keep_weekly":-1})", std::nullopt},
      {"count with a fraction", R"({"token":"t","command":"get_status","keep_last":3.0})", std::nullopt},
      {"count with an exponent", R"({"token":"t","command":"get_status","keep_last":1e2})", std::nullopt},
      {"count as text", R"({"token":"t","command":"get_status","keep_last":"3"})", std::nullopt},
      {"nested unknown values are skipped",
       R"({"token":"t","extra":{"a":[1,{"b":null}],"a":2},"more":[[],{}],"command":"get_status","key_id":"k"})",
       with([](auto& r) { r.key_id = "k"; })},
      {"list with a number", R"({"token":"t","command":"get_status","restic_args":["snapshots",1]})",
       std::nullopt},
      {"list of strings", R"({"token":"t","command":"get_status","system_args":["-a","b\u00e9"]})",
       with([](auto& r) { r.system_args = std::vector<std::string>{"-a", "b\xc3\xa9"}; })},
      {"escapes decoded", R"({"token":"t\"\\\n","command":"get_status"})", base("t\"\\\n")},
      {"command as a number", R"({"token":"t","command":5})", std::nullopt},
      {"array of 15", array_form(15), std::nullopt},
      {"array of 16", array_form(16), base()},
      {"array of 18 with the cache keys",
       R"(["t","get_status",null,null,null,null,null,null,null,null,7,null,null,null,null,null,"c","d"])",
       with([](auto& r) {
         r.keep_last = 7u;
         r.cache_path = "c";
         r.target_cache_dir = "d";
       })},
      {"array of 19", array_form(19), std::nullopt},
      {"array with a null token", R"([null,"get_status",null,null,null,null,null,null,null,null,null,null,null,null,null,null])",
       std::nullopt},
      {"trailing text", R"({"token":"t","command":"get_status"}x)", std::nullopt},
      {"two objects", R"({"token":"t","command":"get_status"}{})", std::nullopt},
      {"trailing form feed", "{\"token\":\"t\",\"command\":\"get_status\"}\f", std::nullopt},
      {"a bare string", R"("get_status")", std::nullopt},
      {"empty bytes", "", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF{\"token\":\"t\",\"command\":\"get_status\"}", std::nullopt},
      {"not UTF-8", "{\"token\":\"\xff\",\"command\":\"get_status\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ctl::read_control_request(c.text);
    if (!c.want) {
      EXPECT_FALSE(got.ok());
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(*got, *c.want);
  }
}

TEST(ControlRequestRead, DeepNestingIsRefusedWithoutCrashing) {
  const std::string deep = R"({"token":"t","command":"get_status","x":)" + std::string(100000, '[') +
                           std::string(100000, ']') + "}";
  EXPECT_FALSE(ctl::read_control_request(deep).ok());
  // Within the limit an unknown nested value is skipped.
  const std::string shallow =
      R"({"token":"t","command":"get_status","x":)" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_TRUE(ctl::read_control_request(shallow).ok());
}

TEST(ControlResponseWrite, KeyOrderAndPresence) {
  ControlResponse all;
  all.success = true;
  all.raw_vault_target_path = "/v";
  all.stats = nlohmann::ordered_json::object();
  (*all.stats)["total_restore_size"] = 2;
  (*all.stats)["dedup_percentage"] = std::numeric_limits<double>::quiet_NaN();
  all.error = "e";
  all.message = "m";
  all.status = "";
  struct Case {
    const char* name;
    ControlResponse in;
    std::string want;
  } cases[] = {
      {"only success", ControlResponse::ok(), R"({"success":true})"},
      {"failure holds success then error", ControlResponse::failure("boom"), R"({"success":false,"error":"boom"})"},
      {"every key in its place, empty status written, NaN as null", all,
       R"({"success":true,"status":"","message":"m","error":"e","stats":{"total_restore_size":2,"dedup_percentage":null},"raw_vault_target_path":"/v"})"},
      {"text is escaped and bad bytes replaced", ControlResponse::ok_message("a\"b\n\x01\xff"),
       "{\"success\":true,\"message\":\"a\\\"b\\n\\u0001\xEF\xBF\xBD\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ctl::write_control_response(c.in), c.want);
  }
  // The fixed reply to an unreadable request is what the writer makes of it.
  EXPECT_EQ(ctl::write_control_response(ControlResponse::failure("Bad Request: Invalid JSON request payload")),
            ctl::BAD_REQUEST_REPLY);
}

TEST(ControlToken, MatchesOnlyTheSameBytes) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  std::string one_off = token;
  one_off.back() = 'e';
  EXPECT_TRUE(ctl::tokens_match(token, token));
  EXPECT_FALSE(ctl::tokens_match(one_off, token));
  EXPECT_FALSE(ctl::tokens_match("", token));
  EXPECT_FALSE(ctl::tokens_match(token + "0", token));
  EXPECT_FALSE(ctl::tokens_match(token.substr(0, 31), token));
}

TEST(DelayedExit, ExitsWithZeroAfterThePauseAndRunsTheHookFirst) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    const int out = fds[1];
    ctl::schedule_delayed_exit([out] { (void)!::write(out, "x", 1); });
    // The caller goes on (here: publishes its reply) until the exit comes.
    (void)!::write(out, "r", 1);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  char got[3] = {};
  const auto n = ::read(fds[0], got, sizeof got);
  ::close(fds[0]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_GE(elapsed, ctl::DELAYED_EXIT_PAUSE);
  EXPECT_EQ(std::string(got, n > 0 ? n : 0), "rx");
}
