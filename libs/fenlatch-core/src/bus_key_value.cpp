#include <memory>
#include <utility>

#include "bus_internal.hpp"
#include "fenlatch_core/runtime.hpp"

// Key-value buckets.

namespace fenlatch_core::bus {

using namespace detail;
using runtime::run_blocking;

namespace detail {

struct KeyValueState {
  KeyValueState(std::shared_ptr<JetStreamState> j, kvStore* k) : js(std::move(j)), kv(k) {}
  std::shared_ptr<JetStreamState> js;
  kvStore* kv = nullptr;
  ~KeyValueState() {
    if (kv != nullptr) kvStore_Destroy(kv);
  }
};

}  // namespace detail

asio::awaitable<Result<KeyValue>> JetStream::key_value(std::string bucket) const {
  auto st = state_;
  auto work = [st, bucket = std::move(bucket)]() -> Result<KeyValue> {
    kvStore* kv = nullptr;
    natsStatus s = js_KeyValue(&kv, st->js, bucket.c_str());
    if (s != NATS_OK) return nats_error(s);
    return KeyValue(std::make_shared<detail::KeyValueState>(st, kv));
  };
  co_return co_await run_blocking(std::move(work));
}

asio::awaitable<Result<KeyValue>> JetStream::create_key_value(std::string bucket) const {
  auto st = state_;
  auto work = [st, bucket = std::move(bucket)]() -> Result<KeyValue> {
    kvConfig cfg;
    natsStatus s = kvConfig_Init(&cfg);
    if (s != NATS_OK) return nats_error(s);
    cfg.Bucket = bucket.c_str();
    kvStore* kv = nullptr;
    s = js_CreateKeyValue(&kv, st->js, &cfg);
    if (s != NATS_OK) return nats_error(s);
    return KeyValue(std::make_shared<detail::KeyValueState>(st, kv));
  };
  co_return co_await run_blocking(std::move(work));
}

asio::awaitable<Result<KeyValue>> JetStream::get_or_create_key_value(std::string bucket) const {
  auto kv = co_await key_value(bucket);
  if (kv) co_return kv;
  co_return co_await create_key_value(std::move(bucket));
}

// ---- KeyValue ----

asio::awaitable<Result<std::uint64_t>> KeyValue::put(std::string key, std::string value) const {
  auto st = state_;
  auto work = [st, key = std::move(key), value = std::move(value)]() -> Result<std::uint64_t> {
    std::uint64_t rev = 0;
    natsStatus s = kvStore_Put(&rev, st->kv, key.c_str(), value.data(), static_cast<int>(value.size()));
    if (s != NATS_OK) return nats_error(s);
    return rev;
  };
  co_return co_await run_blocking(std::move(work));
}

}  // namespace fenlatch_core::bus
