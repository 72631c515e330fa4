#include "fenlatch_core/subjects.hpp"
#include "fenlatch_core/db_write_publisher.hpp"

#include <chrono>

#include "fenlatch_core/db_write_command.hpp"
#include "fenlatch_core/log.hpp"
#include "fenlatch_core/runtime.hpp"

namespace fenlatch_core::db {

namespace {

constexpr log::Target PUBLISHER_LOG{"fenlatch_core::db"};
constexpr auto ACK_LIMIT = std::chrono::seconds(5);

std::string unix_time_nanos() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return std::to_string(ns < 0 ? 0 : ns);
}

// True when the stream acknowledged the message.
asio::awaitable<bool> publish_to_stream(const bus::Client& client, const std::string& key,
                                        const std::string& value, DbKind target) {
  auto js = client.jetstream(ACK_LIMIT);
  if (!js) co_return false;
  DbWriteCommand command;
  command.key = key;
  command.value = value;
  std::string subject = target == DbKind::Backup ? fenlatch_core::subjects::DB_WRITE_BACKUP : fenlatch_core::subjects::DB_WRITE_TELEMETRY;
  bus::Headers headers;
  headers.emplace_back("Nats-Msg-Id", "db-write-" + key + "-" + unix_time_nanos());
  auto ack = co_await js->publish(std::move(subject), command.encode(), std::move(headers), ACK_LIMIT);
  co_return ack.ok();
}

}  // namespace

asio::awaitable<Status> publish_db_write(std::optional<bus::Client> client, std::string key,
                                         std::string value, DbKind target) {
  if (client && client->valid() && co_await publish_to_stream(*client, key, value, target))
    co_return Status{};

  // The value itself stays out of the log: it may be a session token.
  PUBLISHER_LOG.debug(
      "[publish_db_write] NATS client offline or publish unacknowledged. Falling back to direct SQLite write "
      "for "
      "key: {}",
      key);
  auto write = [key = std::move(key), value = std::move(value), target]() -> Status {
    auto conn = get_db_connection_for(target);
    if (!conn) return conn.error();
    return set_config_val(*conn, key, value);
  };
  co_return co_await runtime::run_blocking(std::move(write));
}

}  // namespace fenlatch_core::db
