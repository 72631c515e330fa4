#pragma once
// The real backup worker started from a copy in a folder of its own, beside
// a test nats-server, and driven over its control channel the way the
// desktop app drives it. Runs in the sandbox only.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "fenlatch_core/bus.hpp"
#include "fenlatch_core/process.hpp"
#include "fenlatch_test/async.hpp"
#include "fenlatch_test/nats_server.hpp"
#include "fenlatch_test/program_run.hpp"
#include "fenlatch_test/support.hpp"
#include "worker_program.hpp"

namespace snapwright_test {

struct WorkerOnTheBus : ::testing::Test {
  fenlatch_test::NatsServer nats;
  // The worker's own folder: its copy of the program and its log file.
  fenlatch_test::TempDir app;
  fenlatch_test::TempDir work;
  std::unique_ptr<fenlatch_test::ProgramRun> worker;

  void SetUp() override {
    FENLATCH_REQUIRE_SANDBOX();
    ASSERT_TRUE(nats.start().ok()) << nats.log();
    fenlatch_test::install_program(fenlatch_test::program_path("snapwright"), app / "snapwright");
    fenlatch_core::process::SpawnOptions options = worker_spawn_options(app / "snapwright", nats.token());
    prepare(options);
    if (HasFatalFailure()) return;
    worker = std::make_unique<fenlatch_test::ProgramRun>(std::move(options));
    ASSERT_TRUE(worker->ok()) << worker->error();
    ASSERT_TRUE(worker->wait_for_text("[Daemon] Active on NATS topic 'daemon.backup.control'")) << worker->output();
    // The line comes before the subscription: a case's first request, or a
    // message published without a reply subject, must not find nobody there.
    ASSERT_TRUE(wait_for_control_channel()) << worker->output();
  }

  // What a case changes in the worker's start or puts in its folder first.
  virtual void prepare(fenlatch_core::process::SpawnOptions& /*options*/) {}

  // One request/reply exchange on the control channel; the reply parsed.
  nlohmann::json request(const std::string& payload, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto exchange = [&]() -> asio::awaitable<std::string> {
      fenlatch_core::bus::Client client = co_await nats.connect();
      auto reply = co_await client.request("daemon.backup.control", payload, limit);
      co_return reply ? std::string(reply->data()) : "<no reply: " + reply.error().message + ">";
    };
    auto text = fenlatch_test::run_on_runtime(exchange, limit + std::chrono::seconds(20));
    EXPECT_TRUE(text.has_value());
    nlohmann::json parsed = nlohmann::json::parse(text.value_or(""), nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << text.value_or("");
    return parsed;
  }

  // Waits until the control channel answers: the worker says it is active
  // before it subscribes to the channel, so a request sent right after that
  // line may find nobody listening yet.
  bool wait_for_control_channel(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto answered = [&] {
      auto exchange = [&]() -> asio::awaitable<bool> {
        fenlatch_core::bus::Client client = co_await nats.connect();
        const std::string payload = nlohmann::json{{"token", nats.token()}, {"command", "get_status"}}.dump();
        auto reply = co_await client.request("daemon.backup.control", payload, std::chrono::seconds(5));
        co_return reply.ok();
      };
      return fenlatch_test::run_on_runtime(exchange, std::chrono::seconds(30)).value_or(false);
    };
    return fenlatch_test::wait_until(answered, limit, std::chrono::milliseconds(50));
  }

  // A command with the installation's token.
  nlohmann::json command(const std::string& name, nlohmann::json extra = nlohmann::json::object(),
                         std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    extra["token"] = nats.token();
    extra["command"] = name;
    return request(extra.dump(), limit);
  }

  // The worker's log file.
  std::string log() {
    const std::filesystem::path file = app / "fenlatch_backup_service.log";
    return std::filesystem::exists(file) ? fenlatch_test::read_file(file) : std::string();
  }
};

}  // namespace snapwright_test
