#include "fenlatch_core/bus.hpp"

#include <nats/nats.h>

#include <asio/experimental/concurrent_channel.hpp>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fenlatch_core/log.hpp"
#include "fenlatch_core/runtime.hpp"

namespace fenlatch_core::bus {

using runtime::run_blocking;

namespace {

// Builds the error of a failed nats.c call. Must run on the thread that made
// the call: nats.c keeps its detailed text per thread.
Error nats_error(natsStatus s, jsErrCode js_code = static_cast<jsErrCode>(0)) {
  natsStatus last = NATS_OK;
  const char* detail = nats_GetLastError(&last);
  std::string text = natsStatus_GetText(s);
  if (last == s && detail != nullptr && *detail != '\0') {
    // nats.c puts where it noticed the fault first: "(conn.c:123): ".
    std::string_view d(detail);
    if (d.front() == '(') {
      auto end = d.find("): ");
      if (end != std::string_view::npos) d.remove_prefix(end + 3);
    }
    if (!d.empty()) text = std::string(d);
  }
  if (js_code != 0) text += " (JetStream error " + std::to_string(static_cast<int>(js_code)) + ")";
  return Error(std::move(text), static_cast<int>(s));
}

// The test seam of JetStream::set_api_call_hook_for_test: one check of
// `api_hook_set` when no test has set a hook.
std::atomic<bool> api_hook_set{false};
std::mutex api_hook_mutex;
std::function<ApiCallFate(std::string_view)> api_hook;

ApiCallFate api_call_fate(std::string_view call) {
  if (!api_hook_set.load(std::memory_order_acquire)) return ApiCallFate::Go;
  std::function<ApiCallFate(std::string_view)> hook;
  {
    std::lock_guard lk(api_hook_mutex);
    hook = api_hook;
  }
  return hook ? hook(call) : ApiCallFate::Go;
}

// Runs one stream or consumer management call as the hook says. A call failed
// after the server answered, whatever the answer, drops what it yielded
// (`drop`) and looks to the caller like one whose answer never came.
template <typename Call, typename Drop>
natsStatus api_call(std::string_view name, jsErrCode* jerr, Call call, Drop drop) {
  const ApiCallFate fate = api_call_fate(name);
  if (fate == ApiCallFate::FailBeforeSending) {
    if (jerr != nullptr) *jerr = static_cast<jsErrCode>(0);
    return NATS_NO_SERVER;
  }
  natsStatus s = call();
  if (fate == ApiCallFate::FailAfterAnswer) {
    if (s == NATS_OK) drop();
    if (jerr != nullptr) *jerr = static_cast<jsErrCode>(0);
    return NATS_TIMEOUT;
  }
  return s;
}

natsStatus api_GetStreamInfo(jsStreamInfo** si, jsCtx* js, const char* stream, jsOptions* opts,
                             jsErrCode* jerr) {
  return api_call(
      "STREAM.INFO", jerr, [&] { return js_GetStreamInfo(si, js, stream, opts, jerr); },
      [&] { jsStreamInfo_Destroy(std::exchange(*si, nullptr)); });
}

natsStatus api_AddStream(jsStreamInfo** si, jsCtx* js, jsStreamConfig* cfg, jsOptions* opts,
                         jsErrCode* jerr) {
  return api_call(
      "STREAM.CREATE", jerr, [&] { return js_AddStream(si, js, cfg, opts, jerr); },
      [&] { jsStreamInfo_Destroy(std::exchange(*si, nullptr)); });
}

natsStatus api_UpdateStream(jsStreamInfo** si, jsCtx* js, jsStreamConfig* cfg, jsOptions* opts,
                            jsErrCode* jerr) {
  return api_call(
      "STREAM.UPDATE", jerr, [&] { return js_UpdateStream(si, js, cfg, opts, jerr); },
      [&] { jsStreamInfo_Destroy(std::exchange(*si, nullptr)); });
}

natsStatus api_GetConsumerInfo(jsConsumerInfo** ci, jsCtx* js, const char* stream, const char* durable,
                               jsOptions* opts, jsErrCode* jerr) {
  return api_call(
      "CONSUMER.INFO", jerr, [&] { return js_GetConsumerInfo(ci, js, stream, durable, opts, jerr); },
      [&] { jsConsumerInfo_Destroy(std::exchange(*ci, nullptr)); });
}

natsStatus api_AddConsumer(jsConsumerInfo** ci, jsCtx* js, const char* stream, jsConsumerConfig* cfg,
                           jsOptions* opts, jsErrCode* jerr) {
  return api_call(
      "CONSUMER.CREATE", jerr, [&] { return js_AddConsumer(ci, js, stream, cfg, opts, jerr); },
      [&] { jsConsumerInfo_Destroy(std::exchange(*ci, nullptr)); });
}

natsStatus api_DeleteConsumer(jsCtx* js, const char* stream, const char* durable, jsOptions* opts,
                              jsErrCode* jerr) {
  return api_call(
      "CONSUMER.DELETE", jerr, [&] { return js_DeleteConsumer(js, stream, durable, opts, jerr); }, [] {});
}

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
Result<natsMsg*> build_msg(const std::string& subject, std::string_view data, const Headers& headers) {
  natsMsg* m = nullptr;
  natsStatus s = natsMsg_Create(&m, subject.c_str(), nullptr, data.data(), static_cast<int>(data.size()));
  if (s != NATS_OK) return nats_error(s);
  for (const auto& [k, v] : headers) {
    s = natsMsgHeader_Add(m, k.c_str(), v.c_str());
    if (s != NATS_OK) {
      Error e = nats_error(s);
      natsMsg_Destroy(m);
      return e;
    }
  }
  return m;
}

// Messages waiting for the reader beyond this many hold up nats.c's delivery
// thread of that subscription, so a slow reader pushes back into nats.c's
// own pending limits instead of growing memory here.
constexpr std::size_t INBOX_LIMIT = 4096;

}  // namespace

namespace detail {

// nats.c's reader thread looks a message's subscription up under the
// connection's lock but takes the subscription's own lock only after letting
// go of the first; it holds no reference in between. A subscription whose last
// reference is released in that window is freed under the reader, which then
// locks freed memory (an abort, or a reader that never ends and a close that
// waits for it for ever). So a subscription we are done with is only retired
// here: unsubscribed where that is safe, and freed once closing the connection
// has joined the reader thread. Subscriptions are made once per task, so what
// waits here is small and bounded.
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
  // A consumer deleted to be made anew whose adding failed, with the stream
  // sequence it was to start at: added by the next fetch.
  jsConsumerInfo* to_restore = nullptr;
  std::uint64_t restore_from = 0;
  // Messages handed out and not yet settled (see Message); any thread.
  std::atomic<std::int64_t> unsettled{0};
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

  void received(std::uint64_t sequence, std::uint64_t reconnects) {
    if (resume_owed.load() || reconnects != reconnects_seen.load()) return;
    std::uint64_t seen = highest_received.load();
    while (sequence > seen && !highest_received.compare_exchange_weak(seen, sequence)) {
    }
  }
  ~ReaderRecord() {
    if (to_restore != nullptr) jsConsumerInfo_Destroy(to_restore);
  }
};

struct Connection {
  natsConnection* nc = nullptr;

