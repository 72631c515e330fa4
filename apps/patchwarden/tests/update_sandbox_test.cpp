// Self-update against a loopback HTTPS server whose test certificate the
// sandbox trusts through the system's store, with a real nats-server: the
// real program replacing its own file, and the update consumer's answers to
// every kind of bad command, each seen through its log lines, its
// deliveries and the file left on disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "fenlatch_core/bus.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_core/process.hpp"
#include "fenlatch_core/task.hpp"
#include "fenlatch_core/update_command.hpp"
#include "fenlatch_test/async.hpp"
#include "fenlatch_test/bus_peer.hpp"
#include "fenlatch_test/consumer_churn.hpp"
#include "fenlatch_test/https_file_server.hpp"
#include "fenlatch_test/log_capture.hpp"
#include "fenlatch_test/local_config.hpp"
#include "fenlatch_test/nats_server.hpp"
#include "fenlatch_test/planted_file.hpp"
#include "fenlatch_test/program_run.hpp"
#include "fenlatch_test/support.hpp"
#include "fenlatch_test/tls_certificate.hpp"
#include "health.hpp"
#include "ready_line.hpp"
#include "service.hpp"
#include "update.hpp"

namespace bus = fenlatch_core::bus;
namespace fs = std::filesystem;
namespace proc = fenlatch_core::process;
using fenlatch_core::update::UpdateApplyCommand;
using patchwarden_test::READY_LINE;
using namespace std::chrono_literals;

namespace {

const std::string OLD_PROGRAM = "#!/bin/sh\necho old build\n";
const std::string NEW_PROGRAM = "#!/bin/sh\necho new build\n";

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The program's update consumer loop over the stream and consumer as it
// makes them.
asio::awaitable<void> run_loop(std::shared_ptr<bus::PullConsumer> updates, bus::Client client,
                               patchwarden::UpdateSettings settings) {
  co_await patchwarden::run_update_consumer_loop(*updates, std::move(client), std::move(settings));
}

// Sets the loop up with `settings` on a connection of its own, tells `ready`
// whether it stands, and keeps it until `stop`.
asio::awaitable<bool> serve_updates(const fenlatch_test::NatsServer& nats, patchwarden::UpdateSettings settings,
                                    std::function<void(bool)> ready, const std::atomic<bool>& stop) {
  auto client = co_await nats.connect();
  auto ex = co_await asio::this_coro::executor;
  auto js = client.jetstream();
  if (!js) co_return false;
  auto stream_config = patchwarden::update_stream_config();
  auto made = co_await js->get_or_create_stream(std::move(stream_config));
  if (!made) co_return false;
  std::string name = patchwarden::UPDATE_STREAM_NAME;
  auto consumer_config = patchwarden::update_consumer_config();
  auto consumer = co_await js->get_or_create_consumer(std::move(name), std::move(consumer_config));
  if (!consumer) co_return false;
  auto pull = co_await js->pull_subscribe(patchwarden::UPDATE_STREAM_NAME, patchwarden::UPDATE_CONSUMER_NAME);
  if (!pull) co_return false;
  auto updates = std::make_shared<bus::PullConsumer>(std::move(*pull));
  fenlatch_core::runtime::spawn_task(ex, "update consumer", run_loop(updates, client, std::move(settings)));
  ready(true);
  auto stopped = [&stop] { return stop.load(); };
  (void)co_await fenlatch_test::wait_until_async(stopped, std::chrono::hours(1));
  // Ends the pull at once rather than at its expiry.
  client.close();
  co_return true;
}

class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    FENLATCH_REQUIRE_SANDBOX();
    auto trusted = fenlatch_test::trust_certificate_in_sandbox(files_.cert_path());
    ASSERT_TRUE(trusted.ok()) << trusted.error().message;
    auto st = nats_.start();
    ASSERT_TRUE(st.ok()) << st.error().message << "\n" << nats_.log();
    peer_.emplace(nats_, std::vector<std::string>{"system.shutdown_request"});
  }

  void TearDown() override { stop_consumer(); }

  // The stream as the program makes it (unless one exists already), then
  // the command into it.
  void publish_update(const std::string& payload) {
    auto made = peer_->ensure_stream(patchwarden::update_stream_config());
    ASSERT_TRUE(made.ok()) << made.error().message;
    auto ack = peer_->publish_to_stream(patchwarden::UPDATE_SUBJECT, payload);
    ASSERT_TRUE(ack.ok()) << ack.error().message;
  }

  // Every delivery of every message has ended.
  bool wait_settled() {
    return peer_->wait_consumer_settled(patchwarden::UPDATE_STREAM_NAME, patchwarden::UPDATE_CONSUMER_NAME);
  }

  std::string command(const std::string& version, const std::string& url, const std::string& checksum,
                      bool force_kill = false) {
    UpdateApplyCommand c;
    c.target_version = version;
    c.download_url = url;
    c.binary_checksum = checksum;
    c.force_kill_backup_if_running = force_kill;
    return fenlatch_core::update::encode_update_apply_command(c);
  }

  // Starts the program's update consumer loop in this process, with
  // `settings`, on a runtime of its own that runs until stop_consumer() (at
  // the latest when the test ends); false when it could not be set up.
  bool start_consumer(patchwarden::UpdateSettings settings) {
    auto ready = std::make_shared<std::promise<bool>>();
    auto started = ready->get_future();
    consumer_thread_ = std::thread([this, settings = std::move(settings), ready] {
      bool told = false;
      std::function<void(bool)> tell = [&](bool ok) {
        if (!told) ready->set_value(ok);
        told = true;
      };
      (void)fenlatch_test::run_on_runtime([&] { return serve_updates(nats_, settings, tell, stop_); },
                                          std::chrono::hours(1));
      tell(false);
    });
    return started.get();
  }

  void stop_consumer() {
    stop_ = true;
    if (consumer_thread_.joinable()) consumer_thread_.join();
  }

  // Settings for the consumer in this process: the file to replace and no
  // wait for the other agents (there are none).
  patchwarden::UpdateSettings settings_for(const fs::path& program) {
    patchwarden::UpdateSettings settings;
    settings.target = program;
    settings.sender_id = "test";
    settings.settle_wait = 0ms;
    // Room for a TLS fetch on a loaded machine under the sanitizers.
    settings.limits.time_limit = 120s;
    return settings;
  }

  fenlatch_test::HttpsFileServer files_;
  fenlatch_test::NatsServer nats_;
  std::optional<fenlatch_test::BusPeer> peer_;
  fenlatch_test::TempDir dir_;
  std::atomic<bool> stop_{false};
  std::thread consumer_thread_;
};

}  // namespace

