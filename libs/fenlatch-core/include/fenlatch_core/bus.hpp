#pragma once
// The one way the suite talks to NATS: a thin layer over nats.c.
//
// nats.c runs threads of its own. Nothing of ours runs on them: a message
// callback only queues the message and wakes the task waiting for it, and
// every nats.c call that waits on the server (connect, flush, request,
// JetStream API calls, pull fetches) runs on the runtime's blocking pool.
// natsStatus values become Result here and nowhere else.
//
// Handles are cheap to copy: every copy of a Client shares one connection,
// which closes when the last handle (including those kept by subscriptions,
// JetStream contexts and messages) is dropped.

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenlatch_core/result.hpp"

// nats.c's types, kept out of every includer's namespace.
struct __natsConnection;
struct __natsMsg;
struct __natsSubscription;
struct __jsCtx;
struct __kvStore;

namespace fenlatch_core::bus {

using Headers = std::vector<std::pair<std::string, std::string>>;

namespace detail {
struct Connection;
struct SubscriptionState;
struct JetStreamState;
struct PullState;
struct KeyValueState;
}  // namespace detail

// One received message. Move-only; keeps what it came from alive, so that a
// JetStream message can still be acknowledged after its subscription is gone.
// Where a stream holds a message: its sequence and when it was stored.
struct StreamPosition {
  std::uint64_t sequence = 0;
  std::int64_t stored_at_ns = 0;
};

class Message {
 public:
  Message() = default;
  Message(__natsMsg* msg, std::shared_ptr<void> owner);
  // A message of a pull consumer, acknowledged on its reply subject through
  // `acks` (which `owner` keeps open). `unsettled` (kept alive by `owner`)
  // counts it as held by its reader until it is settled or dropped.
  Message(__natsMsg* msg, std::shared_ptr<void> owner, __natsConnection* acks,
          std::atomic<std::int64_t>* unsettled);
  Message(Message&& other) noexcept;
  Message& operator=(Message&& other) noexcept;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  ~Message();

  bool valid() const { return msg_ != nullptr; }
  std::string_view subject() const;
  std::string_view data() const;
  // Empty when the sender expects no reply.
  std::string_view reply() const;
  // The first value of a header, or nothing when the message has none.
  std::optional<std::string> header(const std::string& key) const;

  // JetStream acknowledgements of a message from a pull consumer.
  Status ack() const;
  // Asks for redelivery at once.
  Status nak() const;
  // Asks for redelivery once `delay` has passed ("-NAK {"delay":<ns>}").
  Status nak_with_delay(std::chrono::milliseconds delay) const;
  // Tells the server the message is still being worked on, restarting its
  // acknowledgement timer.
  Status in_progress() const;
  // Tells the server never to deliver the message again ("+TERM"); a work
  // queue then lets it go as if it were acknowledged.
  Status term() const;
  // Which delivery of its message this is (1 for the first); nothing for a
  // message that did not come from a JetStream consumer.
  std::optional<std::uint64_t> delivery_count() const;
  // Where a message from a JetStream consumer sits in its stream; nothing
  // for any other message.
  std::optional<std::uint64_t> stream_sequence() const;
  // Its stream sequence together with the time the stream stored it
  // (nanoseconds since the epoch, the server's clock); nothing for a message
  // that did not come from a JetStream consumer.
  std::optional<StreamPosition> stream_position() const;

 private:
  struct Deleter {
    void operator()(__natsMsg* m) const;
  };
  Status acknowledge(std::string_view form, bool settles) const;
  // No longer held: settled, or dropped unsettled.
  void let_go() const;
  std::unique_ptr<__natsMsg, Deleter> msg_;
  std::shared_ptr<void> owner_;
  __natsConnection* acks_ = nullptr;
  // Acknowledged or refused already: later acknowledgements send nothing.
  mutable bool settled_ = false;
  // Its reader's count of messages handed out and not yet settled; null once
  // this one no longer counts.
  mutable std::atomic<std::int64_t>* unsettled_ = nullptr;
};

// A core NATS subscription whose messages are read by a task of the runtime.
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&&) noexcept = default;
  // Unsubscribes.
  ~Subscription();

  bool valid() const { return state_ != nullptr; }
  // The next message, or nothing once the subscription has ended (the
  // connection closed or the server removed it). One reader at a time. The
  // wait can be cancelled (for example by an awaitable "||") without losing a
  // message, provided the reader runs on a strand (as every task does).
  asio::awaitable<std::optional<Message>> next();

 private:
  friend class Client;
  explicit Subscription(std::shared_ptr<detail::SubscriptionState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::SubscriptionState> state_;
};