  // The record of the readers of `durable` on `stream`; `made` tells whether
  // it is new. Kept for as long as the connection: a program reads a handful
  // of consumers.
  std::shared_ptr<ReaderRecord> reader_record(const std::string& stream, const std::string& durable, bool& made) {
    std::lock_guard lk(readers_mutex);
    auto& record = readers[stream + '\n' + durable];
    made = record == nullptr;
    if (made) record = std::make_shared<ReaderRecord>();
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

using Doorbell = asio::experimental::concurrent_channel<void(std::error_code, int)>;

// Where a subscription's delivery thread leaves messages for the reading
// task. The nats.c callback shares it with the reader; it holds nothing of
// the runtime's, because it may outlive the runtime (nats.c releases it after
// the subscription closes). The reader's doorbell is reached only through a
// pointer that the reader clears, under the lock, when it goes away.
struct Inbox {
  ~Inbox() {
    for (natsMsg* m : queue) natsMsg_Destroy(m);
  }

  void deliver(natsMsg* msg) {
    std::unique_lock lk(mutex);
    space.wait(lk, [&] { return queue.size() < INBOX_LIMIT || abandoned; });
    if (abandoned) {
      lk.unlock();
      natsMsg_Destroy(msg);
      return;
    }
    queue.push_back(msg);
    ring_locked();
  }

  void finish() {
    std::lock_guard lk(mutex);
    ended = true;
    ring_locked();
  }

  // A full doorbell is already rung; one ring is enough for any number of
  // messages because the reader drains the queue before waiting again. The
  // ring only posts the reader's resumption, so holding the lock is safe.
  void ring_locked() {
    if (doorbell != nullptr) (void)doorbell->try_send(std::error_code{}, 0);
  }

  std::mutex mutex;
  std::condition_variable space;
  std::deque<natsMsg*> queue;
  bool ended = false;
  bool abandoned = false;
  Doorbell* doorbell = nullptr;
};

// Cuts every inbox of one execution context off its doorbell when that
// context shuts down. The context's channel service then drops the receives
// still waiting without putting their channels back in order, so a ring from
// a delivery thread after that would complete a receive that is gone; and a
// subscription can outlive its reader (its last holder may be destroyed only
// after the shutdown, or never). Services shut down newest first: this one is
// always made after the doorbell's channel service, so it goes first.
class DoorbellGuard : public asio::execution_context::service {
 public:
  using key_type = DoorbellGuard;
  inline static asio::execution_context::id id;

  explicit DoorbellGuard(asio::execution_context& context) : asio::execution_context::service(context) {}

  void watch(const std::shared_ptr<Inbox>& inbox) {
    std::lock_guard lk(mutex_);
    std::erase_if(inboxes_, [](const std::weak_ptr<Inbox>& w) { return w.expired(); });
    inboxes_.push_back(inbox);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Inbox>> inboxes;
    {
      std::lock_guard lk(mutex_);
      inboxes.swap(inboxes_);
    }
    for (const auto& weak : inboxes) {
      auto inbox = weak.lock();
      if (!inbox) continue;
      {
        std::lock_guard lk(inbox->mutex);
        inbox->doorbell = nullptr;
        // Nobody reads any more: deliveries are dropped instead of waiting
        // for room.
        inbox->abandoned = true;
      }
      inbox->space.notify_all();
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<Inbox>> inboxes_;
};

struct SubscriptionState {
  std::shared_ptr<Connection> conn;
  std::shared_ptr<Inbox> inbox;
  std::unique_ptr<Doorbell> doorbell;
  natsSubscription* sub = nullptr;
  ~SubscriptionState() {
    {
      std::lock_guard lk(inbox->mutex);
      inbox->abandoned = true;
      inbox->doorbell = nullptr;
    }
    inbox->space.notify_all();
    if (sub != nullptr) {
      // Stops the deliveries; the subscription itself is freed with the
      // connection (see Connection).
      (void)natsSubscription_Unsubscribe(sub);
      conn->retire(sub);
    }
  }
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

// A pull consumer's own reading of its durable consumer. Each pull request
// gets a reply subject of its own below the consumer's inbox, so an answer
// the server sends late for an earlier request (its expiry, its heartbeat)
// is never taken for the current request's. nats.c's fetch answers every
// request on one subject and ends on the first 408 it sees; a late one then
// ended the next fetch at once and left that fetch's request waiting at the
// server, where it took the next message while the loop waited for a newer
// request's end: up to a whole expiry late.
struct PullState {
  std::shared_ptr<JetStreamState> js;
  // Subscribed to every reply subject below `inbox`.
  natsSubscription* sub = nullptr;
  // The inbox with its trailing dot; request n answers on inbox + n.
  std::string inbox;
  std::string stream;
  std::string durable;
  // "$JS.API.CONSUMER.MSG.NEXT.<stream>.<consumer>"
  std::string next_subject;
  // The number of the latest request.
  std::uint64_t request = 0;
  PullOptions options;
  // Held by a fetch for as long as it runs, and by whoever takes from the
  // buffer or marks it: everything below is the reader's, and a mark that
  // finds a fetch running is skipped.
  std::mutex reader_mutex;
  // Messages fetched ahead, handed out one by one.
  std::deque<natsMsg*> buffer;
  // Where the connection's counts are read into.
  natsStatistics* stats = nullptr;
  // Shared with every other reader of the same consumer on the connection.
  std::shared_ptr<ReaderRecord> record;
  // The owner's set-up of the stream and consumer, run again when the
  // server is found without them; empty: the pull reports it as an error.
  PullConsumer::SetUp set_up;
  ~PullState() {
    for (natsMsg* m : buffer) natsMsg_Destroy(m);
    if (stats != nullptr) natsStatistics_Destroy(stats);
    if (sub != nullptr) {
      // The subscription's interest ends at the server now: a consumer set
      // up again and again (after each failed pull) would otherwise leave
      // one subscription per resume registered until the connection closes.
      // The durable consumer itself stays: the subscription only bound to
      // it, and nats.c deletes a consumer on unsubscribe only when its own
      // subscribe call created it. Freed with the connection (see
      // Connection).
      (void)natsSubscription_Unsubscribe(sub);
      js->conn->retire(sub);
    }
  }
};

struct KeyValueState {
  KeyValueState(std::shared_ptr<JetStreamState> j, kvStore* k) : js(std::move(j)), kv(k) {}
  std::shared_ptr<JetStreamState> js;
  kvStore* kv = nullptr;
  ~KeyValueState() {
    if (kv != nullptr) kvStore_Destroy(kv);
  }
};

}  // namespace detail

namespace {

void on_message(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  (*static_cast<std::shared_ptr<detail::Inbox>*>(closure))->deliver(msg);
}

// nats.c calls this once, after the subscription has closed and its last
// message callback has returned: the callback's share of the inbox ends here.
void on_complete(void* closure) {
  auto* inbox = static_cast<std::shared_ptr<detail::Inbox>*>(closure);
  (*inbox)->finish();
  delete inbox;
}

}  // namespace

// ---- Message ----

Message::Message(natsMsg* msg, std::shared_ptr<void> owner) : msg_(msg), owner_(std::move(owner)) {}
Message::Message(natsMsg* msg, std::shared_ptr<void> owner, natsConnection* acks,
                 std::atomic<std::int64_t>* unsettled)
    : msg_(msg), owner_(std::move(owner)), acks_(acks), unsettled_(unsettled) {
  if (unsettled_ != nullptr) unsettled_->fetch_add(1);
}

Message::Message(Message&& other) noexcept
    : msg_(std::move(other.msg_)),
      owner_(std::move(other.owner_)),
      acks_(std::exchange(other.acks_, nullptr)),
      settled_(other.settled_),
      unsettled_(std::exchange(other.unsettled_, nullptr)) {}

Message& Message::operator=(Message&& other) noexcept {
  if (this == &other) return *this;
  // The count lives in what owner_ keeps alive: let go first.
  let_go();
  msg_ = std::move(other.msg_);
  owner_ = std::move(other.owner_);
  acks_ = std::exchange(other.acks_, nullptr);
  settled_ = other.settled_;
  unsettled_ = std::exchange(other.unsettled_, nullptr);
  return *this;
}

Message::~Message() { let_go(); }

void Message::let_go() const {
  if (unsettled_ != nullptr) std::exchange(unsettled_, nullptr)->fetch_sub(1);
}

void Message::Deleter::operator()(natsMsg* m) const { natsMsg_Destroy(m); }

std::string_view Message::subject() const {
  const char* s = natsMsg_GetSubject(msg_.get());
  return s == nullptr ? std::string_view() : std::string_view(s);
}

std::string_view Message::data() const {
  const char* d = natsMsg_GetData(msg_.get());
  const int n = natsMsg_GetDataLength(msg_.get());
  return d == nullptr || n <= 0 ? std::string_view() : std::string_view(d, static_cast<std::size_t>(n));
}

std::string_view Message::reply() const {
  const char* r = natsMsg_GetReply(msg_.get());
  return r == nullptr ? std::string_view() : std::string_view(r);
}

std::optional<std::string> Message::header(const std::string& key) const {
  const char* value = nullptr;
  if (natsMsgHeader_Get(msg_.get(), key.c_str(), &value) != NATS_OK || value == nullptr) return std::nullopt;
  return std::string(value);
}

// The forms are the server's: "+ACK", "-NAK", "-NAK {"delay":<ns>}", "+WPI".
// Only a pull consumer's messages carry the connection to send them on.
Status Message::acknowledge(std::string_view form, bool settles) const {
  if (!msg_ || acks_ == nullptr) return Error("not a message of a pull consumer");
  if (settled_) return {};
  const char* reply = natsMsg_GetReply(msg_.get());
  if (reply == nullptr || *reply == '\0') return Error("the message has no reply subject to acknowledge on");
  Status s = check(natsConnection_Publish(acks_, reply, form.data(), static_cast<int>(form.size())));
  if (s && settles) {
    settled_ = true;
    let_go();
  }
  return s;
}

Status Message::ack() const { return acknowledge("+ACK", true); }
Status Message::nak() const { return acknowledge("-NAK", true); }
Status Message::nak_with_delay(std::chrono::milliseconds delay) const {
  if (delay.count() <= 0) return nak();
  return acknowledge("-NAK {\"delay\":" + std::to_string(to_nanos(delay)) + "}", true);
}
Status Message::in_progress() const { return acknowledge("+WPI", false); }
Status Message::term() const { return acknowledge("+TERM", true); }

std::optional<std::uint64_t> Message::delivery_count() const {
  if (!msg_) return std::nullopt;
  jsMsgMetaData* meta = nullptr;
  if (natsMsg_GetMetaData(&meta, msg_.get()) != NATS_OK || meta == nullptr) return std::nullopt;
  const std::uint64_t count = meta->NumDelivered;
  jsMsgMetaData_Destroy(meta);
  return count;
}

std::optional<std::uint64_t> Message::stream_sequence() const {
  if (!msg_) return std::nullopt;
  jsMsgMetaData* meta = nullptr;
  if (natsMsg_GetMetaData(&meta, msg_.get()) != NATS_OK || meta == nullptr) return std::nullopt;
  const std::uint64_t sequence = meta->Sequence.Stream;
  jsMsgMetaData_Destroy(meta);
  return sequence;
}

std::optional<StreamPosition> Message::stream_position() const {
  if (!msg_) return std::nullopt;
  jsMsgMetaData* meta = nullptr;
  if (natsMsg_GetMetaData(&meta, msg_.get()) != NATS_OK || meta == nullptr) return std::nullopt;
  const StreamPosition position{meta->Sequence.Stream, meta->Timestamp};
  jsMsgMetaData_Destroy(meta);
  return position;
}

// ---- Subscription ----

Subscription::~Subscription() = default;

namespace {
// Taking a message must never be the losing side of an awaitable "||": its
// result would be dropped with the message. So a reader first lets the
// runtime run the rest of the group (a post, like any asynchronous
// operation's completion), then takes a message only when it has not been
// cancelled meanwhile.
asio::awaitable<void> yield_then_check_cancelled() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none)
    throw asio::system_error(asio::error::operation_aborted);
}
}  // namespace

asio::awaitable<std::optional<Message>> Subscription::next() {
  auto state = state_;
  auto& inbox = *state->inbox;
  for (;;) {
    co_await yield_then_check_cancelled();
    natsMsg* m = nullptr;
    bool ended = false;
    {
      std::lock_guard lk(inbox.mutex);
      if (!inbox.queue.empty()) {
        m = inbox.queue.front();
        inbox.queue.pop_front();
      } else {
        ended = inbox.ended;
      }
    }
    if (m != nullptr) {
      inbox.space.notify_one();
      co_return Message(m, state->conn);
    }
    if (ended) co_return std::nullopt;
    co_await state->doorbell->async_receive(asio::use_awaitable);
  }
}

// ---- Client ----

asio::awaitable<Result<Client>> Client::connect(ConnectOptions options) {
  auto work = [options = std::move(options)]() -> Result<Client> {
    natsOptions* raw = nullptr;
    natsStatus s = natsOptions_Create(&raw);
    if (s != NATS_OK) return nats_error(s);
    std::unique_ptr<natsOptions, void (*)(natsOptions*)> opts(raw, natsOptions_Destroy);
    s = natsOptions_SetURL(opts.get(), options.url.c_str());
    if (s == NATS_OK && !options.token.empty()) s = natsOptions_SetToken(opts.get(), options.token.c_str());
    // Once connected, a lost server is waited for however long it takes.
    if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts.get(), -1);
    if (s != NATS_OK) return nats_error(s);
    auto conn = std::make_shared<detail::Connection>();
    s = natsConnection_Connect(&conn->nc, opts.get());
    if (s != NATS_OK) return nats_error(s);
    return Client(std::move(conn));
  };
  co_return co_await run_blocking(std::move(work));
}

Status Client::publish(std::string_view subject, std::string_view data, const Headers& headers) const {
  if (headers.empty()) {
    return check(natsConnection_Publish(conn_->nc, std::string(subject).c_str(), data.data(),
                                        static_cast<int>(data.size())));
  }
  auto m = build_msg(std::string(subject), data, headers);
  if (!m) return m.error();
  MsgOwner owner{*m};
  return check(natsConnection_PublishMsg(conn_->nc, owner.m));
}

LinkState JetStream::link_state() const { return Client(state_->conn).link_state(); }

LinkState Client::link_state() const {
  LinkState state;
  state.connected = natsConnection_Status(conn_->nc) == NATS_CONN_STATUS_CONNECTED;
  natsStatistics* stats = nullptr;
  if (natsStatistics_Create(&stats) != NATS_OK) return state;
  std::uint64_t in_msgs = 0, in_bytes = 0, out_msgs = 0, out_bytes = 0, reconnects = 0;
  if (natsConnection_GetStats(conn_->nc, stats) == NATS_OK &&
      natsStatistics_GetCounts(stats, &in_msgs, &in_bytes, &out_msgs, &out_bytes, &reconnects) == NATS_OK) {
    state.reconnects = reconnects;
  }
  natsStatistics_Destroy(stats);
  return state;
}

Status Client::respond(const Message& request, std::string_view data) const {
  if (request.reply().empty()) return Error("the request has no reply subject");
  return publish(request.reply(), data);
}

std::int64_t Client::max_payload() const { return natsConnection_GetMaxPayload(conn_->nc); }

asio::awaitable<Status> Client::flush() const {
  auto conn = conn_;
  auto work = [conn]() -> Status { return check(natsConnection_Flush(conn->nc)); };
  co_return co_await run_blocking(std::move(work));
}

asio::awaitable<Status> Client::flush(std::chrono::milliseconds limit) const {
  auto conn = conn_;
  const auto ms = static_cast<std::int64_t>(std::max<std::chrono::milliseconds::rep>(limit.count(), 1));
  auto work = [conn, ms]() -> Status { return check(natsConnection_FlushTimeout(conn->nc, ms)); };
  co_return co_await run_blocking(std::move(work));
}

Result<Subscription> Client::subscribe_impl(const std::string& subject, const std::string* queue,
                                            asio::any_io_executor ex) const {
  auto inbox = std::make_shared<detail::Inbox>();
  auto doorbell = std::make_unique<detail::Doorbell>(std::move(ex), 1);
  inbox->doorbell = doorbell.get();
  // After the doorbell: its channel service must exist before the guard.
  asio::use_service<detail::DoorbellGuard>(asio::query(doorbell->get_executor(), asio::execution::context))
      .watch(inbox);
  auto* closure = new std::shared_ptr<detail::Inbox>(inbox);
  natsSubscription* sub = nullptr;
  natsStatus s = queue == nullptr
                     ? natsConnection_Subscribe(&sub, conn_->nc, subject.c_str(), on_message, closure)
                     : natsConnection_QueueSubscribe(&sub, conn_->nc, subject.c_str(), queue->c_str(),
                                                     on_message, closure);
  if (s != NATS_OK) {
    delete closure;
    return nats_error(s);
  }
  auto state = std::make_shared<detail::SubscriptionState>();
  state->conn = conn_;
  state->inbox = inbox;
  state->doorbell = std::move(doorbell);
  state->sub = sub;
  s = natsSubscription_SetOnCompleteCB(sub, on_complete, closure);
  if (s != NATS_OK) {
    // The subscription closed in between (the connection went away). A
    // delivery may still be using the closure, so it is left to leak.
    return nats_error(s);
  }
  return Subscription(std::move(state));
}

Result<Subscription> Client::subscribe(const std::string& subject, asio::any_io_executor ex) const {
  return subscribe_impl(subject, nullptr, std::move(ex));
}

Result<Subscription> Client::queue_subscribe(const std::string& subject, const std::string& queue,
                                             asio::any_io_executor ex) const {
  return subscribe_impl(subject, &queue, std::move(ex));
}

asio::awaitable<Result<Message>> Client::request(std::string subject, std::string data,
                                                 std::chrono::milliseconds limit, Headers headers) const {
  auto conn = conn_;
  auto work = [conn, subject = std::move(subject), data = std::move(data), headers = std::move(headers),
               limit]() -> Result<Message> {
    auto m = build_msg(subject, data, headers);
    if (!m) return m.error();
    MsgOwner owner{*m};
    natsMsg* reply = nullptr;
    natsStatus s = natsConnection_RequestMsg(&reply, conn->nc, owner.m, limit.count());
    if (s != NATS_OK) return nats_error(s);
    return Message(reply, conn);
  };
  co_return co_await run_blocking(std::move(work));
}

Result<JetStream> Client::jetstream(std::chrono::milliseconds api_limit) const {
  jsOptions opts;
  natsStatus s = jsOptions_Init(&opts);
  if (s != NATS_OK) return nats_error(s);
  opts.Prefix = "$JS.API";
  opts.Wait = api_limit.count();
  auto state = std::make_shared<detail::JetStreamState>();
  state->conn = conn_;
  state->api_wait_ms = api_limit.count();
  s = natsConnection_JetStream(&state->js, conn_->nc, &opts);
  if (s != NATS_OK) return nats_error(s);
  return JetStream(std::move(state));
}

void Client::close() const { natsConnection_Close(conn_->nc); }

// ---- JetStream ----

asio::awaitable<Result<PubAck>> JetStream::publish(std::string subject, std::string data, Headers headers,
                                                   std::chrono::milliseconds ack_limit) const {
  auto st = state_;
  auto work = [st, subject = std::move(subject), data = std::move(data), headers = std::move(headers),
               ack_limit]() -> Result<PubAck> {
    auto m = build_msg(subject, data, headers);
    if (!m) return m.error();
    MsgOwner owner{*m};
    jsPubOptions po;
    natsStatus s = jsPubOptions_Init(&po);
    if (s != NATS_OK) return nats_error(s);
    po.MaxWait = ack_limit.count();
    jsPubAck* pa = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    s = js_PublishMsg(&pa, st->js, owner.m, &po, &jerr);
    if (s != NATS_OK) return nats_error(s, jerr);
    PubAck ack;
    if (pa->Stream != nullptr) ack.stream = pa->Stream;
    ack.sequence = pa->Sequence;
    ack.duplicate = pa->Duplicate;
    jsPubAck_Destroy(pa);
    return ack;
  };
  co_return co_await run_blocking(std::move(work));
}

namespace {

bool stream_missing(natsStatus s, jsErrCode jerr) {
  return s == NATS_NOT_FOUND || jerr == JSStreamNotFoundErr;
}

StreamInfo to_stream_info(const jsStreamInfo* si) {
  StreamInfo info;
  if (si->Config != nullptr) {
    if (si->Config->Name != nullptr) info.name = si->Config->Name;
    for (int i = 0; i < si->Config->SubjectsLen; ++i) info.subjects.emplace_back(si->Config->Subjects[i]);
    info.retention = si->Config->Retention == js_WorkQueuePolicy ? Retention::WorkQueue : Retention::Limits;
    info.limits.max_messages = std::max<std::int64_t>(si->Config->MaxMsgs, 0);
    info.limits.max_bytes = std::max<std::int64_t>(si->Config->MaxBytes, 0);
    info.limits.max_age = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::nanoseconds(std::max<std::int64_t>(si->Config->MaxAge, 0)));
    info.limits.discard = si->Config->Discard == js_DiscardNew ? Discard::New : Discard::Old;
  }
  info.messages = si->State.Msgs;
  info.bytes = si->State.Bytes;
  info.first_sequence = si->State.FirstSeq;
  info.last_sequence = si->State.LastSeq;
  return info;
}

// `limits` into a stream's settings. The server's "no limit" is -1 for
// counts and bytes, 0 for the age.
void apply_stream_limits(jsStreamConfig& cfg, const StreamLimits& limits) {
  cfg.MaxMsgs = limits.max_messages > 0 ? limits.max_messages : -1;
  cfg.MaxBytes = limits.max_bytes > 0 ? limits.max_bytes : -1;
  cfg.MaxAge = limits.max_age.count() > 0
                   ? std::chrono::duration_cast<std::chrono::nanoseconds>(limits.max_age).count()
                   : 0;
  cfg.Discard = limits.discard == Discard::New ? js_DiscardNew : js_DiscardOld;
}

ConsumerInfo to_consumer_info(const jsConsumerInfo* ci) {
  ConsumerInfo info;
  if (ci->Stream != nullptr) info.stream = ci->Stream;
  if (ci->Name != nullptr) info.name = ci->Name;
  if (ci->Config != nullptr) {
    info.max_deliver = ci->Config->MaxDeliver;
    info.ack_wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::nanoseconds(ci->Config->AckWait));
  }
  info.pending = ci->NumPending;
  info.ack_pending = ci->NumAckPending;
  info.ack_floor_stream = ci->AckFloor.Stream;
  info.delivered_stream = ci->Delivered.Stream;
  info.num_waiting = ci->NumWaiting;
  return info;
}

// Adds the consumer `cc` describes to `stream` and reads back what the
// server made of it.
Result<ConsumerInfo> add_consumer(jsCtx* js, const std::string& stream, jsConsumerConfig& cc) {
  jsConsumerInfo* ci = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = api_AddConsumer(&ci, js, stream.c_str(), &cc, nullptr, &jerr);
  if (s != NATS_OK) return nats_error(s, jerr);
  ConsumerInfo info = to_consumer_info(ci);
  jsConsumerInfo_Destroy(ci);
  return info;
}

// The settings the consumer `made` has, delivering from `start_sequence`
// when that is not 0.
jsConsumerConfig settings_starting_at(const jsConsumerInfo& made, std::uint64_t start_sequence) {
  jsConsumerConfig cc = *made.Config;
  if (start_sequence != 0) {
    cc.DeliverPolicy = js_DeliverByStartSequence;
    cc.OptStartSeq = start_sequence;
    cc.OptStartTime = 0;
  }
  return cc;
}

// Deletes the durable consumer and adds it again with every setting it had,
// starting at `start_sequence` when that is not 0, or right above its
// acknowledgement floor as it stands just before the deletion when
// `after_floor`. When the adding fails after the deletion and `unadded` is
// given, it receives the consumer's former state, to be added by a later try
// (from `*start_used`).
Result<ConsumerInfo> remake_consumer(jsCtx* js, const std::string& stream, const std::string& durable,
                                     std::uint64_t start_sequence, bool after_floor = false,
                                     jsConsumerInfo** unadded = nullptr, std::uint64_t* start_used = nullptr) {
  jsConsumerInfo* old = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = api_GetConsumerInfo(&old, js, stream.c_str(), durable.c_str(), nullptr, &jerr);
  if (s != NATS_OK) return nats_error(s, jerr);
  std::unique_ptr<jsConsumerInfo, decltype(&jsConsumerInfo_Destroy)> keep(old, &jsConsumerInfo_Destroy);
  if (old->Config == nullptr) return Error("consumer " + durable + " came without its settings");
  if (after_floor) start_sequence = old->AckFloor.Stream + 1;
  if (start_used != nullptr) *start_used = start_sequence;
  jsConsumerConfig cc = settings_starting_at(*old, start_sequence);
  jerr = static_cast<jsErrCode>(0);
  s = api_DeleteConsumer(js, stream.c_str(), durable.c_str(), nullptr, &jerr);
  if (s != NATS_OK) return nats_error(s, jerr);
  auto added = add_consumer(js, stream, cc);
  if (!added && unadded != nullptr) *unadded = keep.release();
  return added;
}

}  // namespace