// The real program, started from its own copy, replaces that copy with the
// download: exact bytes, the old file's mode, no backup left, acknowledged.
// Its own "update_pending" goes out and does not stop it (the update runs to
// its end and it keeps running); "shutdown" from another program ends it.
TEST_F(SelfUpdate, TheProgramReplacesItsOwnFileFromAVerifiedHttpsDownload) {
  const fs::path program = dir_ / "patchwarden";
  fenlatch_test::install_program(fenlatch_test::program_path("patchwarden"), program);
  ::chmod(program.c_str(), 0750);
  fenlatch_test::write_file(dir_ / "patchwarden.old", "left over from an earlier update");
  files_.serve("/builds/patchwarden-2.0", NEW_PROGRAM);

  proc::SpawnOptions o;
  o.argv = {program.string()};
  o.env_overrides = {{"NATS_URL", nats_.url()}, {"NATS_AUTH_TOKEN", nats_.token()}, {"NO_COLOR", "1"}};
  fenlatch_test::ProgramRun run(std::move(o));
  ASSERT_TRUE(run.ok()) << run.error();
  ASSERT_TRUE(run.wait_for_text(READY_LINE, 60s)) << run.output();

  const std::string url = files_.url("/builds/patchwarden-2.0");
  publish_update(command("2.0", url, patchwarden::sha256_hex(NEW_PROGRAM)));

  ASSERT_TRUE(run.wait_for_text("Binary update completed successfully for version 2.0", 120s))
      << run.output();
  ASSERT_TRUE(wait_settled()) << run.output();
  EXPECT_EQ(fenlatch_test::read_file(program), NEW_PROGRAM);
  EXPECT_EQ(mode_of(program), 0750u);
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"patchwarden"});
  EXPECT_EQ(files_.requests("/builds/patchwarden-2.0"), 1);
  const std::string out = run.output();
  for (const std::string& line : {
           "Target Version: 2.0, Download URL: " + url,
           std::string("Broadcasting 'system.shutdown_request' (3s window for daemons to flush DB)..."),
           std::string("Downloading update from mirror(s)..."),
           "[Monitor-Updater] Attempting download from mirror: " + url,
           "SHA-256 Checksum verified successfully (" + patchwarden::sha256_hex(NEW_PROGRAM) + ")",
       }) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  EXPECT_EQ(out.find("[Shutdown Handler]"), std::string::npos) << out;
  ASSERT_TRUE(peer_->wait_for_count("system.shutdown_request", 1));
  EXPECT_EQ(peer_->received("system.shutdown_request"), std::vector<std::string>{"update_pending"});
  // Acknowledged at its first delivery.
  const auto consumer =
      peer_->consumer_info(patchwarden::UPDATE_STREAM_NAME, patchwarden::UPDATE_CONSUMER_NAME);
  ASSERT_TRUE(consumer.ok()) << consumer.error().message;
  EXPECT_EQ(consumer->ack_floor_stream, 1u);
  EXPECT_EQ(fenlatch_test::occurrences(out, "Target Version: 2.0, "), 1u) << out;
  EXPECT_FALSE(run.wait_exit(0ms).has_value()) << run.output();

  peer_->publish("system.shutdown_request", "shutdown");
  auto exit = run.wait_exit(60s);
  ASSERT_TRUE(exit.has_value()) << run.output();
  EXPECT_TRUE(exit->success()) << exit->describe();
}