// The option types below have constructors on purpose: GCC 12 destroys an
// aggregate temporary twice when it sits in a statement with a co_await.
struct ConnectOptions {
  ConnectOptions() = default;
  ConnectOptions(std::string u, std::string t = {}) : url(std::move(u)), token(std::move(t)) {}  // NOLINT
  std::string url;
  // Sent as the connection's token when not empty.
  std::string token;
};

struct PubAck {
  std::string stream;
  std::uint64_t sequence = 0;
  bool duplicate = false;
};

enum class StorageType { File, Memory };
// Limits: messages stay until a limit removes them. WorkQueue: a message is
// removed once it is acknowledged.
enum class Retention { Limits, WorkQueue };

// What a stream does with a message that would take it past a limit: drop
// its oldest messages to make room, or refuse the new one (its publisher is
// told).
enum class Discard { Old, New };

// How much a stream keeps at most, and what gives way at the bound. 0 for no
// limit. Unlike the retention, these can be changed on a stream that exists.
struct StreamLimits {
  std::int64_t max_messages = 0;
  std::int64_t max_bytes = 0;
  std::chrono::seconds max_age{0};
  Discard discard = Discard::Old;
  bool operator==(const StreamLimits&) const = default;
};

struct StreamConfig {
  StreamConfig() = default;
  StreamConfig(std::string n, std::vector<std::string> s, StorageType st = StorageType::File)
      : name(std::move(n)), subjects(std::move(s)), storage(st) {}
  std::string name;
  std::vector<std::string> subjects;
  StorageType storage = StorageType::File;
  Retention retention = Retention::Limits;
  StreamLimits limits;
};

struct StreamInfo {
  std::string name;
  std::vector<std::string> subjects;
  Retention retention = Retention::Limits;
  StreamLimits limits;
  std::uint64_t messages = 0;
  std::uint64_t bytes = 0;
  // The sequence of the oldest message still stored (the next one to come
  // while the stream is empty).
  std::uint64_t first_sequence = 0;
  // The sequence of the newest message stored so far (0 before any).
  std::uint64_t last_sequence = 0;
};

// One message as a stream stores it.
struct StoredMessage {
  std::string subject;
  std::string data;
  Headers headers;
  // When the stream stored it (nanoseconds since the epoch, the server's
  // clock): with its sequence, what tells it from another message a server
  // that lost its store later stored at the same sequence.
  std::int64_t stored_at_ns = 0;
};

// A durable pull consumer with explicit acknowledgement that delivers every
// message of its stream instantly; the rest is the server's default.
struct ConsumerConfig {
  ConsumerConfig() = default;
  explicit ConsumerConfig(std::string d, std::int64_t max = 0) : durable(std::move(d)), max_deliver(max) {}
  std::string durable;
  // Deliveries of one message in all; 0 leaves the server's default.
  std::int64_t max_deliver = 0;
  // Only messages on this subject; empty for every subject of the stream.
  std::string filter_subject;
  // How long the server waits for an acknowledgement before it delivers
  // again; zero leaves the server's default (30 s).
  std::chrono::milliseconds ack_wait{0};
  // When not 0, delivery starts at this stream sequence instead of the
  // first message of the stream.
  std::uint64_t start_sequence = 0;
};

struct ConsumerInfo {
  std::string stream;
  std::string name;
  std::int64_t max_deliver = 0;
  // How long the server waits for an acknowledgement before it delivers again.
  std::chrono::milliseconds ack_wait{0};
  // Messages not yet delivered.
  std::uint64_t pending = 0;
  // Messages delivered and not yet acknowledged.
  std::int64_t ack_pending = 0;
  // Stream sequence below which (inclusive) every message is acknowledged.
  std::uint64_t ack_floor_stream = 0;
  // Stream sequence of the newest message delivered so far.
  std::uint64_t delivered_stream = 0;
  // Pull requests waiting at the server for messages.
  std::int64_t num_waiting = 0;
  // When the server made it (nanoseconds since the epoch, the server's
  // clock): a consumer made anew under the same name has another.
  std::int64_t created = 0;
  // What it delivers and how, as the server holds it (a consumer of the
  // name made by someone else may differ from the program's): whether the
  // server's answer carried its settings at all, whether it pushes to a
  // subject instead of answering pull requests, its subject filter, whether
  // each message is acknowledged on its own, and where its delivery began
  // (the stream's first message, or `start_sequence`).
  bool settings_known = false;
  bool pushes = false;
  std::string filter_subject;
  bool explicit_ack = true;
  bool delivers_from_first = true;
  std::uint64_t start_sequence = 0;
};