asio::awaitable<Result<StreamInfo>> JetStream::get_or_create_stream(StreamConfig config) const {
  auto st = state_;
  auto work = [st, config = std::move(config)]() -> Result<StreamInfo> {
    jsStreamInfo* si = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = api_GetStreamInfo(&si, st->js, config.name.c_str(), nullptr, &jerr);
    if (s != NATS_OK && stream_missing(s, jerr)) {
      jsStreamConfig cfg;
      s = jsStreamConfig_Init(&cfg);
      if (s != NATS_OK) return nats_error(s);
      std::vector<const char*> subjects;
      for (const auto& subj : config.subjects) subjects.push_back(subj.c_str());
      cfg.Name = config.name.c_str();
      cfg.Subjects = subjects.data();
      cfg.SubjectsLen = static_cast<int>(subjects.size());
      cfg.Storage = config.storage == StorageType::File ? js_FileStorage : js_MemoryStorage;
      cfg.Retention = config.retention == Retention::WorkQueue ? js_WorkQueuePolicy : js_LimitsPolicy;
      apply_stream_limits(cfg, config.limits);
      jerr = static_cast<jsErrCode>(0);
      s = api_AddStream(&si, st->js, &cfg, nullptr, &jerr);
    }
    if (s != NATS_OK) return nats_error(s, jerr);
    StreamInfo info = to_stream_info(si);
    jsStreamInfo_Destroy(si);
    return info;
  };
  co_return co_await run_blocking(std::move(work));
}