namespace {

// The partial downloads beside `program`, by the name this program gives them.
std::vector<fs::path> partials_beside(const fs::path& program) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(program.parent_path())) {
    if (patchwarden::is_partial_download_name(program, e.path().filename().string())) out.push_back(e.path());
  }
  return out;
}

// The real program started from `program` against the test's bus server.
std::unique_ptr<fenlatch_test::ProgramRun> start_program(const fs::path& program,
                                                         const fenlatch_test::NatsServer& nats) {
  proc::SpawnOptions o;
  o.argv = {program.string()};
  o.env_overrides = {{"NATS_URL", nats.url()}, {"NATS_AUTH_TOKEN", nats.token()}, {"NO_COLOR", "1"}};
  return std::make_unique<fenlatch_test::ProgramRun>(std::move(o));
}

}  // namespace

// A pipe at the Backup database's "-wal" (anyone who may write in the
// databases' folder can make one) holds neither the program nor its stop:
// the request, whose record cannot be taken, waits unrun and the program
// says why, with what stands there; a SIGTERM ends it cleanly and leaves the
// pipe. Once the pipe is gone, the next start handles the request once (one
// that is no command is dropped as ever).
TEST_F(SelfUpdate, APipeAtTheBackupDatabasesLogHoldsNoRequestNorTheStop) {
  const fs::path file = fenlatch_core::db::get_db_path_for(fenlatch_core::db::DbKind::Backup);
  const fs::path at = file.string() + "-wal";
  fenlatch_test::set_backup_config("made", "before");
  fs::remove(at);
  fs::remove(file.string() + "-shm");
  ASSERT_NO_FATAL_FAILURE(fenlatch_test::plant(fenlatch_test::Planted::Pipe, at, fs::path()));
  const fs::path program = dir_ / "patchwarden";
  fenlatch_test::install_program(fenlatch_test::program_path("patchwarden"), program);
  auto run = start_program(program, nats_);
  ASSERT_TRUE(run->ok()) << run->error();
  ASSERT_TRUE(run->wait_for_text(READY_LINE, 60s)) << run->output();

  publish_update(std::string("\xff\xff\xff\xff", 4));
  const bool held = run->wait_for_text(
      "Failed to record message 1 of stream " + std::string(patchwarden::UPDATE_STREAM_NAME) + " as taken: ", 60s);
  if (!held) fenlatch_test::release_pipe_waiters(at);
  ASSERT_TRUE(held) << run->output();
  EXPECT_TRUE(run->wait_for_text("[Tidemark DB] Refusing " + file.string() + ": " + at.string() +
                                 " is a named pipe, not a plain file"))
      << run->output();
  EXPECT_EQ(fenlatch_test::occurrences(run->output(), "ACK to drop."), 0u) << run->output();
  run->signal(SIGTERM);
  auto exit = run->wait_exit(60s);
  ASSERT_TRUE(exit.has_value()) << run->output();
  EXPECT_TRUE(exit->success()) << exit->describe();
  fenlatch_test::expect_still_planted(fenlatch_test::Planted::Pipe, at);

  fs::remove(at);
  auto again = start_program(program, nats_);
  ASSERT_TRUE(again->ok()) << again->error();
  ASSERT_TRUE(again->wait_for_text("ACK to drop.", 60s)) << again->output();
  ASSERT_TRUE(wait_settled()) << again->output();
  EXPECT_EQ(fenlatch_test::occurrences(again->output(), "ACK to drop."), 1u) << again->output();
  again->signal(SIGTERM);
  auto second = again->wait_exit(60s);
  ASSERT_TRUE(second.has_value()) << again->output();
  EXPECT_TRUE(second->success()) << second->describe();
}

