// The real patchwarden is killed after it carried out two update requests,
// at the moment a re-make of its consumer would have deleted the consumer
// and not yet added it again: its next start makes a consumer that hands out
// everything the update stream keeps (every request it was ever given), and
// none of it is carried out again.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "fenlatch_core/db.hpp"
#include "fenlatch_core/handled_commands.hpp"
#include "fenlatch_core/process.hpp"
#include "fenlatch_core/update_command.hpp"
#include "fenlatch_test/async.hpp"
#include "fenlatch_test/bus_peer.hpp"
#include "fenlatch_test/database_refusal.hpp"
#include "fenlatch_test/https_file_server.hpp"
#include "fenlatch_test/nats_server.hpp"
#include "fenlatch_test/program_run.hpp"
#include "fenlatch_test/support.hpp"
#include "fenlatch_test/tls_certificate.hpp"
#include "ready_line.hpp"
#include "service.hpp"
#include "update.hpp"

namespace bus = fenlatch_core::bus;
namespace fs = std::filesystem;
namespace proc = fenlatch_core::process;
using patchwarden_test::READY_LINE;
using namespace std::chrono_literals;

namespace {

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

}  // namespace

TEST(HandledUpdates, AProgramKilledBetweenItsConsumersDeleteAndAddRepeatsNoUpdateRequest) {
  FENLATCH_REQUIRE_SANDBOX();
  fenlatch_test::HttpsFileServer files;
  auto trusted = fenlatch_test::trust_certificate_in_sandbox(files.cert_path());
  ASSERT_TRUE(trusted.ok()) << trusted.error().message;
  fenlatch_test::NatsServer nats;
  ASSERT_TRUE(nats.start().ok()) << nats.log();
  fenlatch_test::BusPeer peer(nats);
  fenlatch_test::TempDir dir;
  const fs::path program = dir / "patchwarden";
  fenlatch_test::install_program(fenlatch_test::program_path("patchwarden"), program);
  // The "new build" is the program itself, so that the program started
  // after the updates is the same one.
  const std::string build = fenlatch_test::read_file(program);
  files.serve("/builds/patchwarden", build);

  auto start = [&] {
    proc::SpawnOptions o;
    o.argv = {program.string()};
    o.env_overrides = {{"NATS_URL", nats.url()}, {"NATS_AUTH_TOKEN", nats.token()}, {"NO_COLOR", "1"}};
    return std::make_unique<fenlatch_test::ProgramRun>(std::move(o));
  };
  auto first = start();
  ASSERT_TRUE(first->ok()) << first->error();
  ASSERT_TRUE(first->wait_for_text(READY_LINE, 60s)) << first->output();

  const char* versions[] = {"2.0", "3.0"};
  for (const char* version : versions) {
    fenlatch_core::update::UpdateApplyCommand command;
    command.target_version = version;
    command.download_url = files.url("/builds/patchwarden");
    command.binary_checksum = patchwarden::sha256_hex(build);
    ASSERT_TRUE(peer.publish_to_stream(patchwarden::UPDATE_SUBJECT,
                                       fenlatch_core::update::encode_update_apply_command(command))
                    .ok());
    ASSERT_TRUE(first->wait_for_text(
        std::string("Binary update completed successfully for version ") + version, 120s))
        << first->output();
  }
  ASSERT_TRUE(peer.wait_consumer_settled(patchwarden::UPDATE_STREAM_NAME, patchwarden::UPDATE_CONSUMER_NAME))
      << first->output();
  first->kill();
  // What a re-make that died between its two steps leaves: no consumer.
  auto removed = peer.call([](bus::Client& c) -> asio::awaitable<fenlatch_core::Status> {
    auto js = c.jetstream();
    if (!js) co_return js.error();
    co_return co_await js->delete_consumer(patchwarden::UPDATE_STREAM_NAME,
                                           patchwarden::UPDATE_CONSUMER_NAME);
  });
  ASSERT_TRUE(removed.ok()) << removed.error().message;

  auto second = start();
  ASSERT_TRUE(second->ok()) << second->error();
  ASSERT_TRUE(second->wait_for_text(READY_LINE, 60s)) << second->output();
  // Both requests are handed out again, and each is only acknowledged.
  ASSERT_TRUE(fenlatch_test::wait_until(
      [&] { return occurrences(second->output(), "was handled already") == 2; }, 60s, 50ms))
      << first->output() << "\n--- after the restart ---\n"
      << second->output();
  ASSERT_TRUE(peer.wait_consumer_settled(patchwarden::UPDATE_STREAM_NAME, patchwarden::UPDATE_CONSUMER_NAME))
      << second->output();
  const std::string out = second->output();
  EXPECT_EQ(out.find("Target Version:"), std::string::npos) << out;
  EXPECT_EQ(out.find("Binary update completed"), std::string::npos) << out;
  EXPECT_EQ(fenlatch_test::read_file(program), build);
}