asio::awaitable<Result<StreamInfo>> JetStream::update_stream(StreamConfig config) const {
  auto st = state_;
  auto work = [st, config = std::move(config)]() -> Result<StreamInfo> {
    jsStreamInfo* current = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = api_GetStreamInfo(&current, st->js, config.name.c_str(), nullptr, &jerr);
    if (s != NATS_OK) return nats_error(s, jerr);
    std::unique_ptr<jsStreamInfo, decltype(&jsStreamInfo_Destroy)> keep(current, &jsStreamInfo_Destroy);
    if (current->Config == nullptr) return Error("stream " + config.name + " came without its settings");
    jsStreamConfig cfg = *current->Config;
    std::vector<const char*> list;
    for (const auto& subject : config.subjects) list.push_back(subject.c_str());
    cfg.Subjects = list.data();
    cfg.SubjectsLen = static_cast<int>(list.size());
    apply_stream_limits(cfg, config.limits);
    jsStreamInfo* updated = nullptr;
    jerr = static_cast<jsErrCode>(0);
    s = api_UpdateStream(&updated, st->js, &cfg, nullptr, &jerr);
    if (s != NATS_OK) return nats_error(s, jerr);
    StreamInfo info = to_stream_info(updated);
    jsStreamInfo_Destroy(updated);
    return info;
  };
  co_return co_await run_blocking(std::move(work));
}

