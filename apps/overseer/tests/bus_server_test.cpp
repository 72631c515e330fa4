// The bus server's configuration: exact texts for the token and leaf cases,
// each accepted by the real nats-server's own check; values that would
// change the file's meaning are refused; the file is the owner's alone.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include "bus_server.hpp"
#include "fenlatch_core/process.hpp"
#include "fenlatch_test/file_mode.hpp"
#include "fenlatch_test/support.hpp"
#include "instance_lock.hpp"

namespace fs = std::filesystem;
namespace proc = fenlatch_core::process;

namespace {

constexpr const char* BASE =
    "host: 127.0.0.1\nport: 34222\njetstream: true\nwebsocket {\n  host: 127.0.0.1\n  port: 9224\n  no_tls: true\n}\n";

// nats-server's own check of a configuration file.
void expect_server_accepts(const std::string& text) {
  fenlatch_test::TempDir dir;
  fenlatch_test::write_file(dir / "c.conf", text);
  proc::SpawnOptions o;
  o.argv = {"nats-server", "-t", "-c", (dir / "c.conf").string()};
  auto run = proc::run_capture(o, std::chrono::seconds(20));
  ASSERT_TRUE(run.ok()) << run.error().message;
  EXPECT_TRUE(run->status.success()) << run->out << run->err << "\n" << text;
}

TEST(BusConfig, TextsForTheTokenAndLeafCasesAreExactAndAcceptedByTheServer) {
  struct Case {
    const char* name;
    std::string token;
    overseer::LeafSettings leaf;
    std::string text;
    bool leaf_written;
  };
  const std::string auth = "\nauthorization {\n  token: \"0123abcd\"\n}\n";
  // Only the fleet's traffic crosses: this node's telemetry and progress
  // copies out, commands and presence pings in.
  const std::string deny =
      "      deny_imports: [\"heartbeat.>\", \"system.shutdown_request\", \"system.restart_engines\", "
      "\"system.health_alert\", \"trigger.>\", \"daemon.>\", \"db.>\", \"apply.>\", "
      "\"telemetry.smartctl_diagnostics\", \"telemetry.node.*.>\", \"commands.node.*.>\", "
      "\"_FLEET_REPLY_LOCAL.>\", \"_INBOX.>\", "
      "\"$JS.>\", \"$KV.>\"]\n"
      "      deny_exports: [\"heartbeat.>\", \"system.shutdown_request\", \"system.restart_engines\", "
      "\"system.health_alert\", \"trigger.>\", \"daemon.>\", \"db.>\", \"apply.>\", "
      "\"telemetry.smartctl_diagnostics\", \"telemetry.node.*.>\", \"commands.>\", \"presence.>\", "
      "\"telemetry.watch.>\", \"telemetry.presence.>\", \"system.spectator.>\", \"_FLEET_REPLY_LOCAL.>\", "
      "\"_INBOX.>\", \"$JS.>\", "
      "\"$KV.>\"]\n";
  // A reply to the fleet published by a client of the node stays on it.
  const std::string mapping = "\nmappings = {\n  \"_FLEET_REPLY.>\": \"_FLEET_REPLY_LOCAL.>\"\n}\n";
  const Case cases[] = {
      {"no token, no leaf", "", {}, BASE, false},
      {"token", "0123abcd", {}, std::string(BASE) + auth, false},
      {"token with a quote and a backslash", "a\"b\\c", {},
       std::string(BASE) + "\nauthorization {\n  token: \"a\\\"b\\\\c\"\n}\n", false},
      {"leaf without credentials",
       "0123abcd",
       {true, "nats-leaf://hub.example.com:7422", ""},
       std::string(BASE) + auth +
           "\nleafnodes {\n  remotes = [\n    {\n      url: \"nats-leaf://hub.example.com:7422\"\n" + deny +
           "\n    }\n  ]\n}\n" + mapping,
       true},
      {"leaf with credentials",
       "",
       {true, "tls://hub.example.com:7422", "/etc/fenlatch/leaf.creds"},
       std::string(BASE) +
           "\nleafnodes {\n  remotes = [\n    {\n      url: \"tls://hub.example.com:7422\"\n      credentials: "
           "\"/etc/fenlatch/leaf.creds\"\n" + deny + "\n    }\n  ]\n}\n" + mapping,
       true},
      {"leaf enabled without an address", "", {true, "", "/etc/x.creds"}, BASE, false},
      {"leaf not enabled", "", {false, "nats-leaf://hub:7422", ""}, BASE, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = overseer::build_bus_config(c.token, c.leaf);
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.leaf, c.leaf_written);
    EXPECT_TRUE(got.errors.empty());
    expect_server_accepts(got.text);
  }
  EXPECT_EQ(std::string(BASE).size(), 104u);
}

TEST(BusConfig, LeafValuesThatWouldChangeTheFileAreLeftOutWithAnErrorLine) {
  struct Case {
    const char* name;
    overseer::LeafSettings leaf;
    bool leaf_written;
    bool authenticated;
  };
  const Case cases[] = {
      {"quote in the address", {true, "nats://x:1\"\n}\nport: 1\n#", ""}, false, false},
      {"brace in the address", {true, "nats://x:1}", ""}, false, false},
      {"line break in the address", {true, "nats://x:1\naccounts {", ""}, false, false},
      {"backslash in the address", {true, "nats://x\\:1", ""}, false, false},
      {"line break in the credentials path", {true, "nats://hub:7422", "/a\"\n}\n]\n}\nport: 1"}, true, false},
      {"brace in the credentials path", {true, "nats://hub:7422", "/a{b"}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = overseer::build_bus_config("", c.leaf);
    EXPECT_EQ(got.leaf, c.leaf_written);
    EXPECT_EQ(got.leaf_authenticated, c.authenticated);
    ASSERT_EQ(got.errors.size(), 1u);
    EXPECT_EQ(got.errors[0].rfind("[Watchdog Error] NATS Leaf Node ", 0), 0u) << got.errors[0];
    // Nothing of the refused value reached the text, and the file still
    // sets the fixed port only once.
    EXPECT_EQ(fenlatch_test::occurrences(got.text, "port: 1\n"), 0u);
    EXPECT_EQ(got.text.find("credentials"), std::string::npos);
    EXPECT_EQ(fenlatch_test::occurrences(got.text, "port: 34222"), 1u);
    expect_server_accepts(got.text);
  }
}

// The user and password the leaf logs in with may stand in its address;
// the watchdog's log shows the address without the password, and says how
// the leaf logs in.
TEST(BusConfig, TheLoggedLeafAddressHidesItsPasswordAndSaysHowTheLeafLogsIn) {
  constexpr const char* USER = "authenticated by user and password";
  constexpr const char* TOKEN = "authenticated by token";
  constexpr const char* NONE = "unauthenticated";
  struct Case {
    const char* url;
    const char* logged;
    const char* login;
  };
  const Case cases[] = {
      {"nats-leaf://node-a:secret@10.0.0.1:7422", "nats-leaf://node-a:xxxxx@10.0.0.1:7422", USER},
      {"nats-leaf://node-a:p%40ss:w@hub.example:7422", "nats-leaf://node-a:xxxxx@hub.example:7422", USER},
      {"nats-leaf://node-a:a@b@hub.example:7422", "nats-leaf://node-a:xxxxx@hub.example:7422", USER},
      {"tls://node-a:secret@hub.example:7422/x@y", "tls://node-a:xxxxx@hub.example:7422/x@y", USER},
      {"node-a:secret@hub.example:7422", "node-a:xxxxx@hub.example:7422", USER},
      {"nats-leaf://node-a@hub.example:7422", "nats-leaf://node-a@hub.example:7422", TOKEN},
      {"nats-leaf://@hub.example:7422", "nats-leaf://@hub.example:7422", NONE},
      {"nats-leaf://hub.example:7422", "nats-leaf://hub.example:7422", NONE},
      {"nats-leaf://hub.example:7422/a:b@c", "nats-leaf://hub.example:7422/a:b@c", NONE},
      {"", "", NONE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(overseer::leaf_url_for_log(c.url), c.logged);
    EXPECT_EQ(overseer::leaf_login_for_log(c.url, false), c.login);
    // A credentials file is what the leaf logs in with whatever its address
    // holds.
    EXPECT_EQ(overseer::leaf_login_for_log(c.url, true), "authenticated");
  }
}

TEST(BusConfig, LeafSwitchTakesOnlyOneOrTrue) {
  const std::pair<const char*, bool> cases[] = {
      {"1", true}, {"true", true}, {"TRUE", false}, {"True", false}, {"yes", false}, {" 1", false}, {nullptr, false},
  };
  fenlatch_test::ScopedEnv url("FENLATCH_NATS_LEAF_URL", "nats-leaf://hub:7422");
  fenlatch_test::ScopedEnv creds("FENLATCH_NATS_LEAF_CREDS", nullptr);
  for (const auto& [value, enabled] : cases) {
    SCOPED_TRACE(value == nullptr ? "unset" : value);
    fenlatch_test::ScopedEnv on("FENLATCH_NATS_LEAF_ENABLED", value);
    const auto leaf = overseer::read_leaf_settings();
    EXPECT_EQ(leaf.enabled, enabled);
    EXPECT_EQ(leaf.url, "nats-leaf://hub:7422");
    EXPECT_EQ(leaf.credentials_path, "");
  }
}

TEST(BusConfig, TheFileIsReplacedAndReadableByItsOwnerAlone) {
  fenlatch_test::TempDir dir;
  const fs::path path = dir / "fenlatch_nats.conf";
  fenlatch_test::write_file(path, "old text that is longer than the new one");
  fs::permissions(path, fs::perms::all);
  ASSERT_TRUE(overseer::write_bus_config(path, "new\n").ok());
  EXPECT_EQ(fenlatch_test::read_file(path), "new\n");
  EXPECT_EQ(fenlatch_test::mode_of(path), 0600u);
  EXPECT_FALSE(fs::exists(dir / "fenlatch_nats.conf.tmp"));

  const auto failed = overseer::write_bus_config(dir / "missing" / "x.conf", "x");
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message.find("No such file or directory"), std::string::npos);
}

// Whatever stands in the way of the file is mended before it is written:
// its folder made again with the data folder's modes, anything but a file at
// its name (or at the name of the fresh file) moved aside beside it, intact.
TEST(BusConfig, WhatStandsInTheWayIsMendedAndKept) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& conf)> plant;
    bool folder_made;
    const char* moved;  // which name's entry ends up aside: "conf", "tmp" or ""
  } cases[] = {
      {"a folder at its name",
       [](const fs::path& conf) {
         fs::create_directory(conf);
         fenlatch_test::write_file(conf / "kept", "kept\n");
       },
       false, "conf"},
      {"a link at its name", [](const fs::path& conf) { fs::create_symlink("/etc/hostname", conf); }, false, "conf"},
      {"a pipe at its name", [](const fs::path& conf) { ASSERT_EQ(::mkfifo(conf.c_str(), 0600), 0); }, false, "conf"},
      {"a folder at the fresh file's name",
       [](const fs::path& conf) {
         fs::create_directory(fs::path(conf.string() + ".tmp"));
         fenlatch_test::write_file(conf.string() + ".tmp/kept", "kept\n");
       },
       false, "tmp"},
      {"its folder gone", [](const fs::path& conf) { fs::remove_all(conf.parent_path()); }, true, ""},
      {"an old file", [](const fs::path& conf) { fenlatch_test::write_file(conf, "old\n"); }, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fenlatch_test::TempDir dir;
    const fs::path data = dir / "data";
    fs::create_directory(data);
    const fs::path conf = data / "fenlatch_nats.conf";
    c.plant(conf);
    const auto placed = overseer::place_bus_config(conf, "new\n");
    ASSERT_TRUE(placed.written.ok()) << placed.written.error().message;
    EXPECT_EQ(fenlatch_test::read_file(conf), "new\n");
    EXPECT_EQ(fenlatch_test::mode_of(conf), 0600u);
    EXPECT_EQ(placed.folder_made, c.folder_made);
    if (c.folder_made) {
      EXPECT_EQ(fenlatch_test::mode_of(data), overseer::DATA_FOLDER_MODE);
    }
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(data)) {
      if (e.path().filename().string().find(".aside-") != std::string::npos) aside.push_back(e.path());
    }
    const std::string moved = c.moved;
    ASSERT_EQ(aside.size(), moved.empty() ? 0u : 1u);
    EXPECT_EQ(placed.moved_aside.has_value(), moved == "conf");
    if (moved == "conf") {
      EXPECT_EQ(*placed.moved_aside, aside[0]);
    }
    if (!moved.empty()) {
      const std::string prefix = conf.string() + (moved == "tmp" ? ".tmp" : "") + ".aside-";
      EXPECT_EQ(aside[0].string().rfind(prefix, 0), 0u) << aside[0];
      struct stat st {};
      ASSERT_EQ(::lstat(aside[0].c_str(), &st), 0);
      if (S_ISDIR(st.st_mode)) {
        EXPECT_EQ(fenlatch_test::read_file(aside[0] / "kept"), "kept\n");
      }
    }
    EXPECT_FALSE(fs::exists(fs::path(conf.string() + ".tmp")));
  }
  // A file where the folder should be: nothing can be written, and the
  // cause says so.
  fenlatch_test::TempDir dir;
  fenlatch_test::write_file(dir / "data", "a file\n");
  const auto blocked = overseer::place_bus_config(dir / "data" / "fenlatch_nats.conf", "new\n");
  ASSERT_FALSE(blocked.written.ok());
  EXPECT_NE(blocked.written.error().message.find("Not a directory"), std::string::npos)
      << blocked.written.error().message;
  EXPECT_EQ(fenlatch_test::read_file(dir / "data"), "a file\n");
}

