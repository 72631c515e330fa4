#pragma once
// What the parts of the bus layer share: the client and its connection
// (bus.cpp), JetStream publishing and management (bus_jetstream.cpp),
// key-value buckets (bus_key_value.cpp) and the pull reader (bus_pull.cpp).
// Private to the core library.

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenlatch_core/async_mutex.hpp"
#include "fenlatch_core/bus.hpp"
#include "fenlatch_core/log.hpp"

namespace fenlatch_core::bus::detail {

inline constexpr log::Target BUS_LOG{"fenlatch_core::bus"};

// Builds the error of a failed nats.c call. Must run on the thread that made
// the call: nats.c keeps its detailed text per thread.
Error nats_error(natsStatus s, jsErrCode js_code = static_cast<jsErrCode>(0));

Status check(natsStatus s) {
  if (s == NATS_OK) return {};
  return nats_error(s);
}

std::int64_t to_nanos(std::chrono::milliseconds d) {
  return static_cast<std::int64_t>(d.count()) * 1'000'000;
}

struct MsgOwner {
  natsMsg* m = nullptr;
  ~MsgOwner() {
    if (m != nullptr) natsMsg_Destroy(m);
  }
};

// A message to send, with headers; nats.c copies subject and data.
Result<natsMsg*> build_msg(const std::string& subject, std::string_view data, const Headers& headers);

// Stream and consumer management calls, each made as the hook of
// JetStream::set_api_call_hook_for_test says.
natsStatus api_GetStreamInfo(jsStreamInfo** si, jsCtx* js, const char* stream, jsOptions* opts, jsErrCode* jerr);
natsStatus api_GetConsumerInfo(jsConsumerInfo** ci, jsCtx* js, const char* stream, const char* durable,
                               jsOptions* opts, jsErrCode* jerr);
natsStatus api_AddConsumer(jsConsumerInfo** ci, jsCtx* js, const char* stream, jsConsumerConfig* cfg,
                           jsOptions* opts, jsErrCode* jerr);
natsStatus api_DeleteConsumer(jsCtx* js, const char* stream, const char* durable, jsOptions* opts,
                              jsErrCode* jerr);

// The one reading of the server's record of a consumer.
ConsumerInfo to_consumer_info(const jsConsumerInfo* ci);
// Adds the consumer `cc` describes to `stream` and reads back what the
// server made of it.
Result<ConsumerInfo> add_consumer(jsCtx* js, const std::string& stream, jsConsumerConfig& cc);
// Deletes the durable consumer and adds it again with every setting it had,
// starting at `start_sequence` when that is not 0, or right above its
// acknowledgement floor as it stands just before the deletion when
// `after_floor`. An adding that fails after the deletion leaves the consumer
// missing.
Result<ConsumerInfo> remake_consumer(jsCtx* js, const std::string& stream, const std::string& durable,
                                     std::uint64_t start_sequence, bool after_floor = false);

// Taking a message must never be the losing side of an awaitable "||": its
// result would be dropped with the message. So a reader first lets the
// runtime run the rest of the group (a post, like any asynchronous
// operation's completion), then takes a message only when it has not been
// cancelled meanwhile.
asio::awaitable<void> yield_then_check_cancelled();

// What every reader of one durable consumer over one connection shares. A
// program that ends its reader on a pull error (the server's "Server
// Shutdown" on an orderly stop, say) and opens a new one must still answer
// for the server lost meanwhile, and for the messages the old reader handed
// out that are still being worked on: both are the connection's, not one
// reader's. Everything but `unsettled` is touched by one fetch at a time
// (under `mutex`).
struct ReaderRecord {
  std::mutex mutex;
  // The connection's count of returns from a lost server when last looked
  // at, and whether the latest return still waits for resume_consumer.
  // Atomic: also read where a message is taken in outside the fetch.
  std::atomic<std::uint64_t> reconnects_seen{0};
  // Whether a reader has been opened on the consumer over this connection:
  // the first one takes the connection's count of returns as its start.
  bool opened = false;
  std::atomic<bool> resume_owed{false};
  // The highest stream sequence among the messages received from the
  // consumer. One made anew (by resume_consumer, or by its owner on a server
  // found without it) starts the count again. The server's own time of
  // making tells nothing here: a server started again gives a consumer it
  // recovered a time of its own. Only what comes while no look is owed
  // counts: the client keeps a pull request sent while the server is away
  // and sends it to the server that comes back, which can answer it with a
  // message stored after its return before the look is made; counted, that
  // newer message would hide a delivery of the old server's that never
  // arrived, and leave it to its acknowledgement wait.
  std::atomic<std::uint64_t> highest_received{0};
  // Whether the consumer is to be looked at before the next pull (a pull
  // was refused, or the consumer was found deleted or not its program's),
  // and when it was last looked at (see look_at_consumer).
  bool look_owed = false;
  std::chrono::steady_clock::time_point looked_at{};
  // When the server made the consumer as the last look found it (0 before
  // any look): a consumer made anew in between no longer holds the pull
  // requests sent to the one before.
  std::int64_t consumer_made = 0;
  // Messages handed out and not yet settled (see Message); any thread.
  std::atomic<std::int64_t> unsettled{0};
  // Held by whoever has the owners' set-up make the consumer again (see
  // make_again), so that a reader's watch and a fetch that both find it
  // gone never delete what the other has just made. Never held across a
  // pull.
  runtime::AsyncMutex making;
  // Whether an idle pull looks at what a server's disagreeing stores left
  // (see clear_stale_deliveries): from the first reader on, and again after
  // each return of the server, until the consumer is found clean or made
  // anew. The floor at which such a state was last seen: it is cleared only
  // when seen twice at the same floor.
  bool stale_watch = true;
  std::optional<std::uint64_t> stale_floor;
  // When the consumer was last looked at so; the next look comes a
  // STALE_LOOK_PERIOD later at the earliest.
  std::chrono::steady_clock::time_point stale_looked{};