asio::awaitable<Result<StreamInfo>> JetStream::stream_info(std::string name) const {
  auto st = state_;
  auto work = [st, name = std::move(name)]() -> Result<StreamInfo> {
    jsStreamInfo* si = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = api_GetStreamInfo(&si, st->js, name.c_str(), nullptr, &jerr);
    if (s != NATS_OK) return nats_error(s, jerr);
    StreamInfo info = to_stream_info(si);
    jsStreamInfo_Destroy(si);
    return info;
  };
  co_return co_await run_blocking(std::move(work));
}

asio::awaitable<Status> JetStream::delete_stream(std::string name) const {
  auto st = state_;
  auto work = [st, name = std::move(name)]() -> Status {
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = js_DeleteStream(st->js, name.c_str(), nullptr, &jerr);
    if (s != NATS_OK) return nats_error(s, jerr);
    return {};
  };
  co_return co_await run_blocking(std::move(work));
}

asio::awaitable<Result<std::optional<StoredMessage>>> JetStream::stored_message(std::string stream,
                                                                                std::uint64_t sequence) const {
  auto st = state_;
  auto work = [st, stream = std::move(stream), sequence]() -> Result<std::optional<StoredMessage>> {
    natsMsg* got = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = js_GetMsg(&got, st->js, stream.c_str(), sequence, nullptr, &jerr);
    if (s != NATS_OK && jerr == JSNoMessageFoundErr) return std::optional<StoredMessage>();
    if (s != NATS_OK) return nats_error(s, jerr);
    MsgOwner owner{got};
    StoredMessage stored;
    if (const char* subject = natsMsg_GetSubject(got)) stored.subject = subject;
    const char* data = natsMsg_GetData(got);
    const int length = natsMsg_GetDataLength(got);
    if (data != nullptr && length > 0) stored.data.assign(data, static_cast<std::size_t>(length));
    stored.stored_at_ns = natsMsg_GetTime(got);
    const char** keys = nullptr;
    int key_count = 0;
    if (natsMsgHeader_Keys(got, &keys, &key_count) == NATS_OK) {
      for (int k = 0; k < key_count; ++k) {
        const char** values = nullptr;
        int value_count = 0;
        if (natsMsgHeader_Values(got, keys[k], &values, &value_count) == NATS_OK) {
          for (int v = 0; v < value_count; ++v) stored.headers.emplace_back(keys[k], values[v]);
          free(static_cast<void*>(values));
        }
      }
      free(static_cast<void*>(keys));
    }
    return std::optional<StoredMessage>(std::move(stored));
  };
  co_return co_await run_blocking(std::move(work));
}

asio::awaitable<Status> JetStream::delete_message(std::string stream, std::uint64_t sequence) const {
  auto st = state_;
  auto work = [st, stream = std::move(stream), sequence]() -> Status {
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = js_DeleteMsg(st->js, stream.c_str(), sequence, nullptr, &jerr);
    if (s == NATS_OK) return {};
    Error failed = nats_error(s, jerr);
    // The server answers a message that is already gone with the same code
    // as any other failed delete: a look tells them apart.
    natsMsg* still = nullptr;
    jsErrCode look = static_cast<jsErrCode>(0);
    natsStatus seen = js_GetMsg(&still, st->js, stream.c_str(), sequence, nullptr, &look);
    if (seen == NATS_OK) natsMsg_Destroy(still);
    if (seen != NATS_OK && look == JSNoMessageFoundErr) return {};
    return failed;
  };
  co_return co_await run_blocking(std::move(work));
}

asio::awaitable<Result<std::optional<std::uint64_t>>> JetStream::next_stored_sequence(std::string stream,
                                                                                      std::uint64_t from) const {
  auto st = state_;
  auto work = [st, stream = std::move(stream), from]() -> Result<std::optional<std::uint64_t>> {
    // nats.c asks for a message by its own sequence only; the server's API
    // also finds the next one stored on any subject.
    const std::string subject = "$JS.API.STREAM.MSG.GET." + stream;
    const std::string body = nlohmann::json{{"seq", from}, {"next_by_subj", ">"}}.dump();
    natsMsg* reply = nullptr;
    natsStatus s = natsConnection_Request(&reply, st->conn->nc, subject.c_str(), body.data(),
                                          static_cast<int>(body.size()), st->api_wait_ms);
    if (s != NATS_OK) return nats_error(s);
    MsgOwner owner{reply};
    const char* data = natsMsg_GetData(reply);
    const int length = natsMsg_GetDataLength(reply);
    nlohmann::json answer =
        nlohmann::json::parse(data != nullptr ? std::string_view(data, static_cast<std::size_t>(length)) : "",
                              nullptr, /*allow_exceptions=*/false);
    if (answer.is_discarded() || !answer.is_object()) return Error("unreadable answer from " + subject);
    if (const auto error = answer.find("error"); error != answer.end() && error->is_object()) {
      const int code = error->value("err_code", 0);
      if (code == JSNoMessageFoundErr) return std::optional<std::uint64_t>();
      std::string text = error->value("description", std::string("error"));
      return Error(text + " (JetStream error " + std::to_string(code) + ")");
    }
    const auto message = answer.find("message");
    if (message == answer.end() || !message->is_object() || !message->contains("seq") ||
        !(*message)["seq"].is_number_unsigned()) {
      return Error("answer from " + subject + " names no message");
    }
    return std::optional<std::uint64_t>((*message)["seq"].get<std::uint64_t>());
  };
  co_return co_await run_blocking(std::move(work));
}

asio::awaitable<Result<ConsumerInfo>> JetStream::get_or_create_consumer(std::string stream,
                                                                        ConsumerConfig config) const {
  auto st = state_;
  auto work = [st, stream = std::move(stream), config = std::move(config)]() -> Result<ConsumerInfo> {
    jsConsumerInfo* ci = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = api_GetConsumerInfo(&ci, st->js, stream.c_str(), config.durable.c_str(), nullptr, &jerr);
    if (s != NATS_OK && (s == NATS_NOT_FOUND || jerr == JSConsumerNotFoundErr)) {
      jsConsumerConfig cc;
      s = jsConsumerConfig_Init(&cc);
      if (s != NATS_OK) return nats_error(s);
      cc.Durable = config.durable.c_str();
      cc.AckPolicy = js_AckExplicit;
      cc.DeliverPolicy = js_DeliverAll;
      if (config.start_sequence != 0) {
        cc.DeliverPolicy = js_DeliverByStartSequence;
        cc.OptStartSeq = config.start_sequence;
      }
      cc.ReplayPolicy = js_ReplayInstant;
      if (config.max_deliver != 0) cc.MaxDeliver = config.max_deliver;
      if (!config.filter_subject.empty()) cc.FilterSubject = config.filter_subject.c_str();
      if (config.ack_wait.count() > 0) cc.AckWait = to_nanos(config.ack_wait);
      return add_consumer(st->js, stream, cc);
    }
    if (s != NATS_OK) return nats_error(s, jerr);
    ConsumerInfo info = to_consumer_info(ci);
    jsConsumerInfo_Destroy(ci);
    return info;
  };
  co_return co_await run_blocking(std::move(work));
}

asio::awaitable<Result<ConsumerInfo>> JetStream::consumer_info(std::string stream, std::string durable) const {
  auto st = state_;
  auto work = [st, stream = std::move(stream), durable = std::move(durable)]() -> Result<ConsumerInfo> {
    jsConsumerInfo* ci = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = api_GetConsumerInfo(&ci, st->js, stream.c_str(), durable.c_str(), nullptr, &jerr);
    if (s != NATS_OK) return nats_error(s, jerr);
    ConsumerInfo info = to_consumer_info(ci);
    jsConsumerInfo_Destroy(ci);
    return info;
  };
  co_return co_await run_blocking(std::move(work));
}

asio::awaitable<Status> JetStream::delete_consumer(std::string stream, std::string durable) const {
  auto st = state_;
  auto work = [st, stream = std::move(stream), durable = std::move(durable)]() -> Status {
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = api_DeleteConsumer(st->js, stream.c_str(), durable.c_str(), nullptr, &jerr);
    if (s != NATS_OK) return nats_error(s, jerr);
    return {};
  };
  co_return co_await run_blocking(std::move(work));
}

asio::awaitable<Result<ConsumerInfo>> JetStream::recreate_consumer(std::string stream, std::string durable,
                                                                   std::uint64_t start_sequence) const {
  auto st = state_;
  auto work = [st, stream = std::move(stream), durable = std::move(durable),
               start_sequence]() -> Result<ConsumerInfo> {
    return remake_consumer(st->js, stream, durable, start_sequence);
  };
  co_return co_await run_blocking(std::move(work));
}

namespace {
std::uint64_t reconnect_count(detail::PullState& st);
}  // namespace