// How the consumer `have` differs from the one its program sets up with
// `wanted` (it pushes, takes no acknowledgement of each message, or
// delivers another selection of the stream); nothing when it is the
// program's. A delivery limit or an acknowledgement wait of its maker's own
// is no difference: with either the consumer still hands out every message
// of the program's selection, one at a time, to be acknowledged, and a
// consumer made beforehand with such settings is meant to be used as it
// stands.
std::optional<std::string> unlike_wanted(const ConsumerInfo& have, const ConsumerConfig& wanted);

// How a pull consumer asks for messages: batches of up to `batch`, each
// request expiring after `expires`, with the server's idle heartbeat every
// `heartbeat` (zero: none; the server refuses one that is not well under
// `expires`).
struct PullOptions {
  int batch = 200;
  std::chrono::milliseconds expires{30000};
  std::chrono::milliseconds heartbeat{14000};
};

class JetStream;

// What a test makes of one stream or consumer management call (see
// JetStream::set_api_call_hook_for_test).
enum class ApiCallFate {
  Go,
  // The call fails with nothing sent to the server.
  FailBeforeSending,
  // The call is made, and fails once the server has answered, as if the
  // answer was lost: what the server did stands.
  FailAfterAnswer,
};

// How a connection stands at one look: whether it is up now, and how often
// it has come back after losing the server since it was made. A count that
// has grown between two looks means the server was away in between, even
// when the connection is up at both.
struct LinkState {
  bool connected = false;
  std::uint64_t reconnects = 0;
};

// A shared handle of one NATS connection.
class Client {
 public:
  Client() = default;

  // Connects once (no retry of a failed first attempt); after that the
  // connection reconnects by itself, without a limit on attempts. The error
  // carries nats.c's text.
  static asio::awaitable<Result<Client>> connect(ConnectOptions options);

  bool valid() const { return conn_ != nullptr; }

  // Hands a message to the connection (it is written out in the background).
  Status publish(std::string_view subject, std::string_view data, const Headers& headers = {}) const;
  // Answers a request message on its reply subject.
  Status respond(const Message& request, std::string_view data) const;
  // The largest message the server takes, in bytes, as it announced it.
  std::int64_t max_payload() const;
  // Writes out everything queued and waits for the server to confirm. nats.c
  // bounds the plain flush itself (and fails at once while disconnected).
  asio::awaitable<Status> flush() const;
  // The same, waiting at most `limit` for the server's confirmation: for a
  // caller that must go on when the server hangs or is away.
  asio::awaitable<Status> flush(std::chrono::milliseconds limit) const;

  // Messages are read by tasks on `ex`.
  Result<Subscription> subscribe(const std::string& subject, asio::any_io_executor ex) const;
  Result<Subscription> queue_subscribe(const std::string& subject, const std::string& queue,
                                       asio::any_io_executor ex) const;

  // Sends a request and waits at most `limit` for the first reply.
  asio::awaitable<Result<Message>> request(std::string subject, std::string data,
                                           std::chrono::milliseconds limit, Headers headers = {}) const;

  // A JetStream context with the API prefix "$JS.API" whose API requests
  // wait at most `api_limit`.
  Result<JetStream> jetstream(std::chrono::milliseconds api_limit = std::chrono::seconds(5)) const;

  // Closes the connection for every handle; later calls fail.
  void close() const;

  // A look at the connection without waiting (no traffic is sent).
  LinkState link_state() const;

 private:
  friend class JetStream;
  explicit Client(std::shared_ptr<detail::Connection> c) : conn_(std::move(c)) {}
  Result<Subscription> subscribe_impl(const std::string& subject, const std::string* queue,
                                      asio::any_io_executor ex) const;
  std::shared_ptr<detail::Connection> conn_;
};

