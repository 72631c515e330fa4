#include "presence.hpp"

#include <nlohmann/json.hpp>

#include "fenlatch_core/subjects.hpp"
#include "fenlatch_core/task.hpp"
#include "log.hpp"

namespace fleetwatch {

namespace bus = fenlatch_core::bus;

namespace {

asio::awaitable<void> handle_presence_ping(bus::Subscription sub, std::shared_ptr<SharedState> shared) {
  for (;;) {
    auto msg = co_await sub.next();
    if (!msg) co_return;
    log().debug("[Spectator Presence] Received live presence ping on {}", msg->subject());
    shared->governor.with([](auto& g) { g.record_presence_ping(); });
  }
}

}  // namespace

asio::awaitable<void> watch_spectator_presence(bus::Client client, std::shared_ptr<SharedState> shared) {
  auto ex = co_await asio::this_coro::executor;
  for (const char* subject : PRESENCE_SUBJECTS) {
    auto sub = client.subscribe(subject, ex);
    if (!sub) continue;
    fenlatch_core::runtime::spawn_task(ex, "presence listener", handle_presence_ping(std::move(*sub), shared));
  }
}

std::pair<std::string, std::uint64_t> read_heartbeat(std::string_view subject, std::string_view payload) {
  constexpr std::string_view PREFIX = "heartbeat.";
  while (subject.starts_with(PREFIX)) subject.remove_prefix(PREFIX.size());
  std::uint64_t uptime = 0;
  const auto doc = nlohmann::json::parse(payload, nullptr, false);
  if (doc.is_object()) {
    if (auto it = doc.find("uptime_seconds"); it != doc.end() && it->is_number_unsigned()) {
      uptime = it->get<std::uint64_t>();
    }
  }
  return {std::string(subject), uptime};
}

asio::awaitable<void> collect_micro_daemon_heartbeats(bus::Client client, std::shared_ptr<SharedState> shared) {
  auto ex = co_await asio::this_coro::executor;
  auto sub = client.subscribe(fenlatch_core::subjects::HEARTBEATS, ex);
  if (!sub) co_return;
  for (;;) {
    auto msg = co_await sub->next();
    if (!msg) co_return;
    // Named, not unpacked: clang 14 cannot capture structured bindings.
    const auto heard = read_heartbeat(msg->subject(), msg->data());
    shared->uptimes.with([&](EngineUptimes& map) { map[heard.first] = heard.second; });
  }
}

}  // namespace fleetwatch