asio::awaitable<Result<PullConsumer>> JetStream::pull_subscribe(std::string stream, std::string durable,
                                                                PullOptions options,
                                                                PullConsumer::SetUp set_up) const {
  auto st = state_;
  auto work = [st, stream = std::move(stream), durable = std::move(durable), options,
               set_up = std::move(set_up)]() mutable -> Result<PullConsumer> {
    // The consumer must be there and be a pull consumer.
    jsConsumerInfo* ci = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = api_GetConsumerInfo(&ci, st->js, stream.c_str(), durable.c_str(), nullptr, &jerr);
    if (s != NATS_OK) return nats_error(s, jerr);
    const bool push = ci->Config != nullptr && ci->Config->DeliverSubject != nullptr &&
                      *ci->Config->DeliverSubject != '\0';
    jsConsumerInfo_Destroy(ci);
    if (push) return Error("consumer " + durable + " delivers by push, not on pull requests");
    auto pull = std::make_shared<detail::PullState>();
    pull->js = st;
    pull->options = options;
    s = natsStatistics_Create(&pull->stats);
    if (s != NATS_OK) return nats_error(s);
    pull->stream = stream;
    pull->durable = durable;
    pull->set_up = std::move(set_up);
    bool first_reader = false;
    pull->record = st->conn->reader_record(stream, durable, first_reader);
    {
      std::lock_guard lk(pull->record->mutex);
      // The first reader of the consumer on this connection answers for a
      // server lost from now on; a later one also for a loss its forerunner
      // had not yet answered for (it ended on the loss, say).
      if (first_reader) pull->record->reconnects_seen = reconnect_count(*pull);
    }
    pull->next_subject = "$JS.API.CONSUMER.MSG.NEXT." + stream + "." + durable;
    natsInbox* inbox = nullptr;
    s = natsInbox_Create(&inbox);
    if (s != NATS_OK) return nats_error(s);
    pull->inbox = std::string(inbox) + ".";
    natsInbox_Destroy(inbox);
    const std::string replies = pull->inbox + "*";
    s = natsConnection_SubscribeSync(&pull->sub, st->conn->nc, replies.c_str());
    if (s != NATS_OK) return nats_error(s);
    // Room for every message of many full batches, as nats.c gives its own
    // pull subscriptions.
    s = natsSubscription_SetPendingLimits(pull->sub, 512 * 1024, 64 * 1024 * 1024);
    if (s != NATS_OK) return nats_error(s);
    return PullConsumer(std::move(pull));
  };
  co_return co_await run_blocking(std::move(work));
}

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

// ---- PullConsumer ----

PullConsumer::~PullConsumer() = default;