// Reads a durable pull consumer one message at a time, fetching batches as
// needed. Pull errors are values; a pull that expires without messages is
// not one (the next pull follows at once).
//
// What the reader meets, and what answers it:
//
//   loss                               answer
//   ---------------------------------  --------------------------------------
//   server killed, started again on    the resume look: once the connection
//   its store                          has come back and no message handed
//                                      out is unsettled, a consumer whose
//                                      server delivered more than this
//                                      connection received is made anew
//                                      from its acknowledgement floor
//   server stopped in order            the same: its refusal or silence ends
//                                      the pull, its return is counted
//   server back without its store      the consumer look finds the consumer
//                                      (or stream) missing: the owner's
//                                      set-up makes them again
//   server back with its stores        the stale look on an idle pull: seen
//   written at different moments       twice at one floor, the consumer is
//                                      made anew from its floor
//   consumer deleted                   the consumer look: missing, made
//                                      again by the owner's set-up
//   one of the re-makes above fails    the same: the look finds it missing,
//   between its delete and its add     the owner's set-up makes it from the
//                                      stream's first message, as at a first
//                                      start (what was handled of that, the
//                                      program's record settles unrun)
//   consumer replaced (same name,      the consumer look: not its program's,
//   other filter or acknowledgement    made again by the owner's set-up, as
//   settings)                          get_or_create_consumer does
//   program killed at any step         its next start's set-up (from the
//                                      floor); a consumer left deleted is
//                                      missing and made again as above; what
//                                      comes again of what was handled, the
//                                      program's record settles unrun
//
// The consumer look is one: made before the first pull, whenever a pull is
// refused or the consumer was deleted under it, and every two seconds
// otherwise (also while a long pull waits: the server does not tell a
// request that waits with an expiry that its consumer was deleted; and
// while a message handed out is still being handled, however long, by a
// watch of the reader's own that runs only then and has a consumer found
// gone made again at once, dropping what was fetched from it and not yet
// handed out: the new one hands that out again). Its
// program's settings are those its set-up last asked get_or_create_consumer
// for on this connection; a consumer no set-up asked for is only looked for.
// Every re-make resets the server's count of a message's deliveries: the
// reader's own after a loss of the server or of the consumer, and the one at
// a program's start (get_or_create_consumer_resuming) that follows a program
// killed while it handled a message. The delivery limit is kept across all
// of them by the program's record of handled commands instead: it counts
// each handling that began, and a message whose handling began as many
// times as the consumer's limit (delivery_limit) and never ended is given
// up ("+TERM") rather than run again (see admit). A program that applies
// the messages fetched together as one batch (the database writer) counts
// the batch, not each message: it marks the batch begun before applying it
// (HandledCommands::mark_begun), and at its next start the messages of a
// batch marked and never ended are handled one at a time, each counted, so
// that only the one that kills the program reaches the limit and is given
// up, while its neighbours are applied once. A message whose handling
// fails and asks for a redelivery is still cut off by the server's own count
// while the consumer stays.
//
// A server that was lost and started again keeps what it handed out before
// it died as delivered, and hands it out again only at the end of its
// acknowledgement wait, also what never reached this reader. So once the
// connection has come back, and as soon as the reader holds no message handed
// out to it and not yet settled, a consumer whose server delivered more than
// this reader received is made anew from its acknowledgement floor: what it
// held unacknowledged comes again at once. A message still held would come
// again too, and be worked on twice; while one is held, the server's own
// redelivery is left to bring the rest. What was received and what is held
// are counted for the connection, not for one reader: a reader opened after
// another one ended (on a pull error, say) answers for a server lost before
// it was opened and keeps its hands off what the earlier one handed out.
//
// A consumer found missing or not its program's is told at once: the pull
// runs the owner's set-up again when it was given one, and otherwise fails
// with an error saying so.
class PullConsumer {
 public:
  // Makes the stream and the consumer as the owner's start does.
  using SetUp = std::function<asio::awaitable<Status>()>;

  PullConsumer() = default;
  PullConsumer(PullConsumer&&) noexcept = default;
  PullConsumer& operator=(PullConsumer&&) noexcept = default;
  ~PullConsumer();

  bool valid() const { return state_ != nullptr; }
  // The next message, an error from the pull, or nothing once the sequence
  // has ended (the connection was closed).
  asio::awaitable<std::optional<Result<Message>>> next();
  // Restarts the acknowledgement timer of every message fetched ahead and not
  // yet handed out (those delivered since the last pull included), while the
  // reader is held up by the current one.
  void mark_fetched_in_progress() const;
  // A message already fetched ahead, without waiting; nothing when none is.
  std::optional<Message> take_fetched();
  // How many times the consumer hands out one message at most: as its
  // program's set-up asks on this connection, otherwise as the consumer
  // had it when this reader was opened. 0 or less: no limit.
  std::int64_t delivery_limit() const;

  // Called by every fetch right after it has taken its first message, with a
  // look at how many more wait in its subscription: a test holds the reader
  // back there, as a busy machine would. Empty: no hold.
  static void set_fetch_hold_for_test(std::function<void(const std::function<int()>& waiting)> hold);

 private:
  friend class JetStream;
  explicit PullConsumer(std::shared_ptr<detail::PullState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::PullState> state_;
};

class KeyValue {
 public:
  KeyValue() = default;
  bool valid() const { return state_ != nullptr; }
  // Stores the value and yields its revision.
  asio::awaitable<Result<std::uint64_t>> put(std::string key, std::string value) const;

