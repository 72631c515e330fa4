// The real patchwarden is killed after it carried out two update requests,
// at the moment a re-make of its consumer would have deleted the consumer
// and not yet added it again: its next start makes a consumer that hands out
// everything the update stream keeps (every request it was ever given), and
// none of it is carried out again.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fenlatch_core/process.hpp"
#include "fenlatch_core/update_command.hpp"
#include "fenlatch_test/bus_peer.hpp"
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