namespace {

// The real patchwarden with its own copy of the program file, on a bus
// server and a file server of the case's own.
struct UpdaterCase {
  fenlatch_test::HttpsFileServer files;
  fenlatch_test::NatsServer nats;
  std::optional<fenlatch_test::BusPeer> peer;
  fenlatch_test::TempDir dir;
  fs::path program;
  std::string own_build;

  bool set_up() {
    auto trusted = fenlatch_test::trust_certificate_in_sandbox(files.cert_path());
    EXPECT_TRUE(trusted.ok()) << trusted.error().message;
    EXPECT_TRUE(nats.start().ok()) << nats.log();
    if (!trusted.ok()) return false;
    peer.emplace(nats);
    program = dir / "patchwarden";
    fs::copy_file(fenlatch_test::program_path("patchwarden"), program);
    own_build = fenlatch_test::read_file(program);
    return true;
  }

  std::unique_ptr<fenlatch_test::ProgramRun> start() {
    proc::SpawnOptions o;
    o.argv = {program.string()};
    o.env_overrides = {{"NATS_URL", nats.url()}, {"NATS_AUTH_TOKEN", nats.token()}, {"NO_COLOR", "1"}};
    return std::make_unique<fenlatch_test::ProgramRun>(std::move(o));
  }

  // Publishes an update request for `version` that installs `build`; its
  // stream sequence.
  std::uint64_t request(const std::string& version, const std::string& build) {
    const std::string path = "/builds/" + version;
    files.serve(path, build);
    fenlatch_core::update::UpdateApplyCommand command;
    command.target_version = version;
    command.download_url = files.url(path);
    command.binary_checksum = patchwarden::sha256_hex(build);
    auto acked = peer->publish_to_stream(patchwarden::UPDATE_SUBJECT,
                                         fenlatch_core::update::encode_update_apply_command(command));
    EXPECT_TRUE(acked.ok()) << acked.error().message;
    return acked.ok() ? acked->sequence : 0;
  }

  fenlatch_core::Status delete_consumer() {
    return peer->call([](bus::Client& c) -> asio::awaitable<fenlatch_core::Status> {
      auto js = c.jetstream();
      if (!js) co_return js.error();
      std::string stream(patchwarden::UPDATE_STREAM_NAME);
      std::string durable(patchwarden::UPDATE_CONSUMER_NAME);
      co_return co_await js->delete_consumer(std::move(stream), std::move(durable));
    });
  }

  // Where the update stream stores the message at `sequence`.
  std::optional<bus::StreamPosition> position(std::uint64_t sequence) {
    auto stored = peer->call([sequence](bus::Client& c) -> asio::awaitable<std::optional<bus::StreamPosition>> {
      auto js = c.jetstream();
      if (!js) co_return std::nullopt;
      std::string stream(patchwarden::UPDATE_STREAM_NAME);
      auto m = co_await js->stored_message(std::move(stream), sequence);
      if (!m || !*m) co_return std::nullopt;
      co_return bus::StreamPosition{sequence, (*m)->stored_at_ns};
    });
    return stored;
  }
};

}  // namespace

// The Backup database refuses writes (the desktop app holding its write
// lock or an exclusive transaction, the file read-only, the disk full) while
// an update request comes, until past the bus server's acknowledgement
// wait: the program says so and installs nothing, the request waits
// unsettled; once the database takes writes again it is installed once. A
// newer request installed after it, a consumer made anew (everything handed
// out again) installs nothing: the program file stays the newer build.
class HandledUpdatesUnderARefusingDatabase : public ::testing::TestWithParam<fenlatch_test::DatabaseRefusal> {};