  // The settings the program's own set-up gives the consumer (see
  // JetStream::get_or_create_consumer); nothing before its set-up has run
  // on this connection. Set from any thread.
  void want(const ConsumerConfig& config) {
    std::lock_guard lk(wanted_mutex);
    wanted_ = config;
  }
  std::optional<ConsumerConfig> wanted() const {
    std::lock_guard lk(wanted_mutex);
    return wanted_;
  }

  void received(std::uint64_t sequence, std::uint64_t reconnects) {
    if (resume_owed.load() || reconnects != reconnects_seen.load()) return;
    std::uint64_t seen = highest_received.load();
    while (sequence > seen && !highest_received.compare_exchange_weak(seen, sequence)) {
    }
  }

 private:
  mutable std::mutex wanted_mutex;
  std::optional<ConsumerConfig> wanted_;
};

// nats.c's reader thread looks a message's subscription up under the
// connection's lock but takes the subscription's own lock only after letting
// go of the first; it holds no reference in between. A subscription whose last
// reference is released in that window is freed under the reader, which then
// locks freed memory (an abort, or a reader that never ends and a close that
// waits for it for ever). So a subscription we are done with is only retired
// here: unsubscribed where that is safe, and freed once closing the connection
// has joined the reader thread. Subscriptions are made once per task, so what
// waits here is small and bounded.
struct Connection {
  natsConnection* nc = nullptr;

  // The record of the readers of `durable` on `stream`. Kept for as long as
  // the connection: a program reads a handful of consumers.
  std::shared_ptr<ReaderRecord> reader_record(const std::string& stream, const std::string& durable) {
    std::lock_guard lk(readers_mutex);
    auto& record = readers[stream + '\n' + durable];
    if (record == nullptr) record = std::make_shared<ReaderRecord>();
    return record;
  }

  void retire(natsSubscription* sub) {
    std::lock_guard lk(retired_mutex);
    retired.push_back(sub);
  }

  ~Connection() {
    // Close joins nats.c's threads (the reader among them) and ends every
    // subscription's delivery; only then may the retired ones go.
    if (nc != nullptr) natsConnection_Close(nc);
    for (natsSubscription* sub : retired) natsSubscription_Destroy(sub);
    if (nc != nullptr) natsConnection_Destroy(nc);
  }

  std::mutex retired_mutex;
  std::vector<natsSubscription*> retired;
  std::mutex readers_mutex;
  std::map<std::string, std::shared_ptr<ReaderRecord>> readers;
};

struct JetStreamState {
  std::shared_ptr<Connection> conn;
  jsCtx* js = nullptr;
  // How long an API request made without nats.c's own helpers waits.
  std::int64_t api_wait_ms = 5000;
  ~JetStreamState() {
    if (js != nullptr) jsCtx_Destroy(js);
  }
};

}  // namespace fenlatch_core::bus::detail