// The real program stopped in the middle of an update download, each way a
// stop reaches it: nothing of the download is left beside its file, and it
// ends with status 0. A kill, which no program can clean up after, leaves
// the partial file; the next start removes it and nothing else.
TEST_F(SelfUpdate, AStopInTheMiddleOfADownloadLeavesNoPartialFileAndTheNextStartRemovesStaleOnes) {
  const fs::path program = dir_ / "patchwarden";
  fenlatch_test::install_program(fenlatch_test::program_path("patchwarden"), program);
  const std::string body(1 << 20, 'n');
  constexpr std::size_t SENT = 64 * 1024;
  files_.serve("/held", body);
  files_.hold_after("/held", SENT);
  const std::string cmd = command("held", files_.url("/held"), patchwarden::sha256_hex(body));

  // Starts the program, hands it the update and waits until the download
  // stands half-written beside it.
  auto start_download = [&]() -> std::unique_ptr<fenlatch_test::ProgramRun> {
    auto run = start_program(program, nats_);
    EXPECT_TRUE(run->ok()) << run->error();
    EXPECT_TRUE(run->wait_for_text(READY_LINE, 60s)) << run->output();
    publish_update(cmd);
    auto half_written = [&] {
      for (const auto& p : partials_beside(program)) {
        std::error_code ec;
        if (fs::file_size(p, ec) >= SENT) return true;
      }
      return false;
    };
    EXPECT_TRUE(fenlatch_test::wait_until(half_written, 120s)) << run->output();
    return run;
  };

  struct Stop {
    const char* name;
    std::function<void(fenlatch_test::ProgramRun&)> stop;
  };
  const Stop stops[] = {
      {"SIGTERM", [](fenlatch_test::ProgramRun& run) { run.signal(SIGTERM); }},
      {"SIGINT", [](fenlatch_test::ProgramRun& run) { run.signal(SIGINT); }},
      {"a shutdown request from the watchdog",
       [this](fenlatch_test::ProgramRun&) { peer_->publish("system.shutdown_request", "shutdown"); }},
  };
  for (const auto& s : stops) {
    SCOPED_TRACE(s.name);
    auto run = start_download();
    ASSERT_EQ(partials_beside(program).size(), 1u) << run->output();
    s.stop(*run);
    auto exit = run->wait_exit(60s);
    ASSERT_TRUE(exit.has_value()) << run->output();
    EXPECT_TRUE(exit->success()) << exit->describe() << "\n" << run->output();
    EXPECT_NE(run->output().find("[Shutdown Handler]"), std::string::npos) << run->output();
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"patchwarden"});
    // The download was cut off, not finished.
    EXPECT_EQ(run->output().find("Binary update completed successfully"), std::string::npos) << run->output();
  }

  // Killed: the partial file stays behind.
  auto killed = start_download();
  const auto left = partials_beside(program);
  ASSERT_EQ(left.size(), 1u) << killed->output();
  killed->signal(SIGKILL);
  ASSERT_TRUE(killed->wait_exit(60s).has_value());
  ASSERT_TRUE(fs::exists(left[0]));

  // Beside it, what only looks like one and must stay: other lengths, other
  // names, no leading dot, a folder, a link (and what it names), and a file
  // of another user.
  const std::vector<std::string> look_alikes = {
      ".patchwarden.update-ab12C", ".patchwarden.update-ab12CD3", ".patchwarden.update-ab-12C",
      ".other.update-ab12CD",      "patchwarden.update-ab12CD",   ".patchwarden.old-ab12CD",
  };
  for (const auto& name : look_alikes) fenlatch_test::write_file(dir_ / name, name);
  fs::create_directory(dir_ / ".patchwarden.update-Folder");
  fenlatch_test::write_file(dir_ / "named", "named by a link");
  fs::create_symlink(dir_ / "named", dir_ / ".patchwarden.update-Link12");
  fenlatch_test::write_file(dir_ / ".patchwarden.update-Other1", "another user's");
  ASSERT_EQ(::chown((dir_ / ".patchwarden.update-Other1").c_str(), 12345, 12345), 0) << std::strerror(errno);

  // The next process may be handed the cut-off update again and start a
  // download of its own, under a new name: only the known names are looked at.
  auto next = start_program(program, nats_);
  ASSERT_TRUE(next->ok()) << next->error();
  ASSERT_TRUE(next->wait_for_text(READY_LINE, 60s)) << next->output();
  EXPECT_FALSE(fs::exists(fs::symlink_status(left[0]))) << next->output();
  EXPECT_NE(next->output().find("Removed a partial update download left by an earlier run: " + left[0].string()),
            std::string::npos)
      << next->output();
  for (const auto& name : look_alikes) EXPECT_EQ(fenlatch_test::read_file(dir_ / name), name) << name;
  EXPECT_TRUE(fs::is_directory(dir_ / ".patchwarden.update-Folder"));
  EXPECT_TRUE(fs::is_symlink(dir_ / ".patchwarden.update-Link12"));
  EXPECT_EQ(fenlatch_test::read_file(dir_ / "named"), "named by a link");
  EXPECT_EQ(fenlatch_test::read_file(dir_ / ".patchwarden.update-Other1"), "another user's");
  EXPECT_EQ(fenlatch_test::read_file(program), fenlatch_test::read_file(fenlatch_test::program_path("patchwarden")));
  next->signal(SIGTERM);
  ASSERT_TRUE(next->wait_exit(60s).has_value());
}

