#pragma once
// Control requests sent straight to the worker's command handler, as the
// control channel hands them over, with the reply as the channel writes it.
// For library-level tests of the commands; they touch the product's fixed
// paths, so the files that use this are sandbox tests.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

#include "control/handler.hpp"
#include "fenlatch_test/async.hpp"
#include "fenlatch_test/support.hpp"

namespace snapwright_test {

struct ControlHandlerFixture : ::testing::Test {
  static constexpr const char* TOKEN = "control-token";
  snapwright::control::ControlContext ctx;

  void SetUp() override {
    FENLATCH_REQUIRE_SANDBOX();
    ctx.slot = fenlatch_core::jobs::make_active_job_slot();
    ctx.security_token = std::make_shared<const std::string>(TOKEN);
  }

  // One request with the right token; the reply parsed.
  nlohmann::json call(const std::string& command, nlohmann::json extra = nlohmann::json::object()) {
    extra["token"] = TOKEN;
    extra["command"] = command;
    auto request = fenlatch_core::control::read_control_request(extra.dump());
    EXPECT_TRUE(request.ok()) << extra.dump();
    if (!request) return nlohmann::json();
    auto run = [&]() -> asio::awaitable<std::string> {
      fenlatch_core::control::ControlResponse reply =
          co_await snapwright::control::handle_control_request(*request, ctx);
      co_return fenlatch_core::control::write_control_response(reply);
    };
    auto text = fenlatch_test::run_on_runtime(run, std::chrono::seconds(120));
    EXPECT_TRUE(text.has_value()) << command << " did not answer";
    return nlohmann::json::parse(text.value_or("null"));
  }

  // Who holds the job slot.
  std::optional<std::string> slot_holder() {
    auto read = [this]() -> asio::awaitable<std::optional<std::string>> {
      auto locked = co_await ctx.slot->lock();
      co_return locked->active_job_id;
    };
    return fenlatch_test::run_async(read());
  }
};

}  // namespace snapwright_test
