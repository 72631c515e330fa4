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
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "fenlatch_core/bus.hpp"
#include "fenlatch_core/process.hpp"
#include "fenlatch_core/task.hpp"
#include "fenlatch_core/update_command.hpp"
#include "fenlatch_test/async.hpp"
#include "fenlatch_test/bus_peer.hpp"
#include "fenlatch_test/https_file_server.hpp"
#include "fenlatch_test/log_capture.hpp"
#include "fenlatch_test/nats_server.hpp"
#include "fenlatch_test/program_run.hpp"
#include "fenlatch_test/support.hpp"
#include "fenlatch_test/tls_certificate.hpp"
#include "health.hpp"
#include "service.hpp"
#include "update.hpp"

namespace bus = fenlatch_core::bus;
namespace fs = std::filesystem;
namespace proc = fenlatch_core::process;
using fenlatch_core::update::UpdateApplyCommand;
using namespace std::chrono_literals;

namespace {

constexpr const char* READY_LINE = "Listening for system binary update commands on 'apply.update'...";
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

asio::awaitable<std::string> publish_on(bus::Client& c, std::string payload) {
  auto js = c.jetstream();
  if (!js) co_return js.error().message;
  std::string subject = patchwarden::UPDATE_SUBJECT;
  bus::Headers headers;
  auto ack = co_await js->publish(std::move(subject), std::move(payload), std::move(headers), 5s);
  co_return ack ? std::string() : ack.error().message;
}

// Every delivery of every message has ended.
asio::awaitable<bool> settled_on(bus::Client& c) {
  auto js = c.jetstream();
  if (!js) co_return false;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto info =
        co_await js->consumer_info(patchwarden::UPDATE_STREAM_NAME, patchwarden::UPDATE_CONSUMER_NAME);
    if (info && info->ack_pending == 0 && info->pending == 0) co_return true;
    co_await fenlatch_core::runtime::sleep_for(50ms);
  }
  co_return false;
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

  void publish_update(const std::string& payload) {
    // The stream as the program makes it, unless one exists already.
    ASSERT_TRUE(stream().has_value());
    const std::string error = peer_->call([&](bus::Client& c) -> asio::awaitable<std::string> {
      auto js = c.jetstream();
      if (!js) co_return js.error().message;
      std::string subject = patchwarden::UPDATE_SUBJECT;
      std::string data = payload;
      bus::Headers headers;
      auto ack = co_await js->publish(std::move(subject), std::move(data), std::move(headers), 5s);
      co_return ack ? std::string() : ack.error().message;
    });
    ASSERT_EQ(error, "");
  }

  std::optional<bus::ConsumerInfo> consumer() {
    return peer_->call([](bus::Client& c) -> asio::awaitable<std::optional<bus::ConsumerInfo>> {
      auto js = c.jetstream();
      if (!js) co_return std::nullopt;
      auto info =
          co_await js->consumer_info(patchwarden::UPDATE_STREAM_NAME, patchwarden::UPDATE_CONSUMER_NAME);
      if (!info) co_return std::nullopt;
      co_return *info;
    });
  }

  std::optional<bus::StreamInfo> stream(bus::StreamConfig config = patchwarden::update_stream_config()) {
    return peer_->call([&](bus::Client& c) -> asio::awaitable<std::optional<bus::StreamInfo>> {
      auto js = c.jetstream();
      if (!js) co_return std::nullopt;
      auto info = co_await js->get_or_create_stream(config);
      if (!info) co_return std::nullopt;
      co_return *info;
    });
  }

  bool wait_settled() {
    return fenlatch_test::wait_until(
        [&] {
          auto info = consumer();
          return info && info->ack_pending == 0 && info->pending == 0;
        },
        20s, 50ms);
  }

  std::string command(const std::string& version, const std::string& url, const std::string& checksum) {
    UpdateApplyCommand c;
    c.target_version = version;
    c.download_url = url;
    c.binary_checksum = checksum;
    return fenlatch_core::update::encode_update_apply_command(c);
  }