// A stream and a consumer of the program's names that were made beforehand,
// with settings of their own, are used as they are: the consumer's own limit
// of two deliveries is the one that counts, and neither is changed.
TEST_F(SelfUpdate, AStreamAndConsumerMadeBeforehandAreUsedUnchanged) {
  bus::StreamConfig older(patchwarden::UPDATE_STREAM_NAME, {"apply.update", "apply.other"},
                          bus::StorageType::Memory);
  auto stream = peer_->ensure_stream(older);
  ASSERT_TRUE(stream.ok()) << stream.error().message;
  bus::ConsumerConfig own(patchwarden::UPDATE_CONSUMER_NAME, 2);
  own.ack_wait = 45s;
  auto consumer = peer_->ensure_consumer(patchwarden::UPDATE_STREAM_NAME, own);
  ASSERT_TRUE(consumer.ok()) << consumer.error().message;

  proc::SpawnOptions o;
  o.argv = {fenlatch_test::program_path("patchwarden").string()};
  o.env_overrides = {{"NATS_URL", nats_.url()}, {"NATS_AUTH_TOKEN", nats_.token()}, {"NO_COLOR", "1"}};
  fenlatch_test::ProgramRun run(std::move(o));
  ASSERT_TRUE(run.ok()) << run.error();
  ASSERT_TRUE(run.wait_for_text(READY_LINE, 60s)) << run.output();

  // A download that fails: negatively acknowledged at each delivery.
  publish_update(command("9.9", files_.url("/missing"), patchwarden::sha256_hex(NEW_PROGRAM)));
  auto handled_twice = [&] {
    return fenlatch_test::occurrences(run.output(), "Failed to download update from mirrors: ") >= 2;
  };
  ASSERT_TRUE(fenlatch_test::wait_until(handled_twice, 120s)) << run.output();
  ASSERT_TRUE(wait_settled()) << run.output();
  EXPECT_EQ(fenlatch_test::occurrences(run.output(), "Target Version: 9.9, "), 2u) << run.output();

  const auto kept_consumer =
      peer_->consumer_info(patchwarden::UPDATE_STREAM_NAME, patchwarden::UPDATE_CONSUMER_NAME);
  ASSERT_TRUE(kept_consumer.ok()) << kept_consumer.error().message;
  EXPECT_EQ(kept_consumer->max_deliver, 2);
  EXPECT_EQ(kept_consumer->ack_wait, 45s);
  bus::StreamConfig probe(patchwarden::UPDATE_STREAM_NAME, {"ignored"});
  const auto kept_stream = peer_->ensure_stream(probe);
  ASSERT_TRUE(kept_stream.ok()) << kept_stream.error().message;
  EXPECT_EQ(kept_stream->subjects, (std::vector<std::string>{"apply.update", "apply.other"}));
  EXPECT_FALSE(run.wait_exit(0ms).has_value()) << run.output();
}

// Every command that must not install anything: each is negatively
// acknowledged at every one of its five deliveries (a payload that is no
// command is dropped at once), the file stays as it was, and the log says why.
TEST_F(SelfUpdate, BadCommandsInstallNothingAndAreRedeliveredUpToTheLimit) {
  const fs::path program = dir_ / "patchwarden";
  fenlatch_test::write_file(program, OLD_PROGRAM);
  ::chmod(program.c_str(), 0755);
  const std::string digest = patchwarden::sha256_hex(NEW_PROGRAM);
  std::string upper = digest;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  files_.serve("/new", NEW_PROGRAM);
  files_.serve("/big", std::string(4096, 'x'));

  struct Case {
    std::string name;
    std::string payload;
    // The version its lines name.
    std::string version;
    // The line each delivery ends with.
    std::string outcome;
    int deliveries;
  };
  const std::string failed = "Failed to download update from mirrors: All download mirrors failed.. NAKing.";
  const std::string http_url = "http://127.0.0.1:" + std::to_string(files_.port()) + "/new";
  const std::vector<Case> cases = {
      {"wrong digest", command("wrong", files_.url("/new"), patchwarden::sha256_hex("other bytes")), "wrong",
       "SHA-256 Checksum mismatch! Expected " + patchwarden::sha256_hex("other bytes") + ", calculated " +
           digest + ". NAKing.",
       5},
      {"upper-case digest", command("upper", files_.url("/new"), upper, true), "upper",
       "SHA-256 Checksum mismatch! Expected " + upper + ", calculated " + digest + ". NAKing.", 5},
      {"no digest", command("empty", files_.url("/new"), ""), "empty",
       "SHA-256 Checksum mismatch! Expected , calculated " + digest + ". NAKing.", 5},
      {"plain http", command("plain", http_url, digest), "plain", failed, 5},
      {"not found", command("missing", files_.url("/missing"), digest), "missing", failed, 5},
      {"too large", command("big", files_.url("/big"), patchwarden::sha256_hex(std::string(4096, 'x'))),
       "big", failed, 5},
      // Every field empty: no address to try.
      {"empty payload", "", "", failed, 5},
      {"not a command", std::string("\xff\xff\xff\xff", 4), "", "ACK to drop.", 1},
  };

  fenlatch_test::LogCapture logs;
  auto settings = settings_for(program);
  settings.limits.max_bytes = 1024;
  ASSERT_TRUE(start_consumer(settings));
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::size_t before = fenlatch_test::occurrences(logs.text(), k.outcome);
    // One case at a time: each is published once every delivery of the one
    // before has ended.
    publish_update(k.payload);
    auto all_delivered = [&] {
      return fenlatch_test::occurrences(logs.text(), k.outcome) >= before + k.deliveries;
    };
    ASSERT_TRUE(fenlatch_test::wait_until(all_delivered, 120s)) << logs.text();
    ASSERT_TRUE(wait_settled()) << logs.text();
    EXPECT_EQ(fenlatch_test::occurrences(logs.text(), k.outcome), before + k.deliveries);
    EXPECT_EQ(fenlatch_test::read_file(program), OLD_PROGRAM);
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"patchwarden"});
  }
  const std::string text = logs.text();
  // Each command was handled exactly as often as it was delivered.
  for (const auto& c : cases) {
    if (c.deliveries == 1) continue;
    EXPECT_EQ(fenlatch_test::occurrences(text, "Target Version: " + c.version + ", "), 5u) << c.name;
  }
  EXPECT_EQ(files_.requests("/missing"), 5);
  EXPECT_EQ(files_.requests("/big"), 5);
  EXPECT_EQ(files_.requests("/new"), 3 * 5);
  EXPECT_EQ(fenlatch_test::occurrences(text, "[Monitor-Updater] Non-success HTTP status 404 Not Found from " +
                                                 files_.url("/missing")),
            5u);
  EXPECT_EQ(fenlatch_test::occurrences(text, "[Monitor-Updater] HTTP request failed for " + http_url +
                                                 ": only https:// download addresses are accepted"),
            5u);
  EXPECT_EQ(fenlatch_test::occurrences(text, "response body larger than 1024 bytes"), 5u);
  EXPECT_EQ(fenlatch_test::occurrences(text, "Failed to decode UpdateApplyCommand: "), 1u);
  // One attempt per delivery of each command that names an address; the
  // empty command names none.
  EXPECT_EQ(fenlatch_test::occurrences(text, "Attempting download from mirror: "), 6u * 5u);
  // Every handled command but the undecodable one broadcast its shutdown.
  EXPECT_TRUE(peer_->wait_for_count("system.shutdown_request", 7 * 5));
  EXPECT_EQ(peer_->received("system.shutdown_request").size(), 7u * 5u);
}