namespace {

constexpr log::Target BUS_LOG{"fenlatch_core::bus"};

enum class FetchOutcome { Messages, Ended };

// How long past a request's expiry the loop still waits for the server's
// answer to it: a busy server answers late, and a request given up on stays
// at the server until it has delivered something or expires.
constexpr auto EXPIRY_ANSWER_GRACE = std::chrono::seconds(2);

// How long a fetch that has messages waits for the next one, or for its
// request's end, before it hands over what it has (see pull_once). The
// server sends what is ready in one go with the end right behind it, so the
// gap ends a fetch only where the end is not coming.
constexpr auto FETCH_QUIET_GAP = std::chrono::milliseconds(200);

// How often a waiting pull looks whether its connection has come back from
// a lost server (a look reads a counter of the connection; no traffic).
constexpr auto RECONNECT_LOOK = std::chrono::milliseconds(250);

// How often, at most, the readers of a consumer look whether a server's
// disagreeing stores left it stale (see clear_stale_deliveries). A pull
// that has received nothing for this long is given up for the look: the
// programs' own pulls wait up to 30 s, so an idle reader would otherwise
// look only once a minute, and a reader that a trickle of messages never
// leaves idle for a whole pull, never.
constexpr auto STALE_LOOK_PERIOD = std::chrono::seconds(5);

// How long the look at the consumer after a lost server waits for the
// server to confirm that it has read everything sent before it.
constexpr int RESUME_FLUSH_LIMIT_MS = 5000;

std::mutex fetch_hold_mutex;
std::function<void(const std::function<int()>&)> fetch_hold;

// How a pull request ended: nats.c's status for it, with the server's text
// when the server refused it.
struct RequestEnd {
  natsStatus status = NATS_OK;
  std::string text;
  // Given up because the consumer is to be looked at first (see
  // resume_consumer).
  bool look_again = false;
  // Nothing of the server's ended it (neither its answer nor its
  // heartbeat came in time): the server may not know the consumer.
  bool unanswered = false;
};

// The error of a pull whose consumer the server does not have.
constexpr int CONSUMER_MISSING = -404;

// The status a message of the server carries ("100", "404", "408", "409",
// "503"); empty for a message of the stream.
std::string status_of(natsMsg* m) {
  if (natsMsg_GetDataLength(m) > 0) return {};
  const char* value = nullptr;
  if (natsMsgHeader_Get(m, "Status", &value) != NATS_OK || value == nullptr) return {};
  return value;
}

std::string description_of(natsMsg* m) {
  const char* value = nullptr;
  if (natsMsgHeader_Get(m, "Description", &value) != NATS_OK || value == nullptr) return {};
  return value;
}

// Puts a message of the stream in the buffer.
void keep_fetched(detail::PullState& st, natsMsg* m) {
  st.buffer.push_back(m);
  jsMsgMetaData* meta = nullptr;
  if (natsMsg_GetMetaData(&meta, m) == NATS_OK && meta != nullptr) {
    st.record->received(meta->Sequence.Stream, reconnect_count(st));
    jsMsgMetaData_Destroy(meta);
  }
}

// Takes what already waits in the subscription, without waiting: messages
// of the stream go to the buffer, the server's answers to requests no longer
// waited for are dropped. True when a message was taken.
bool take_waiting(detail::PullState& st) {
  bool took = false;
  for (;;) {
    int count = 0;
    int bytes = 0;
    if (natsSubscription_GetPending(st.sub, &count, &bytes) != NATS_OK || count <= 0) return took;
    natsMsg* m = nullptr;
    if (natsSubscription_NextMsg(&m, st.sub, 1) != NATS_OK) return took;
    if (status_of(m).empty()) {
      keep_fetched(st, m);
      took = true;
    } else {
      natsMsg_Destroy(m);
    }
  }
}

// How many times the connection has come back after losing its server.
std::uint64_t reconnect_count(detail::PullState& st) {
  std::uint64_t in_msgs = 0, in_bytes = 0, out_msgs = 0, out_bytes = 0, reconnects = 0;
  if (natsConnection_GetStats(st.js->conn->nc, st.stats) != NATS_OK ||
      natsStatistics_GetCounts(st.stats, &in_msgs, &in_bytes, &out_msgs, &out_bytes, &reconnects) != NATS_OK) {
    return 0;
  }
  return reconnects;
}

void hold_for_test(detail::PullState& st) {
  std::function<void(const std::function<int()>&)> hold;
  {
    std::lock_guard lk(fetch_hold_mutex);
    hold = fetch_hold;
  }
  if (!hold) return;
  const std::function<int()> waiting = [&st] {
    int count = 0;
    int bytes = 0;
    return natsSubscription_GetPending(st.sub, &count, &bytes) == NATS_OK ? count : 0;
  };
  hold(waiting);
}

// One pull request, and the wait for its messages. A fetch takes every
// message of the stream that arrives until the request's own end: its
// batch delivered, or the server's status on the request's reply subject
// (404 or 408; for a no-wait request the server sends it right behind what
// was ready, so one fetch takes a whole backlog).
//
// The server sends the stream's messages under their own subjects, so a
// message cannot be told apart by request: one that an earlier request took
// counts like the current request's. Since the current request's end may
// then be far off (it waits at the server for a message of its own), a
// quiet gap after the last message ends the wait as well: a message is
// never held back until the current request expires. That request may then
// stand on at the server; its messages are taken by a later pull. The gap,
// like every other end in time, is looked at only when a read has found
// nothing waiting: a reader kept off the processor for a while finds the
// rest of its batch queued, not a gap.
//
// A server that went away (killed and started again, say) forgets the
// requests it held without a word: when the connection has come back since
// the request was sent, the request is given up at once and the caller asks
// again instead of waiting out its expiry.
RequestEnd pull_once(detail::PullState& st, int batch, bool no_wait) {
  using Clock = std::chrono::steady_clock;
  const std::string reply = st.inbox + std::to_string(++st.request);
  const bool heartbeat = !no_wait && st.options.heartbeat.count() > 0;
  std::string body =
      "{\"batch\":" + std::to_string(batch) + ",\"expires\":" + std::to_string(to_nanos(st.options.expires));
  if (heartbeat) body += ",\"idle_heartbeat\":" + std::to_string(to_nanos(st.options.heartbeat));
  // A no-wait request with an expiry waits at the server until it has
  // delivered something or expires, ending right after what is ready;
  // without one, the server would end it at once when nothing is ready.
  if (no_wait) body += ",\"no_wait\":true";
  body += "}";
  const std::uint64_t reconnects = reconnect_count(st);
  const bool release_awaited = st.record->resume_owed && st.record->unsettled.load() > 0;
  // Given up, while nothing has come for it and nothing handed out is
  // unsettled, once the consumer is due for a look at what a server's
  // disagreeing stores left (a look waits until nothing is held).
  std::optional<Clock::time_point> stale_look;
  if (st.record->stale_watch) stale_look = st.record->stale_looked + STALE_LOOK_PERIOD;
  natsStatus s = natsConnection_PublishRequest(st.js->conn->nc, st.next_subject.c_str(), reply.c_str(),
                                               body.data(), static_cast<int>(body.size()));
  if (s != NATS_OK) return {s, {}};

  const auto deadline = Clock::now() + st.options.expires + EXPIRY_ANSWER_GRACE;
  // The server's idle heartbeat: two missed mean the request is lost.
  auto heard = Clock::now();
  std::optional<Clock::time_point> last_message;
  int delivered = 0;
  for (;;) {
    const auto now = Clock::now();
    auto until = deadline;
    if (heartbeat) until = std::min(until, heard + 2 * st.options.heartbeat);
    auto wake = std::min(until, now + RECONNECT_LOOK);
    if (last_message) wake = std::min(wake, *last_message + FETCH_QUIET_GAP);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
    natsMsg* m = nullptr;
    s = natsSubscription_NextMsg(&m, st.sub, std::max<std::int64_t>(1, wait));
    if (s == NATS_TIMEOUT) {
      // The request went with the server it was sent to.
      if (reconnect_count(st) != reconnects) return {NATS_TIMEOUT, {}, true};
      // The last message held has been settled: the consumer may be made
      // anew now.
      if (release_awaited && st.record->unsettled.load() == 0) return {NATS_TIMEOUT, {}, true};
      const auto after = Clock::now();
      if (delivered == 0 && stale_look && after >= *stale_look && st.record->unsettled.load() == 0)
        return {NATS_TIMEOUT, {}, true};
      if (last_message && after >= *last_message + FETCH_QUIET_GAP) return {NATS_OK, {}};
      if (after >= until) return {after >= deadline ? NATS_TIMEOUT : NATS_MISSED_HEARTBEAT, {}, false, true};
      continue;
    }
    if (s != NATS_OK) return {s, {}};
    const std::string status = status_of(m);
    if (status.empty()) {
      keep_fetched(st, m);
      last_message = Clock::now();
      if (++delivered >= batch) return {NATS_OK, {}};
      if (delivered == 1) hold_for_test(st);
      continue;
    }
    const char* subject = natsMsg_GetSubject(m);
    const bool own = subject != nullptr && reply == subject;
    const std::string text = description_of(m);
    natsMsg_Destroy(m);
    // A late answer to an earlier request ends nothing of this one.
    if (!own) continue;
    heard = Clock::now();
    if (status == "100") continue;
    if (status == "404") return {NATS_NOT_FOUND, {}};
    if (status == "408") return {NATS_TIMEOUT, {}};
    if (status == "503") return {NATS_NO_RESPONDERS, {}};
    return {NATS_ERR, text.empty() ? "pull request refused with status " + status : text};
  }
}

bool nothing_wrong(natsStatus s) { return s == NATS_OK || s == NATS_TIMEOUT || s == NATS_NOT_FOUND; }

bool consumer_not_found(natsStatus s, jsErrCode jerr) {
  return s == NATS_NOT_FOUND || jerr == JSConsumerNotFoundErr || jerr == JSStreamNotFoundErr;
}

Error consumer_missing(const detail::PullState& st) {
  return Error("the bus server has no consumer " + st.durable + " on stream " + st.stream, CONSUMER_MISSING);
}

// Adds the consumer that resume_consumer deleted and could not add again.
// A server that has lost the stream meanwhile has nothing to add it to: the
// consumer is then missing like any other.
Status restore_consumer(detail::PullState& st) {
  auto& rec = *st.record;
  if (rec.to_restore == nullptr) return {};
  jsConsumerConfig cc = settings_starting_at(*rec.to_restore, rec.restore_from);
  jsConsumerInfo* ci = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = api_AddConsumer(&ci, st.js->js, st.stream.c_str(), &cc, nullptr, &jerr);
  if (s != NATS_OK && jerr == JSStreamNotFoundErr) {
    jsConsumerInfo_Destroy(std::exchange(rec.to_restore, nullptr));
    rec.resume_owed = true;
    rec.highest_received = 0;
    return consumer_missing(st);
  }
  if (s != NATS_OK) return nats_error(s, jerr);
  jsConsumerInfo_Destroy(ci);
  jsConsumerInfo_Destroy(std::exchange(rec.to_restore, nullptr));
  rec.highest_received = 0;
  return {};
}

// A look or a re-make after a lost server that failed: the pull fails with
// it (its reader tries again shortly), and nothing is pulled meanwhile.
Error resume_failed(const detail::PullState& st, const Error& why) {
  return Error("could not make consumer " + st.durable +
               " hand out again what the lost bus server had handed out: " + why.message);
}

// Makes the readers' consumer anew (see remake_consumer): a work queue from
// its first message, any other stream right above its floor. A consumer
// deleted and not added again is kept for restore_consumer; what one made
// anew delivers is counted from its start. A failure is logged.
Result<ConsumerInfo> remake_for_readers(detail::PullState& st, bool work_queue) {
  auto& rec = *st.record;
  jsConsumerInfo* unadded = nullptr;
  std::uint64_t restart_at = 0;
  auto remade = remake_consumer(st.js->js, st.stream, st.durable, 0, !work_queue, &unadded, &restart_at);
  if (unadded != nullptr) {
    rec.to_restore = unadded;
    rec.restore_from = restart_at;
  }
  if (remade) rec.highest_received = 0;
  if (!remade) BUS_LOG.error("Failed to recreate consumer {}: {}", st.durable, remade.error().message);
  return remade;
}

// Once the connection has come back from a lost server: a consumer whose
// server has handed out more than its readers on this connection received
// (those deliveries went with the old server) is made anew from its
// acknowledgement floor, so that they come now rather than at the end of
// their acknowledgement wait. A consumer made anew hands out again
// everything it held unacknowledged, so this waits until no reader holds a
// message handed out and not yet settled. A message acknowledged just now is
// not counted as held while the server has not taken the acknowledgement in:
// everything sent is flushed to the server before the consumer is looked at.
// A server that came back without the consumer (or its stream) is told to
// the caller at once, whatever is held: nothing held can be settled there.
Status resume_consumer(detail::PullState& st) {
  auto& rec = *st.record;
  const std::uint64_t reconnects = reconnect_count(st);
  if (reconnects != rec.reconnects_seen) {
    rec.reconnects_seen = reconnects;
    rec.resume_owed = true;
    rec.stale_watch = true;
    rec.stale_floor.reset();
  }
  if (!rec.resume_owed) return {};
  if (natsConnection_FlushTimeout(st.js->conn->nc, RESUME_FLUSH_LIMIT_MS) != NATS_OK) return {};
  jsConsumerInfo* ci = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = api_GetConsumerInfo(&ci, st.js->js, st.stream.c_str(), st.durable.c_str(), nullptr, &jerr);
  // Looked at again by the next fetch, until it is there.
  if (s != NATS_OK && consumer_not_found(s, jerr)) {
    // Whatever makes it again delivers from its own start.
    rec.highest_received = 0;
    return consumer_missing(st);
  }
  // No pull before the look has been made: what this reader would receive
  // meanwhile could no longer be told from what the old server handed out,
  // which would then wait out its acknowledgement wait.
  if (s != NATS_OK) return resume_failed(st, nats_error(s, jerr));
  const std::int64_t unacknowledged = ci->NumAckPending;
  const std::uint64_t delivered = ci->Delivered.Stream;
  jsConsumerInfo_Destroy(ci);
  if (rec.unsettled.load() > 0) return {};
  rec.resume_owed = false;
  if (unacknowledged <= 0 || delivered <= rec.highest_received.load()) return {};
  jsStreamInfo* si = nullptr;
  jerr = static_cast<jsErrCode>(0);
  if (natsStatus got = api_GetStreamInfo(&si, st.js->js, st.stream.c_str(), nullptr, &jerr); got != NATS_OK) {
    rec.resume_owed = true;
    return resume_failed(st, nats_error(got, jerr));
  }
  // A work queue keeps only what is not acknowledged and lets a consumer
  // start nowhere but at its first message; any other stream restarts right
  // above the floor as it stands at the deletion, later than this look, so
  // that an acknowledgement the server was still taking in counts.
  const bool work_queue = si->Config != nullptr && si->Config->Retention == js_WorkQueuePolicy;
  jsStreamInfo_Destroy(si);
  BUS_LOG.warn(
      "Consumer {} holds {} unacknowledged deliveries, some made by a bus server that went away before this "
      "reader received them; recreating it from its first unacknowledged message so that they come now.",
      st.durable, unacknowledged);
  auto remade = remake_for_readers(st, work_queue);
  // Not deleted (or not known to be): the next fetch looks again, rather
  // than leave what the old server handed out to its acknowledgement wait.
  // One that was deleted after all is found missing then, and made again.
  if (!remade && rec.to_restore == nullptr) {
    rec.resume_owed = true;
    return resume_failed(st, remade.error());
  }
  return {};
}

// A server started again can come back with a consumer and a stream whose
// stores were written at different moments before it died: the removal of
// an acknowledged message reached the stream's store, the acknowledgement
// not the consumer's, or the other way round. The server then holds a
// delivery of a message its stream no longer has, and fails to hand it out
// again at every end of the acknowledgement wait ("deleted message" in its
// log) until its deliveries run out; and a work queue keeps for good the
// acknowledged messages under the consumer's acknowledgement floor, which
// no consumer hands out again. Neither clears by itself. Looked at between
// pulls, at most every STALE_LOOK_PERIOD, while this connection's readers
// hold nothing unsettled, from the first reader on and again after each
// return of the server, until the consumer is found clean: seen so at two
// looks at the same floor, the consumer is made anew as at a program's
// start (a work queue from its first message, any other stream right above
// the floor). What it hands out again of what was handled, its program
// settles as such. Once made anew, or found clean, it is looked at again
// only after the next return of the server.
void clear_stale_deliveries(detail::PullState& st) {
  auto& rec = *st.record;
  if (!rec.stale_watch || rec.resume_owed || rec.to_restore != nullptr || rec.unsettled.load() > 0) return;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  jsStreamInfo* si = nullptr;
  if (api_GetStreamInfo(&si, st.js->js, st.stream.c_str(), nullptr, &jerr) != NATS_OK) return;
  const bool work_queue = si->Config != nullptr && si->Config->Retention == js_WorkQueuePolicy;
  const std::uint64_t first_kept = si->State.Msgs > 0 ? si->State.FirstSeq : 0;
  jsStreamInfo_Destroy(si);
  jsConsumerInfo* ci = nullptr;
  jerr = static_cast<jsErrCode>(0);
  if (api_GetConsumerInfo(&ci, st.js->js, st.stream.c_str(), st.durable.c_str(), nullptr, &jerr) != NATS_OK) return;
  const std::int64_t unacknowledged = ci->NumAckPending;
  const std::uint64_t floor = ci->AckFloor.Stream;
  jsConsumerInfo_Destroy(ci);
  const bool kept_under_floor = work_queue && first_kept != 0 && first_kept <= floor;
  bool gone_delivery = false;
  if (unacknowledged > 0) {
    // The first unacknowledged delivery lies right above the floor.
    natsMsg* first = nullptr;
    jerr = static_cast<jsErrCode>(0);
    const natsStatus s = js_GetMsg(&first, st.js->js, st.stream.c_str(), floor + 1, nullptr, &jerr);
    if (s == NATS_OK) natsMsg_Destroy(first);
    if (s != NATS_OK && jerr != JSNoMessageFoundErr) return;
    gone_delivery = s != NATS_OK;
  }
  if (!kept_under_floor && !gone_delivery) {
    rec.stale_floor.reset();
    // Deliveries the server can still hand out again at the end of their
    // wait are looked at again; none at all: the consumer is clean.
    if (unacknowledged <= 0) rec.stale_watch = false;
    return;
  }
  if (rec.stale_floor != floor) {
    rec.stale_floor = floor;
    return;
  }
  rec.stale_floor.reset();
  rec.stale_watch = false;
  if (gone_delivery) {
    BUS_LOG.warn(
        "Consumer {} holds {} unacknowledged deliveries of messages stream {} no longer has (the bus server came "
        "back with its stores written at different moments); recreating it from its first unacknowledged "
        "message.",
        st.durable, unacknowledged, st.stream);
  } else {
    BUS_LOG.warn(
        "Stream {} keeps messages under the acknowledgement floor of consumer {} (the bus server came back with "
        "its stores written at different moments); recreating the consumer from the stream's first message.",
        st.stream, st.durable);
  }
  (void)remake_for_readers(st, work_queue);
}

// Takes what the consumer has ready, up to a whole batch, without waiting;
// when nothing is ready, waits (up to the expiry) for the first message only.
// A long pull for a whole batch would hold the messages that did arrive
// until the batch filled or the request expired.
Result<FetchOutcome> fetch_batch(detail::PullState& st) {
  // Messages that earlier requests took and no pull has collected yet come
  // first, without a new request.
  if (take_waiting(st)) return FetchOutcome::Messages;
  if (Status restored = restore_consumer(st); !restored) return restored.error();
  if (Status looked = resume_consumer(st); !looked) return looked.error();
  // Between two pulls, with nothing fetched and not handed out: the moment
  // to look whether the consumer holds what a server's disagreeing stores
  // left, whether the reader has been idle or not.
  if (const auto now = std::chrono::steady_clock::now();
      st.record->stale_watch && now >= st.record->stale_looked + STALE_LOOK_PERIOD) {
    st.record->stale_looked = now;
    // While the connection is away the look would only wait out its API
    // limit, holding up the pull that notices the server's return.
    if (natsConnection_Status(st.js->conn->nc) == NATS_CONN_STATUS_CONNECTED) clear_stale_deliveries(st);
  }
  RequestEnd end = pull_once(st, st.options.batch, /*no_wait=*/true);
  if (st.buffer.empty() && end.look_again) return FetchOutcome::Messages;
  if (st.buffer.empty() && nothing_wrong(end.status)) end = pull_once(st, 1, /*no_wait=*/false);
  // A request the server neither answered nor kept alive: the next fetch
  // looks whether it still has the consumer.
  if (st.buffer.empty() && end.unanswered) st.record->resume_owed = true;
  if (!st.buffer.empty() || nothing_wrong(end.status)) return FetchOutcome::Messages;
  if (end.status == NATS_CONNECTION_CLOSED || end.status == NATS_INVALID_SUBSCRIPTION)
    return FetchOutcome::Ended;
  if (!end.text.empty()) return Error(end.text, static_cast<int>(end.status));
  return nats_error(end.status);
}

// A message of the buffer handed out.
Message hand_out(const std::shared_ptr<detail::PullState>& st) {
  natsMsg* m = st->buffer.front();
  st->buffer.pop_front();
  return Message(m, st, st->js->conn->nc, &st->record->unsettled);
}

}  // namespace