  // The consumer loop of the program, in this process, with `settings`,
  // while `drive` (a task on its own connection) runs; gives drive's answer,
  // false when it did not end in time.
  bool with_consumer(patchwarden::UpdateSettings settings,
                     const std::function<asio::awaitable<bool>(bus::Client&)>& drive) {
    auto result = fenlatch_test::run_on_runtime(
        [&]() -> asio::awaitable<bool> {
          auto client = co_await nats_.connect();
          auto ex = co_await asio::this_coro::executor;
          auto js = client.jetstream();
          if (!js) co_return false;
          auto stream_config = patchwarden::update_stream_config();
          auto made = co_await js->get_or_create_stream(std::move(stream_config));
          if (!made) co_return false;
          std::string name = patchwarden::UPDATE_STREAM_NAME;
          auto consumer_config = patchwarden::update_consumer_config();
          auto c = co_await js->get_or_create_consumer(std::move(name), std::move(consumer_config));
          if (!c) co_return false;
          auto pull =
              co_await js->pull_subscribe(patchwarden::UPDATE_STREAM_NAME, patchwarden::UPDATE_CONSUMER_NAME);
          if (!pull) co_return false;
          auto updates = std::make_shared<bus::PullConsumer>(std::move(*pull));
          auto loop = [](std::shared_ptr<bus::PullConsumer> u, bus::Client cl,
                         patchwarden::UpdateSettings s) -> asio::awaitable<void> {
            co_await patchwarden::run_update_consumer_loop(*u, std::move(cl), std::move(s));
          };
          fenlatch_core::runtime::spawn_task(ex, "update consumer", loop(updates, client, settings));
          auto driver = co_await nats_.connect();
          const bool ok = co_await drive(driver);
          // Ends the pull at once rather than at its expiry.
          client.close();
          driver.close();
          co_return ok;
        },
        240s);
    return result.has_value() && *result;
  }

  fenlatch_test::HttpsFileServer files_;
  fenlatch_test::NatsServer nats_;
  std::optional<fenlatch_test::BusPeer> peer_;
  fenlatch_test::TempDir dir_;
};

}  // namespace

