#include "restic_parser/progress_publisher.hpp"

#include <gtest/gtest.h>

#include "fenlatch_test/async.hpp"
#include "fenlatch_test/log_capture.hpp"
#include "fenlatch_test/nats_server.hpp"

namespace bus = fenlatch_core::bus;
using restic_parser::DaemonProgressEvent;
using restic_parser::plain_decimal;
using restic_parser::publish_progress_event;

namespace {

DaemonProgressEvent sample(std::optional<double> percent) {
  DaemonProgressEvent e;
  e.run_id = "run-job-1";
  e.job_id = "job-1";
  e.node_id = "local-node";
  e.event_kind = 1;
  e.percent_done = percent;
  e.timestamp = "1734120000s";
  return e;
}

class ProgressPublisher : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.start().ok()) << server_.log(); }
  fenlatch_test::NatsServer server_;
};

}  // namespace

TEST(PlainDecimal, Table) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {{0.0, "0"},       {37.5, "37.5"},   {100.0, "100"},          {1.6665726164186802e-06, "0.0000016665726164186802"},
               {1e21, "1000000000000000000000"}, {-2.25, "-2.25"}, {std::nan(""), "NaN"}, {INFINITY, "inf"}};
  for (const auto& c : cases) EXPECT_EQ(plain_decimal(c.value), c.text);
}

TEST_F(ProgressPublisher, EventsArriveInOrderAsTheirBytesAndAreLogged) {
  fenlatch_test::LogCapture log;
  auto received = fenlatch_test::run_on_runtime([&]() -> asio::awaitable<std::vector<std::string>> {
    auto connected = co_await bus::Client::connect({server_.url(), server_.token()});
    if (!connected) throw std::runtime_error(connected.error().message);
    std::optional<bus::Client> client = *connected;
    auto sub = client->subscribe("daemon.progress.events", co_await asio::this_coro::executor);
    if (!sub) throw std::runtime_error(sub.error().message);
    // Events are kept in variables: GCC 12 destroys an aggregate temporary
    // twice when it sits in a statement with a co_await.
    const DaemonProgressEvent first = sample(12.5);
    const DaemonProgressEvent second = sample(std::nullopt);
    co_await publish_progress_event(client, first);
    co_await publish_progress_event(client, second);
    std::vector<std::string> got;
    for (int i = 0; i < 2; ++i) {
      auto msg = co_await sub->next();
      if (!msg) break;
      got.emplace_back(msg->data());
    }
    co_return got;
  });
  ASSERT_TRUE(received.has_value());
  ASSERT_EQ(received->size(), 2u);
  EXPECT_EQ((*received)[0], restic_parser::encode_progress_event(sample(12.5)));
  EXPECT_EQ((*received)[1], restic_parser::encode_progress_event(sample(std::nullopt)));
  const std::string text = log.text();
  const auto first = text.find("[info] [Daemon progress event] 12.5 %\n");
  const auto second = text.find("[info] [Daemon progress event] 0 %\n");
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_NE(second, std::string::npos) << text;
  EXPECT_LT(first, second);
}

TEST_F(ProgressPublisher, WithoutAClientNothingIsSentOrLogged) {
  fenlatch_test::LogCapture log;
  const DaemonProgressEvent event = sample(50.0);
  fenlatch_test::run_async(publish_progress_event(std::nullopt, event));
  EXPECT_EQ(log.text(), "");
}

TEST_F(ProgressPublisher, ARefusedPublishIsLoggedAndDropped) {
  fenlatch_test::LogCapture log;
  auto done = fenlatch_test::run_on_runtime([&]() -> asio::awaitable<void> {
    auto connected = co_await bus::Client::connect({server_.url(), server_.token()});
    if (!connected) throw std::runtime_error(connected.error().message);
    std::optional<bus::Client> client = *connected;
    client->close();
    const DaemonProgressEvent event = sample(1.0);
    co_await publish_progress_event(client, event);
  });
  EXPECT_TRUE(done.has_value());
  EXPECT_NE(log.text().find("[error] [Daemon progress event] NATS Write failed: "), std::string::npos) << log.text();
}