TEST_P(HandledUpdatesUnderARefusingDatabase, ARequestIsInstalledOnceAfterTheDatabaseTakesWritesAndNeverAgain) {
  FENLATCH_REQUIRE_SANDBOX();
  const fenlatch_test::DatabaseRefusal refusal = GetParam();
  UpdaterCase c;
  ASSERT_TRUE(c.set_up());
  fenlatch_test::RefusedDatabase database(refusal);
  auto run = c.start();
  ASSERT_TRUE(run->ok()) << run->error();
  ASSERT_TRUE(run->wait_for_text(READY_LINE, 60s)) << run->output();
  const auto installs = [&] { return occurrences(run->output(), "Target Version:"); };

  ASSERT_TRUE(database.apply());
  const std::uint64_t seq = c.request("2.0", "the older build\n");
  const auto came = std::chrono::steady_clock::now();
  ASSERT_TRUE(fenlatch_test::says_refused([&] { return run->output(); },
                                          "Failed to record message " + std::to_string(seq) + " of stream " +
                                              std::string(patchwarden::UPDATE_STREAM_NAME) + " as taken: ",
                                          refusal, 60s))
      << run->output();
  EXPECT_TRUE(database.hold_unrun(came, fenlatch_test::REFUSAL_HOLD, [&] { return installs() > 0; }, run->pid()))
      << run->output();
  const auto held = c.peer->consumer_info(patchwarden::UPDATE_STREAM_NAME, patchwarden::UPDATE_CONSUMER_NAME);
  ASSERT_TRUE(held.ok()) << held.error().message;
  EXPECT_EQ(held->ack_pending, 1) << "the request was settled unrecorded";
  EXPECT_FALSE(run->wait_exit(0ms).has_value()) << "the program ended\n" << run->output();
  database.release();

  ASSERT_TRUE(run->wait_for_text("Binary update completed successfully for version 2.0", 120s)) << run->output();
  ASSERT_TRUE(c.peer->wait_consumer_settled(patchwarden::UPDATE_STREAM_NAME, patchwarden::UPDATE_CONSUMER_NAME))
      << run->output();
  EXPECT_TRUE(run->wait_for_text("Recorded message " + std::to_string(seq) + " of stream " +
                                     std::string(patchwarden::UPDATE_STREAM_NAME) +
                                     " as taken: the Backup database takes records again.",
                                 10s))
      << run->output();
  EXPECT_EQ(fenlatch_test::read_file(c.program), "the older build\n");
  const std::uint64_t newer = c.request("3.0", c.own_build);
  ASSERT_TRUE(run->wait_for_text("Binary update completed successfully for version 3.0", 120s)) << run->output();
  ASSERT_TRUE(c.peer->wait_consumer_settled(patchwarden::UPDATE_STREAM_NAME, patchwarden::UPDATE_CONSUMER_NAME))
      << run->output();
  ASSERT_TRUE(c.delete_consumer().ok());
  for (const std::uint64_t again : {seq, newer}) {
    ASSERT_TRUE(run->wait_for_text("Message " + std::to_string(again) + " of stream " +
                                       std::string(patchwarden::UPDATE_STREAM_NAME) + " was handled already",
                                   90s))
        << run->output();
  }
  ASSERT_TRUE(c.peer->wait_consumer_settled(patchwarden::UPDATE_STREAM_NAME, patchwarden::UPDATE_CONSUMER_NAME))
      << run->output();
  const std::string out = run->output();
  EXPECT_EQ(occurrences(out, "Target Version: 2.0"), 1u) << out;
  EXPECT_EQ(occurrences(out, "Binary update completed"), 2u) << out;
  EXPECT_EQ(fenlatch_test::read_file(c.program), c.own_build);
}

INSTANTIATE_TEST_SUITE_P(, HandledUpdatesUnderARefusingDatabase,
                         ::testing::ValuesIn(fenlatch_test::EVERY_DATABASE_REFUSAL),
                         [](const ::testing::TestParamInfo<fenlatch_test::DatabaseRefusal>& info) {
                           return std::string(fenlatch_test::refusal_name(info.param));
                         });

// An older request handed out again after a newer one was handled (an
// earlier run whose record of the older one never landed) is not
// installed: the program file stays what the newer request left.
TEST(HandledUpdates, AnOlderRequestHandedOutAgainAfterANewerOneInstallsNothing) {
  FENLATCH_REQUIRE_SANDBOX();
  UpdaterCase c;
  ASSERT_TRUE(c.set_up());
  // The first start makes the stream; the requests come while it is away.
  {
    auto first = c.start();
    ASSERT_TRUE(first->ok()) << first->error();
    ASSERT_TRUE(first->wait_for_text(READY_LINE, 60s)) << first->output();
    first->kill();
  }
  const std::uint64_t older = c.request("2.0", "an older build\n");
  const std::uint64_t newer = c.request("3.0", c.own_build);
  ASSERT_LT(older, newer);
  // What an earlier run left: the newer request handled and recorded (its
  // build is the program file), the older one's record lost.
  const std::optional<bus::StreamPosition> at = c.position(newer);
  ASSERT_TRUE(at.has_value());
  const bus::HandledCommands record(patchwarden::UPDATE_STREAM_NAME);
  ASSERT_TRUE(fenlatch_test::run_async(record.record(*at)).ok());

  auto run = c.start();
  ASSERT_TRUE(run->ok()) << run->error();
  ASSERT_TRUE(run->wait_for_text("is older than an update request already taken", 90s)) << run->output();
  ASSERT_TRUE(run->wait_for_text("was handled already", 90s)) << run->output();
  ASSERT_TRUE(c.peer->wait_consumer_settled(patchwarden::UPDATE_STREAM_NAME, patchwarden::UPDATE_CONSUMER_NAME))
      << run->output();
  const std::string out = run->output();
  EXPECT_EQ(out.find("Binary update completed"), std::string::npos) << out;
  EXPECT_EQ(fenlatch_test::read_file(c.program), c.own_build);
}