void JetStream::set_api_call_hook_for_test(std::function<ApiCallFate(std::string_view call)> hook) {
  std::lock_guard lk(api_hook_mutex);
  api_hook_set.store(static_cast<bool>(hook), std::memory_order_release);
  api_hook = std::move(hook);
}

void PullConsumer::set_fetch_hold_for_test(std::function<void(const std::function<int()>& waiting)> hold) {
  std::lock_guard lk(fetch_hold_mutex);
  fetch_hold = std::move(hold);
}

void PullConsumer::mark_fetched_in_progress() const {
  // A fetch running now owns the buffer; what it takes is handed out as
  // soon as it ends.
  std::unique_lock lk(state_->reader_mutex, std::try_to_lock);
  if (!lk.owns_lock()) return;
  // Messages the server delivered after the pull that asked for them had
  // ended wait in the subscription, not yet fetched: the server's answer
  // that ends a request can overtake the last messages it sent for it. They
  // are this reader's all the same and their acknowledgement wait runs, so
  // they are fetched now and marked with the rest.
  (void)take_waiting(*state_);
  for (natsMsg* m : state_->buffer) {
    const char* reply = natsMsg_GetReply(m);
    if (reply != nullptr && *reply != '\0')
      (void)natsConnection_PublishString(state_->js->conn->nc, reply, "+WPI");
  }
}

std::optional<Message> PullConsumer::take_fetched() {
  std::lock_guard lk(state_->reader_mutex);
  if (state_->buffer.empty()) return std::nullopt;
  return hand_out(state_);
}

asio::awaitable<std::optional<Result<Message>>> PullConsumer::next() {
  auto st = state_;
  for (;;) {
    co_await yield_then_check_cancelled();
    {
      std::lock_guard lk(st->reader_mutex);
      if (!st->buffer.empty()) co_return Result<Message>(hand_out(st));
    }
    auto work = [st] {
      std::scoped_lock lk(st->reader_mutex, st->record->mutex);
      return fetch_batch(*st);
    };
    auto outcome = co_await run_blocking(std::move(work));
    if (!outcome && outcome.error().code == CONSUMER_MISSING && st->set_up) {
      // The same steps as the owner's start, so that the server has the
      // stream and consumer again before anything is published to them.
      BUS_LOG.warn("The bus server has no consumer {} on stream {} (it came back without its store, or they were "
                   "removed); setting them up again.",
                   st->durable, st->stream);
      const Status made = co_await st->set_up();
      if (!made) {
        co_return Result<Message>(Error("Failed to set up consumer " + st->durable + " on stream " + st->stream +
                                        " again: " + made.error().message));
      }
      BUS_LOG.info("Consumer {} on stream {} set up again.", st->durable, st->stream);
      continue;
    }
    if (!outcome) co_return Result<Message>(outcome.error());
    if (*outcome == FetchOutcome::Ended) co_return std::nullopt;
  }
}

}  // namespace fenlatch_core::bus
