#include <asio/experimental/concurrent_channel.hpp>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "bus_internal.hpp"
#include "fenlatch_core/runtime.hpp"

// The client: its connection, core subscriptions and messages.

namespace fenlatch_core::bus {

using namespace detail;
using runtime::run_blocking;

namespace detail {

Error nats_error(natsStatus s, jsErrCode js_code) {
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

asio::awaitable<void> yield_then_check_cancelled() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none)
    throw asio::system_error(asio::error::operation_aborted);
}

// Messages waiting for the reader beyond this many hold up nats.c's delivery
// thread of that subscription, so a slow reader pushes back into nats.c's
// own pending limits instead of growing memory here.
constexpr std::size_t INBOX_LIMIT = 4096;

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

}  // namespace fenlatch_core::bus