// The real program, started from its own copy, replaces that copy with the
// download: exact bytes, the old file's mode, no backup left, acknowledged;
// its own "update_pending" does not stop it, a stream that already existed
// is used as it was, and "shutdown" from another program ends it.
TEST_F(SelfUpdate, TheProgramReplacesItsOwnFileFromAVerifiedHttpsDownload) {
  bus::StreamConfig older(patchwarden::UPDATE_STREAM_NAME, {"apply.update", "apply.other"});
  older.storage = bus::StorageType::Memory;
  ASSERT_TRUE(stream(older).has_value());

  const fs::path program = dir_ / "patchwarden";
  fs::copy_file(fenlatch_test::program_path("patchwarden"), program);
  ::chmod(program.c_str(), 0750);
  fenlatch_test::write_file(dir_ / "patchwarden.old", "left over from an earlier update");
  files_.serve("/builds/patchwarden-2.0", NEW_PROGRAM);

  proc::SpawnOptions o;
  o.argv = {program.string()};
  o.env_overrides = {{"NATS_URL", nats_.url()}, {"NATS_AUTH_TOKEN", nats_.token()}, {"NO_COLOR", "1"}};
  fenlatch_test::ProgramRun run(std::move(o));
  ASSERT_TRUE(run.ok()) << run.error();
  ASSERT_TRUE(run.wait_for_text(READY_LINE)) << run.output();

  const std::string url = files_.url("/builds/patchwarden-2.0");
  publish_update(command("2.0", url, patchwarden::sha256_hex(NEW_PROGRAM)));

  ASSERT_TRUE(run.wait_for_text("Binary update completed successfully for version 2.0", 30s)) << run.output();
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
  ASSERT_TRUE(peer_->wait_for_count("system.shutdown_request", 1));
  EXPECT_EQ(peer_->received("system.shutdown_request").front(), "update_pending");
  EXPECT_FALSE(run.wait_exit(0ms).has_value()) << run.output();
  const auto kept = stream(older);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->subjects, (std::vector<std::string>{"apply.update", "apply.other"}));

  peer_->publish("system.shutdown_request", "shutdown");
  auto exit = run.wait_exit();
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->success()) << exit->describe();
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
  files_.serve("/stalled", NEW_PROGRAM);
  files_.stall("/stalled", 20s);

  struct Case {
    std::string name;
    std::string payload;
    // The line each delivery ends with.
    std::string outcome;
    int deliveries;
  };
  const std::string http_url = "http://127.0.0.1:" + std::to_string(files_.port()) + "/new";
  const std::vector<Case> cases = {
      {"wrong", command("wrong", files_.url("/new"), patchwarden::sha256_hex("other bytes")),
       "SHA-256 Checksum mismatch! Expected " + patchwarden::sha256_hex("other bytes") + ", calculated " +
           digest + ". NAKing.",
       5},
      {"upper", command("upper", files_.url("/new"), upper),
       "SHA-256 Checksum mismatch! Expected " + upper + ", calculated " + digest + ". NAKing.", 5},
      {"empty", command("empty", files_.url("/new"), ""),
       "SHA-256 Checksum mismatch! Expected , calculated " + digest + ". NAKing.", 5},
      {"plain", command("plain", http_url, digest),
       "Failed to download update from mirrors: All download mirrors failed.. NAKing.", 5},
      {"missing", command("missing", files_.url("/missing"), digest),
       "Failed to download update from mirrors: All download mirrors failed.. NAKing.", 5},
      {"big", command("big", files_.url("/big"), patchwarden::sha256_hex(std::string(4096, 'x'))),
       "Failed to download update from mirrors: All download mirrors failed.. NAKing.", 5},
      {"stalled", command("stalled", files_.url("/stalled"), digest),
       "Failed to download update from mirrors: All download mirrors failed.. NAKing.", 5},
      {"garbage", std::string("\xff\xff\xff\xff", 4), "ACK to drop.", 1},
  };

  fenlatch_test::LogCapture logs;
  patchwarden::UpdateSettings settings;
  settings.target = program;
  settings.sender_id = "test";
  settings.settle_wait = 0ms;
  settings.limits.max_bytes = 1024;
  settings.limits.time_limit = 1000ms;
  ASSERT_TRUE(stream().has_value());
  std::vector<std::string> faults;
  const bool driven = with_consumer(settings, [&](bus::Client& c) -> asio::awaitable<bool> {
    for (const auto& k : cases) {
      const std::size_t before = fenlatch_test::occurrences(logs.text(), k.outcome);
      // One case at a time: each is published once every delivery of the
      // one before has ended.
      if (auto e = co_await publish_on(c, k.payload); !e.empty()) co_return false;
      auto all_delivered = [&] {
        return fenlatch_test::occurrences(logs.text(), k.outcome) >= before + k.deliveries;
      };
      if (!co_await fenlatch_test::wait_until_async(all_delivered, 30s)) {
        faults.push_back(k.name + ": not every delivery ended");
        co_return false;
      }
      if (!co_await settled_on(c)) faults.push_back(k.name + ": not settled");
      if (fenlatch_test::read_file(program) != OLD_PROGRAM)
        faults.push_back(k.name + ": the program changed");
      if (names_in(dir_.path()) != std::vector<std::string>{"patchwarden"})
        faults.push_back(k.name + ": files left");
    }
    co_return true;
  });
  ASSERT_TRUE(driven) << ::testing::PrintToString(faults) << "\n" << logs.text();
  EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
  const std::string text = logs.text();
  // Each bad command was handled exactly as often as it was delivered.
  for (const auto& c : cases) {
    if (c.deliveries == 1) continue;
    EXPECT_EQ(fenlatch_test::occurrences(text, "Target Version: " + c.name + ", "), 5u) << c.name;
  }
  EXPECT_EQ(files_.requests("/missing"), 5);
  EXPECT_EQ(files_.requests("/big"), 5);
  EXPECT_EQ(fenlatch_test::occurrences(text, "[Monitor-Updater] Non-success HTTP status 404 Not Found from " +
                                                 files_.url("/missing")),
            5u);
  EXPECT_EQ(fenlatch_test::occurrences(text, "[Monitor-Updater] HTTP request failed for " + http_url +
                                                 ": only https:// download addresses are accepted"),
            5u);
  EXPECT_EQ(fenlatch_test::occurrences(text, "response body larger than 1024 bytes"), 5u);
  EXPECT_EQ(
      fenlatch_test::occurrences(text, "[Monitor-Updater] HTTP request failed for " + files_.url("/stalled")),
      5u);
  EXPECT_EQ(fenlatch_test::occurrences(text, "Failed to decode UpdateApplyCommand: "), 1u);
  // Every handled command but the undecodable one broadcast its shutdown.
  EXPECT_TRUE(peer_->wait_for_count("system.shutdown_request", 7 * 5));
  EXPECT_EQ(peer_->received("system.shutdown_request").size(), 7u * 5u);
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
  patchwarden::UpdateSettings settings;
  settings.target = program;
  settings.sender_id = "test";
  settings.settle_wait = 0ms;
  ASSERT_TRUE(stream().has_value());
  const std::string payload = command("3.0", files_.url("/new"), patchwarden::sha256_hex(NEW_PROGRAM));
  const bool driven = with_consumer(settings, [&](bus::Client& c) -> asio::awaitable<bool> {
    if (auto e = co_await publish_on(c, payload); !e.empty()) co_return false;
    auto failed_five_times = [&] {
      return fenlatch_test::occurrences(logs.text(), "Failed to write new binary: ") >= 5;
    };
    co_return co_await fenlatch_test::wait_until_async(failed_five_times, 30s) && co_await settled_on(c);
  });
  ASSERT_TRUE(driven) << logs.text();
  EXPECT_EQ(fenlatch_test::read_file(program), OLD_PROGRAM);
  EXPECT_EQ(mode_of(program), 0755u);
  EXPECT_EQ(names_in(ro), std::vector<std::string>{"patchwarden"});
  EXPECT_EQ(fenlatch_test::occurrences(logs.text(), "SHA-256 Checksum verified successfully"), 5u);
  EXPECT_EQ(fenlatch_test::occurrences(logs.text(), "Binary update completed successfully"), 0u);
  ::umount(ro.c_str());
}