// A server that takes the request and never answers is cut off at the time
// limit, and the command is negatively acknowledged; nothing is installed.
TEST_F(SelfUpdate, ADownloadThatStallsIsCutOffAtTheTimeLimit) {
  const fs::path program = dir_ / "patchwarden";
  fenlatch_test::write_file(program, OLD_PROGRAM);
  ::chmod(program.c_str(), 0755);
  files_.serve("/stalled", NEW_PROGRAM);
  // Far beyond the limit below; the server cuts it short when it stops.
  files_.stall("/stalled", 1h);

  fenlatch_test::LogCapture logs;
  auto settings = settings_for(program);
  settings.limits.time_limit = 3s;
  ASSERT_TRUE(start_consumer(settings));
  publish_update(command("stalled", files_.url("/stalled"), patchwarden::sha256_hex(NEW_PROGRAM)));
  auto all_delivered = [&] {
    return fenlatch_test::occurrences(logs.text(), "Failed to download update from mirrors: ") >= 5;
  };
  ASSERT_TRUE(fenlatch_test::wait_until(all_delivered, 300s)) << logs.text();
  ASSERT_TRUE(wait_settled()) << logs.text();
  const std::string text = logs.text();
  EXPECT_EQ(fenlatch_test::occurrences(
                text, "[Monitor-Updater] HTTP request failed for " + files_.url("/stalled") + ": "),
            5u)
      << text;
  EXPECT_EQ(fenlatch_test::occurrences(text, "timed out"), 5u) << text;
  // The request got through and the answer never came: the limit, not the
  // connection, ended it (a handshake slower than the limit on a loaded
  // machine would only end it sooner, so one of five is enough).
  EXPECT_GE(files_.requests("/stalled"), 1);
  EXPECT_EQ(fenlatch_test::read_file(program), OLD_PROGRAM);
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"patchwarden"});
}

// Two commands published back to back: the second is taken only once the
// first has been handled to its end, and each is installed and acknowledged
// in turn.
TEST_F(SelfUpdate, CommandsAreHandledOneAtATimeInTheirOrder) {
  const fs::path program = dir_ / "patchwarden";
  fenlatch_test::write_file(program, OLD_PROGRAM);
  ::chmod(program.c_str(), 0700);
  const std::string second = "#!/bin/sh\necho newer build\n";
  files_.serve("/a", NEW_PROGRAM);
  files_.serve("/b", second);

  fenlatch_test::LogCapture logs;
  auto settings = settings_for(program);
  // A handling that takes a while: with two at once, the second would begin
  // inside the first's wait.
  settings.settle_wait = 300ms;
  ASSERT_TRUE(start_consumer(settings));
  publish_update(command("A", files_.url("/a"), patchwarden::sha256_hex(NEW_PROGRAM)));
  publish_update(command("B", files_.url("/b"), patchwarden::sha256_hex(second), true));
  auto both = [&] {
    return fenlatch_test::occurrences(logs.text(), "Binary update completed successfully for version ") >= 2;
  };
  ASSERT_TRUE(fenlatch_test::wait_until(both, 120s)) << logs.text();
  ASSERT_TRUE(wait_settled()) << logs.text();
  const std::string text = logs.text();
  const auto a_start = text.find("Target Version: A, ");
  const auto a_end = text.find("Binary update completed successfully for version A");
  const auto b_start = text.find("Target Version: B, ");
  const auto b_end = text.find("Binary update completed successfully for version B");
  ASSERT_NE(a_start, std::string::npos) << text;
  ASSERT_NE(b_end, std::string::npos) << text;
  EXPECT_LT(a_start, a_end) << text;
  EXPECT_LT(a_end, b_start) << text;
  EXPECT_LT(b_start, b_end) << text;
  EXPECT_EQ(fenlatch_test::occurrences(text, "Target Version: "), 2u) << text;
  EXPECT_EQ(fenlatch_test::read_file(program), second);
  EXPECT_EQ(mode_of(program), 0700u);
  const auto consumer =
      peer_->consumer_info(patchwarden::UPDATE_STREAM_NAME, patchwarden::UPDATE_CONSUMER_NAME);
  ASSERT_TRUE(consumer.ok()) << consumer.error().message;
  EXPECT_EQ(consumer->ack_floor_stream, 2u);
}