TEST(BusServerProgram, TheInstallationTreeComesFirstThenThePath) {
  fenlatch_test::TempDir root;
  const fs::path program_dir = root / "a/b/c/d/bin";
  fs::create_directories(program_dir);
  const fs::path tail = "resources/engines/nats/macos/nats-server";
  auto place = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    fenlatch_test::write_file(p, "#!/bin/sh\n");
  };
  // Nothing bundled: the system's server.
  EXPECT_EQ(overseer::find_bus_server(program_dir), proc::find_in_path("nats-server").value());
  place(program_dir / tail);
  EXPECT_EQ(overseer::find_bus_server(program_dir), program_dir / tail);
  place(root / "a" / tail);  // four levels up
  EXPECT_EQ(overseer::find_bus_server(program_dir), program_dir / "../../../.." / tail);
  place(root / "a/b/c" / tail);  // two levels up wins
  EXPECT_EQ(overseer::find_bus_server(program_dir), program_dir / "../.." / tail);
}

TEST(WatchdogLock, ASecondWatchdogFindsTheFirstAndAStaleSocketIsReplaced) {
  fenlatch_test::TempDir dir;
  const fs::path path = dir / "fenlatch-watchdog.sock";
  using Kind = overseer::LockOutcome::Kind;

  // A socket file left by a watchdog that died: bound once, never listened
  // on any more.
  {
    const fenlatch_core::utils::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ASSERT_TRUE(fs::is_socket(path));
  auto first = overseer::acquire_watchdog_lock(path);
  ASSERT_EQ(first.kind, Kind::Acquired) << first.error;

  auto second = overseer::acquire_watchdog_lock(path);
  EXPECT_EQ(second.kind, Kind::AnotherInstance);
  // The second one left the first's socket in place.
  EXPECT_EQ(overseer::acquire_watchdog_lock(path).kind, Kind::AnotherInstance);

  // A path too long for a socket address ends in the bind error.
  const auto too_long = overseer::acquire_watchdog_lock(dir / std::string(120, 'x'));
  EXPECT_EQ(too_long.kind, Kind::Failed);
  EXPECT_EQ(too_long.error, "File name too long (os error 36)");
}

}  // namespace