 private:
  friend class JetStream;
  explicit KeyValue(std::shared_ptr<detail::KeyValueState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::KeyValueState> state_;
};

class JetStream {
 public:
  JetStream() = default;

  // Publishes with headers and waits at most `ack_limit` for the stream's
  // acknowledgement; no stream for the subject, an error answer and no
  // answer in time are errors.
  asio::awaitable<Result<PubAck>> publish(std::string subject, std::string data, Headers headers,
                                          std::chrono::milliseconds ack_limit) const;

  // The stream of that name, created with `config` only when the server says
  // it does not exist; an existing stream is used unchanged.
  asio::awaitable<Result<StreamInfo>> get_or_create_stream(StreamConfig config) const;
  // Gives the existing stream `config.name` the subjects and limits of
  // `config`; every other setting stays as it is (the server changes neither
  // storage nor retention in place).
  asio::awaitable<Result<StreamInfo>> update_stream(StreamConfig config) const;
  // The stream's settings and state; an error when it does not exist.
  asio::awaitable<Result<StreamInfo>> stream_info(std::string name) const;
  // Deletes the stream with its messages and consumers.
  asio::awaitable<Status> delete_stream(std::string name) const;
  // The message stored at `sequence`; nothing when the stream holds none
  // there (never stored, or gone), an error when the server could not say.
  asio::awaitable<Result<std::optional<StoredMessage>>> stored_message(std::string stream,
                                                                       std::uint64_t sequence) const;
  // Removes the message stored at `sequence` from `stream` (its place is
  // freed; its content is not overwritten). A message already gone counts
  // as removed.
  asio::awaitable<Status> delete_message(std::string stream, std::uint64_t sequence) const;
  // The sequence of the first message `stream` still stores at or after
  // `from`; nothing when it stores none there.
  asio::awaitable<Result<std::optional<std::uint64_t>>> next_stored_sequence(std::string stream,
                                                                             std::uint64_t from) const;
  // The same for a durable pull consumer on `stream`; an existing one whose
  // filter or acknowledgement settings are not those of `config` (someone
  // made it anew under the name) is deleted and made with them, with a log
  // line. The readers of the consumer on this connection hold it to
  // `config` from then on (see PullConsumer).
  asio::awaitable<Result<ConsumerInfo>> get_or_create_consumer(std::string stream,
                                                               ConsumerConfig config) const;
  // The consumer's current state; an error when it does not exist.
  asio::awaitable<Result<ConsumerInfo>> consumer_info(std::string stream, std::string durable) const;
  asio::awaitable<Status> delete_consumer(std::string stream, std::string durable) const;
  // Deletes the durable consumer and adds it again with every setting it
  // had, so that deliveries left unacknowledged come again at once; when
  // `start_sequence` is not 0 the new consumer starts at that stream sequence.
  asio::awaitable<Result<ConsumerInfo>> recreate_consumer(std::string stream, std::string durable,
                                                          std::uint64_t start_sequence) const;
  // Binds to an existing durable consumer of `stream`. `set_up` (when given)
  // makes them again whenever a pull finds the server without them.
  asio::awaitable<Result<PullConsumer>> pull_subscribe(std::string stream, std::string durable,
                                                       PullOptions options = {},
                                                       PullConsumer::SetUp set_up = {}) const;

  // A look at the context's connection (Client::link_state).
  LinkState link_state() const;

  // Opens an existing key-value bucket.
  asio::awaitable<Result<KeyValue>> key_value(std::string bucket) const;
  // Creates a bucket with the client's defaults for everything but its name.
  asio::awaitable<Result<KeyValue>> create_key_value(std::string bucket) const;
  // Opens the bucket, creating it when it cannot be opened.
  asio::awaitable<Result<KeyValue>> get_or_create_key_value(std::string bucket) const;

  // Asked, in every process-wide JetStream context, before each stream or
  // consumer management call ("STREAM.INFO", "STREAM.CREATE",
  // "STREAM.UPDATE", "CONSUMER.INFO", "CONSUMER.CREATE", "CONSUMER.DELETE")
  // what becomes of it: a test fails one step of a set-up or a re-make, or
  // stands for a program killed right after it. Empty: every call goes on.
  static void set_api_call_hook_for_test(std::function<ApiCallFate(std::string_view call)> hook);

 private:
  friend class Client;
  explicit JetStream(std::shared_ptr<detail::JetStreamState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::JetStreamState> state_;
};

}  // namespace fenlatch_core::bus