// A folder the program may not write to (a read-only mount; the tests run as
// root, whom permission bits do not stop): the write fails, the command is
// negatively acknowledged, and the old file is still there and whole.
TEST_F(SelfUpdate, AnUnwritableFolderLeavesTheOldFileIntact) {
  const fs::path ro = dir_ / "ro";
  fs::create_directories(ro);
  ASSERT_EQ(::mount("tmpfs", ro.c_str(), "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
  const fs::path program = ro / "patchwarden";
  fenlatch_test::write_file(program, OLD_PROGRAM);
  ::chmod(program.c_str(), 0755);
  ASSERT_EQ(::mount("tmpfs", ro.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
  files_.serve("/new", NEW_PROGRAM);

  fenlatch_test::LogCapture logs;
  ASSERT_TRUE(start_consumer(settings_for(program)));
  publish_update(command("3.0", files_.url("/new"), patchwarden::sha256_hex(NEW_PROGRAM)));
  auto failed_five_times = [&] {
    return fenlatch_test::occurrences(logs.text(), "Failed to write new binary: ") >= 5;
  };
  ASSERT_TRUE(fenlatch_test::wait_until(failed_five_times, 120s)) << logs.text();
  ASSERT_TRUE(wait_settled()) << logs.text();
  stop_consumer();
  EXPECT_EQ(fenlatch_test::read_file(program), OLD_PROGRAM);
  EXPECT_EQ(mode_of(program), 0755u);
  EXPECT_EQ(names_in(ro), std::vector<std::string>{"patchwarden"});
  EXPECT_EQ(fenlatch_test::occurrences(logs.text(), "Failed to write new binary: "), 5u);
  EXPECT_EQ(fenlatch_test::occurrences(logs.text(), "SHA-256 Checksum verified successfully"), 5u);
  EXPECT_EQ(fenlatch_test::occurrences(logs.text(), "Binary update completed successfully"), 0u);
  ::umount(ro.c_str());
}

// An update request the bus server had handed out when it went away (taken
// by a pull request standing ahead of the program's own, one that never
// answers) is carried out within 5 s of the server's return, not at the end
// of the acknowledgement wait (30 s), however the server went: killed, or
// stopped in order. A server that comes back without its store has lost the
// request with everything else; what the program promises there is that its
// stream and consumer are back within seconds: a request stored 5 s after
// the server's return is carried out within 5 s of being stored. Either way
// the request is carried out once: one download, one run of the update.
class SelfUpdateAfterServerLoss : public SelfUpdate,
                                  public ::testing::WithParamInterface<fenlatch_test::ServerLoss> {};

TEST_P(SelfUpdateAfterServerLoss, AnUpdateRequestIsCarriedOutWithinFiveSecondsOfTheServersReturn) {
  const fenlatch_test::ServerLoss loss = GetParam();
  const fs::path program = dir_ / "patchwarden";
  fenlatch_test::install_program(fenlatch_test::program_path("patchwarden"), program);
  // The "new build" is the program itself, so that the program keeps
  // running as it was once it has replaced its file.
  const std::string build = fenlatch_test::read_file(program);
  files_.serve("/builds/patchwarden", build);
  const std::string url = files_.url("/builds/patchwarden");

  ASSERT_TRUE(peer_->ensure_stream(patchwarden::update_stream_config()).ok());
  ASSERT_TRUE(
      peer_->ensure_consumer(patchwarden::UPDATE_STREAM_NAME, patchwarden::update_consumer_config()).ok());
  auto waiting = [&](std::int64_t n) {
    auto info = peer_->consumer_info(patchwarden::UPDATE_STREAM_NAME, patchwarden::UPDATE_CONSUMER_NAME);
    return info.ok() && info->num_waiting >= n;
  };
  fenlatch_test::RequestAhead ahead(nats_, patchwarden::UPDATE_STREAM_NAME,
                                    patchwarden::UPDATE_CONSUMER_NAME);
  ASSERT_TRUE(fenlatch_test::wait_until([&] { return waiting(1); }, 10s, 10ms));
  auto run = start_program(program, nats_);
  ASSERT_TRUE(run->ok()) << run->error();
  ASSERT_TRUE(run->wait_for_text(READY_LINE, 60s)) << run->output();
  // The program's own request stands behind the first.
  ASSERT_TRUE(fenlatch_test::wait_until([&] { return waiting(2); }, 20s, 10ms)) << run->output();

  std::string version = "handed-out";
  const std::string request = command(version, url, patchwarden::sha256_hex(build));
  ASSERT_TRUE(peer_->publish_to_stream(patchwarden::UPDATE_SUBJECT, request).ok());
  ASSERT_EQ(ahead.taken(), request) << "the request ahead of the program's did not take the update request";
  // Written to the store, as a server killed now has it.
  ASSERT_TRUE(ahead.stored(version));
  EXPECT_EQ(run->output().find("Target Version: "), std::string::npos) << "the program had it too";

  ahead.close();
  peer_.reset();
  ASSERT_TRUE(nats_.replace(loss).ok()) << nats_.log();
  auto restarted = std::chrono::steady_clock::now();
  peer_.emplace(nats_);
  if (loss == fenlatch_test::ServerLoss::StoreLost) {
    // The stored request went with the store. Another one, stored once the
    // program has had 5 s: the stream must stand by then.
    std::this_thread::sleep_until(restarted + 5s);
    version = "after-loss";
    const auto stored = peer_->publish_to_stream(patchwarden::UPDATE_SUBJECT,
                                                 command(version, url, patchwarden::sha256_hex(build)));
    ASSERT_TRUE(stored.ok()) << stored.error().message << "\n" << run->output();
    restarted = std::chrono::steady_clock::now();
  }
  EXPECT_TRUE(run->wait_for_text("Target Version: " + version + ", ", 5s)) << run->output();
  RecordProperty("handled_after_restart_ms", static_cast<int>(fenlatch_test::ms_since(restarted).count()));
  // And it runs through once.
  ASSERT_TRUE(run->wait_for_text("Binary update completed successfully for version " + version, 120s))
      << run->output();
  ASSERT_TRUE(wait_settled()) << run->output();
  const std::string out = run->output();
  EXPECT_EQ(fenlatch_test::occurrences(out, "Target Version: "), 1u) << out;
  EXPECT_EQ(fenlatch_test::occurrences(out, "Binary update completed successfully"), 1u) << out;
  EXPECT_EQ(files_.requests("/builds/patchwarden"), 1);
  EXPECT_EQ(fenlatch_test::read_file(program), build);
}

INSTANTIATE_TEST_SUITE_P(, SelfUpdateAfterServerLoss,
                         ::testing::Values(fenlatch_test::ServerLoss::Killed,
                                           fenlatch_test::ServerLoss::StoppedInOrder,
                                           fenlatch_test::ServerLoss::StoreLost),
                         [](const ::testing::TestParamInfo<fenlatch_test::ServerLoss>& info) {
                           return fenlatch_test::loss_name(info.param);
                         });

// The program's update consumer deleted or replaced under it by another
// holder of the bus token, once and every half second for 20 s: back with
// the program's settings within 5 s of the last change, and every update
// request stored before, during and after the changes carried out once.
class SelfUpdateConsumerChurn : public SelfUpdate,
                                public ::testing::WithParamInterface<fenlatch_test::ConsumerChange> {};

TEST_P(SelfUpdateConsumerChurn, TheConsumerIsBackWithinFiveSecondsAndEveryRequestIsCarriedOutOnce) {
  const fs::path program = dir_ / "patchwarden";
  fenlatch_test::install_program(fenlatch_test::program_path("patchwarden"), program);
  // The "new build" is the program itself, so that it keeps running as it
  // was once it has replaced its file.
  const std::string build = fenlatch_test::read_file(program);
  files_.serve("/builds/patchwarden", build);
  const std::string url = files_.url("/builds/patchwarden");
  auto run = start_program(program, nats_);
  ASSERT_TRUE(run->ok()) << run->error();
  ASSERT_TRUE(run->wait_for_text(READY_LINE, 60s)) << run->output();

  const std::string done = "Binary update completed successfully for version ";
  fenlatch_test::ChurnedProgram churned;
  churned.stream = patchwarden::UPDATE_STREAM_NAME;
  churned.durable = patchwarden::UPDATE_CONSUMER_NAME;
  // The stream takes one subject: a filter naming it is still not the
  // program's (which takes every subject).
  churned.other_filter = patchwarden::UPDATE_SUBJECT;
  churned.pid = run->pid();
  churned.send = [&](const std::string& marker) -> std::string {
    const auto ack =
        peer_->publish_to_stream(patchwarden::UPDATE_SUBJECT, command(marker, url, patchwarden::sha256_hex(build)));
    return ack.ok() ? std::string() : ack.error().message;
  };
  // The versions installed, one entry per installation.
  churned.handled = [&] { return fenlatch_test::words_after(run->output(), done, " \n"); };
  churned.output = [&] { return run->output(); };
  fenlatch_test::run_consumer_churn(nats_, churned, GetParam());
  EXPECT_EQ(fenlatch_test::read_file(program), build);
}

INSTANTIATE_TEST_SUITE_P(, SelfUpdateConsumerChurn,
                         ::testing::ValuesIn(fenlatch_test::every_consumer_change()),
                         fenlatch_test::change_row_name);
