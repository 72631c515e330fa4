#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "bus_internal.hpp"
#include "fenlatch_core/log.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_core/task.hpp"

namespace fenlatch_core::bus {

using namespace detail;
using runtime::run_blocking;

namespace detail {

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
  // Whether this reader's watch over its consumer runs (see
  // watch_while_held).
  std::atomic<bool> watching{false};
  // The last look made while this reader's request waited found messages
  // pending for the consumer that the request had not been handed.
  bool passed_over = false;
  // The consumer's delivery limit when this reader was opened.
  std::int64_t max_deliver = 0;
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

}  // namespace detail

// ---- PullConsumer ----

PullConsumer::~PullConsumer() = default;

namespace {

std::uint64_t reconnect_count(detail::PullState& st);
Status look_if_due(detail::PullState& st, bool due, bool request_waiting = false);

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

// How often a reader that keeps pulling looks at its consumer even when
// nothing told it to (see look_at_consumer): a consumer replaced while the
// program was busy with what it had fetched answers the next pull as if it
// were the program's own.
constexpr auto CONSUMER_RECHECK = std::chrono::seconds(2);

// The least a reader's watch over its consumer waits between two rounds
// (see watch_consumer), however close the next look is due: a look just
// made elsewhere never has it spin.
constexpr std::chrono::steady_clock::duration WATCH_LEAST_WAIT = std::chrono::milliseconds(50);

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
  // The server refused the request ("409", "503", or a status it has no
  // other meaning for): the consumer may be gone or changed.
  bool refused = false;
  // The consumer the request waited on was deleted under it.
  bool consumer_deleted = false;
  // The look made while the request waited found the consumer missing or
  // not its program's: the error code saying which (0: neither).
  int consumer_lost = 0;
};

// The error of a pull whose consumer the server does not have, or has with
// settings other than its program's.
constexpr int CONSUMER_MISSING = -404;
constexpr int CONSUMER_REPLACED = -409;
// Not an error of the pull: the look made while a request waits found the
// consumer made anew since the look before, or holding no request at all
// (see look_if_due): the request waits in vain.
constexpr int REQUEST_LOST = -410;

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
  st.passed_over = false;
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
  // The consumer the request goes to, as the last look found it: another
  // reader's look may be the one that finds it made anew.
  std::int64_t made_at_send = 0;
  {
    std::lock_guard lk(st.record->mutex);
    if (st.record->stale_watch) stale_look = st.record->stale_looked + STALE_LOOK_PERIOD;
    made_at_send = st.record->consumer_made;
  }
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
      // The server tells a request waiting with an expiry nothing when its
      // consumer is deleted, and answers none while it is gone: a long pull
      // looks at its consumer now and then while it waits, and ends when
      // the consumer is missing or not its program's.
      std::unique_lock shared(st.record->mutex);
      if (Clock::now() - st.record->looked_at >= CONSUMER_RECHECK) {
        if (Status looked = look_if_due(st, true, /*request_waiting=*/true); !looked) {
          if (looked.error().code == REQUEST_LOST) return {NATS_TIMEOUT, {}, true};
          RequestEnd lost{NATS_ERR, looked.error().message};
          lost.consumer_lost = looked.error().code;
          return lost;
        }
        if (made_at_send != 0 && st.record->consumer_made != made_at_send) return {NATS_TIMEOUT, {}, true};
      }
      shared.unlock();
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
    RequestEnd refused{status == "503" ? NATS_NO_RESPONDERS : NATS_ERR,
                       text.empty() ? "pull request refused with status " + status : text};
    refused.refused = true;
    refused.consumer_deleted = status == "409" && text == "Consumer Deleted";
    return refused;
  }
}

bool nothing_wrong(natsStatus s) { return s == NATS_OK || s == NATS_TIMEOUT || s == NATS_NOT_FOUND; }

bool consumer_not_found(natsStatus s, jsErrCode jerr) {
  return s == NATS_NOT_FOUND || jerr == JSConsumerNotFoundErr || jerr == JSStreamNotFoundErr;
}

Error consumer_missing(const detail::PullState& st) {
  return Error("the bus server has no consumer " + st.durable + " on stream " + st.stream, CONSUMER_MISSING);
}

// A look or a re-make after a lost server that failed: the pull fails with
// it (its reader tries again shortly), and nothing is pulled meanwhile.
Error resume_failed(const detail::PullState& st, const Error& why) {
  return Error("could not make consumer " + st.durable +
               " hand out again what the lost bus server had handed out: " + why.message);
}

// Makes the readers' consumer anew (see remake_consumer): a work queue from
// its first message, any other stream right above its floor. What one made
// anew delivers is counted from its start. A failure is logged, and the
// consumer is looked at before the next pull: one deleted and not added
// again is missing, and made again like any consumer found missing.
Result<ConsumerInfo> remake_for_readers(detail::PullState& st, bool work_queue) {
  auto remade = remake_consumer(st.js->js, st.stream, st.durable, 0, !work_queue);
  if (remade) {
    st.record->highest_received = 0;
    return remade;
  }
  BUS_LOG.error("Failed to recreate consumer {}: {}", st.durable, remade.error().message);
  st.record->look_owed = true;
  return remade;
}

// The one look at the readers' consumer: whether the server has it, and
// with the settings its program's set-up gives it. Made before a pull when
// one is owed (a pull was refused, the consumer was deleted under a pull,
// the server may have been lost) and every CONSUMER_RECHECK otherwise. A
// consumer that is missing, or not its program's (replaced by one of the
// same name with another filter, say), is reported as such, with a log
// line; the reader then has it made again (see PullConsumer::next). Yields
// the consumer's state.
Result<ConsumerInfo> look_at_consumer(detail::PullState& st);

bool consumer_gone(const Error& e) { return e.code == CONSUMER_MISSING || e.code == CONSUMER_REPLACED; }

// The look where nothing else depends on it: only a consumer missing or
// not its program's ends the fetch. One that could not be made (the
// connection is away, the server busy) is made by a later fetch; the pull
// goes on meanwhile, as it did before any look.
Status look_if_due(detail::PullState& st, bool due, bool request_waiting) {
  if (!due) return {};
  if (natsConnection_Status(st.js->conn->nc) != NATS_CONN_STATUS_CONNECTED) return {};
  auto looked = look_at_consumer(st);
  if (!looked) return consumer_gone(looked.error()) ? Status(looked.error()) : Status{};
  auto& rec = *st.record;
  const std::int64_t made = looked->created;
  const std::int64_t waiting = looked->num_waiting;
  const bool remade = rec.consumer_made != 0 && made != rec.consumer_made;
  rec.consumer_made = made;
  // The server can drop the requests of a consumer whose settings are
  // changed in place (one added again over it with another filter) without
  // a word; the look is sent behind the request on the same connection.
  if (!remade && request_waiting && waiting <= 0) {
    return Error("consumer " + st.durable + " holds no pull request of this reader", REQUEST_LOST);
  }
  // A request that waits while the consumer has messages for it, at two
  // looks in a row, is not being served (the server can keep one unserved
  // after a consumer of the same name was added over the one it went to):
  // a new request is.
  if (request_waiting && !remade) {
    const bool passed_over = looked->pending > 0;
    if (passed_over && st.passed_over) {
      st.passed_over = false;
      return Error("consumer " + st.durable + " has messages its pull request is not handed", REQUEST_LOST);
    }
    st.passed_over = passed_over;
  }
  if (!remade) return {};
  // Made anew since the last look (by someone else, or between a deletion
  // and this look): what it hands out is counted from its start, and a
  // request sent to the one before waits in vain.
  rec.highest_received = 0;
  return Error("consumer " + st.durable + " was made anew", REQUEST_LOST);
}

Result<ConsumerInfo> look_at_consumer(detail::PullState& st) {
  auto& rec = *st.record;
  rec.looked_at = std::chrono::steady_clock::now();
  rec.look_owed = false;
  jsConsumerInfo* ci = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = api_GetConsumerInfo(&ci, st.js->js, st.stream.c_str(), st.durable.c_str(), nullptr, &jerr);
  if (s != NATS_OK && consumer_not_found(s, jerr)) {
    // Looked at again by the next fetch, until it is there. Whatever makes
    // it again delivers from its own start.
    rec.look_owed = true;
    rec.highest_received = 0;
    return consumer_missing(st);
  }
  if (s != NATS_OK) {
    rec.look_owed = true;
    return nats_error(s, jerr);
  }
  ConsumerInfo have = to_consumer_info(ci);
  jsConsumerInfo_Destroy(ci);
  const std::optional<ConsumerConfig> wanted = rec.wanted();
  const std::optional<std::string> other = wanted ? unlike_wanted(have, *wanted) : std::nullopt;
  if (!other) return have;
  BUS_LOG.warn("Consumer {} on stream {} is not the one its program set up ({}); setting it up again.", st.durable,
               st.stream, *other);
  rec.look_owed = true;
  rec.highest_received = 0;
  return Error("consumer " + st.durable + " on stream " + st.stream + " is not the one its program set up: " +
                   *other,
               CONSUMER_REPLACED);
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
  auto looked = look_at_consumer(st);
  if (!looked && consumer_gone(looked.error())) return looked.error();
  // No pull before the look has been made: what this reader would receive
  // meanwhile could no longer be told from what the old server handed out,
  // which would then wait out its acknowledgement wait.
  if (!looked) return resume_failed(st, looked.error());
  const std::int64_t unacknowledged = looked->ack_pending;
  const std::uint64_t delivered = looked->delivered_stream;
  if (rec.unsettled.load() > 0) return {};
  rec.resume_owed = false;
  if (unacknowledged <= 0 || delivered <= rec.highest_received.load()) return {};
  jsStreamInfo* si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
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
  // One deleted and not added again is found missing then, and made again.
  if (!remade) {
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
  if (!rec.stale_watch || rec.resume_owed || rec.unsettled.load() > 0) return;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  jsStreamInfo* si = nullptr;
  if (api_GetStreamInfo(&si, st.js->js, st.stream.c_str(), nullptr, &jerr) != NATS_OK) return;
  const bool work_queue = si->Config != nullptr && si->Config->Retention == js_WorkQueuePolicy;
  const std::uint64_t first_kept = si->State.Msgs > 0 ? si->State.FirstSeq : 0;
  jsStreamInfo_Destroy(si);
  jsConsumerInfo* ci = nullptr;
  jerr = static_cast<jsErrCode>(0);
  if (api_GetConsumerInfo(&ci, st.js->js, st.stream.c_str(), st.durable.c_str(), nullptr, &jerr) != NATS_OK) return;
  const ConsumerInfo have = to_consumer_info(ci);
  jsConsumerInfo_Destroy(ci);
  const std::int64_t unacknowledged = have.ack_pending;
  const std::uint64_t floor = have.ack_floor_stream;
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
  auto& rec = *st.record;
  // What the readers of the consumer share is held for the looks and
  // re-makes between pulls, never across a pull's wait at the server: a
  // reader opened meanwhile would wait out the whole expiry of another
  // one's idle pull before its own first pull.
  std::unique_lock shared(rec.mutex);
  if (Status resumed = resume_consumer(st); !resumed) return resumed.error();
  const bool due = rec.look_owed || std::chrono::steady_clock::now() - rec.looked_at >= CONSUMER_RECHECK;
  if (Status looked = look_if_due(st, !rec.resume_owed && due); !looked && consumer_gone(looked.error()))
    return looked.error();
  // Between two pulls, with nothing fetched and not handed out: the moment
  // to look whether the consumer holds what a server's disagreeing stores
  // left, whether the reader has been idle or not.
  if (const auto now = std::chrono::steady_clock::now();
      rec.stale_watch && now >= rec.stale_looked + STALE_LOOK_PERIOD) {
    rec.stale_looked = now;
    // While the connection is away the look would only wait out its API
    // limit, holding up the pull that notices the server's return.
    if (natsConnection_Status(st.js->conn->nc) == NATS_CONN_STATUS_CONNECTED) clear_stale_deliveries(st);
  }
  shared.unlock();
  RequestEnd end = pull_once(st, st.options.batch, /*no_wait=*/true);
  if (st.buffer.empty() && end.look_again) return FetchOutcome::Messages;
  if (st.buffer.empty() && nothing_wrong(end.status)) end = pull_once(st, 1, /*no_wait=*/false);
  if (st.buffer.empty() && end.consumer_lost != 0) return Error(end.text, end.consumer_lost);
  // A refused pull is answered by a look at once: a consumer deleted or
  // replaced is made again now rather than after the owner's retry. One that
  // stands as its program set it up leaves the refusal to the owner, unless
  // it was deleted and made again meanwhile: then the next pull goes to it.
  if (st.buffer.empty() && end.refused) {
    shared.lock();
    if (Status looked = look_if_due(st, true); !looked && consumer_gone(looked.error())) return looked.error();
    if (end.consumer_deleted && !rec.look_owed) return FetchOutcome::Messages;
  }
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

// Has the owner's set-up make the stream and the consumer again: the same
// steps as the owner's start, so that the server has them again before
// anything is published to them. A consumer not its program's is made again
// by them (see JetStream::get_or_create_consumer); the look has said so
// already. One at a time for the readers of the consumer: a set-up that
// found the program's consumer replaced deletes it before making it anew,
// and would otherwise delete the one another set-up had just made.
asio::awaitable<Status> make_again(detail::PullState& st, bool missing) {
  runtime::AsyncMutex::Lock making = co_await st.record->making.lock();
  if (missing) {
    BUS_LOG.warn(
        "The bus server has no consumer {} on stream {} (it came back without its store, or they were "
        "removed); setting them up again.",
        st.durable, st.stream);
  }
  const Status made = co_await st.set_up();
  if (!made) {
    co_return Error("Failed to set up consumer " + st.durable + " on stream " + st.stream +
                    " again: " + made.error().message);
  }
  BUS_LOG.info("Consumer {} on stream {} set up again.", st.durable, st.stream);
  co_return Status{};
}

// What the look made for the messages held found: the consumer missing or
// not its program's (the error code saying which; 0: neither), and when the
// next look is due.
struct HeldLook {
  int lost = 0;
  std::chrono::steady_clock::time_point next_due;
};

// Drops what this reader fetched from a consumer found gone and has not
// handed out, with what of it still waits in the subscription. The server
// takes an acknowledgement on the gone consumer's subjects from none of its
// successors, so the consumer made again hands all of it out anew: handed
// out from here as well, each would run twice. A fetch running now owns the
// buffer; its own look answers for the change.
void drop_fetched(detail::PullState& st) {
  std::unique_lock lk(st.reader_mutex, std::try_to_lock);
  if (!lk.owns_lock()) return;
  for (natsMsg* m : st.buffer) natsMsg_Destroy(m);
  st.buffer.clear();
  for (;;) {
    int count = 0;
    int bytes = 0;
    if (natsSubscription_GetPending(st.sub, &count, &bytes) != NATS_OK || count <= 0) return;
    natsMsg* m = nullptr;
    if (natsSubscription_NextMsg(&m, st.sub, 1) != NATS_OK) return;
    natsMsg_Destroy(m);
  }
}

// The look at the consumer while its messages are being handled, when one
// is due (no fetch of the readers has looked for CONSUMER_RECHECK). A
// server lost meanwhile is left to the next fetch, which answers for it as
// a whole (see resume_consumer).
HeldLook look_while_held(detail::PullState& st) {
  auto& rec = *st.record;
  HeldLook found;
  {
    std::lock_guard shared(rec.mutex);
    const auto now = std::chrono::steady_clock::now();
    if (now - rec.looked_at < CONSUMER_RECHECK) {
      found.next_due = rec.looked_at + CONSUMER_RECHECK;
      return found;
    }
    found.next_due = now + CONSUMER_RECHECK;
    if (rec.resume_owed || reconnect_count(st) != rec.reconnects_seen) return found;
    if (Status looked = look_if_due(st, true); !looked && consumer_gone(looked.error()))
      found.lost = looked.error().code;
  }
  if (found.lost != 0) drop_fetched(st);
  return found;
}

// The reader's watch over its consumer while what it handed out is being
// handled. The reader looks at its consumer only when it pulls, and a
// program pulls only once it has handled what it took: a consumer deleted
// or replaced under a long handler (an update's download and install) would
// stand so until the handler and everything fetched behind it were done.
// The watch looks every CONSUMER_RECHECK, like a waiting pull, and has the
// consumer made again at once when it is missing or not its program's.
// What the handlers settle afterwards on deliveries of the consumer before
// is harmless: the new one hands those messages out again, and the
// program's record of what it handled settles them unrun. Ends once nothing
// handed out is unsettled; nothing runs while the reader is idle.
asio::awaitable<void> watch_consumer(std::weak_ptr<detail::PullState> reader) {
  for (;;) {
    std::shared_ptr<detail::PullState> st = reader.lock();
    if (st == nullptr) co_return;
    if (st->record->unsettled.load() <= 0) {
      st->watching = false;
      // A message handed out right now saw the watch still running.
      if (st->record->unsettled.load() <= 0 || st->watching.exchange(true)) co_return;
    }
    auto look = [st] { return look_while_held(*st); };
    const HeldLook found = co_await run_blocking(std::move(look));
    if (found.lost != 0) {
      const Status made = co_await make_again(*st, found.lost == CONSUMER_MISSING);
      // Tried again at the next look, or by the next fetch.
      if (!made) BUS_LOG.error("{}", made.error().message);
    }
    const std::chrono::steady_clock::duration until_due = found.next_due - std::chrono::steady_clock::now();
    const std::chrono::steady_clock::duration wait = std::max(until_due, WATCH_LEAST_WAIT);
    st.reset();
    co_await runtime::sleep_for(wait);
  }
}

// Starts the reader's watch over its consumer (see watch_consumer) unless
// it runs already. Only for a reader whose owner can make the consumer
// again: for any other, the next fetch reports what a look would find.
void watch_while_held(const std::shared_ptr<detail::PullState>& st, const asio::any_io_executor& ex) {
  if (!st->set_up || st->watching.exchange(true)) return;
  std::weak_ptr<detail::PullState> reader = st;
  runtime::spawn_task(ex, "consumer watch", watch_consumer(std::move(reader)));
}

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
    const ConsumerInfo have = to_consumer_info(ci);
    jsConsumerInfo_Destroy(ci);
    if (have.pushes) return Error("consumer " + durable + " delivers by push, not on pull requests");
    auto pull = std::make_shared<detail::PullState>();
    pull->js = st;
    pull->options = options;
    s = natsStatistics_Create(&pull->stats);
    if (s != NATS_OK) return nats_error(s);
    pull->stream = stream;
    pull->durable = durable;
    pull->set_up = std::move(set_up);
    pull->max_deliver = have.max_deliver;
    pull->record = st->conn->reader_record(stream, durable);
    {
      std::lock_guard lk(pull->record->mutex);
      // The first reader of the consumer on this connection answers for a
      // server lost from now on; a later one also for a loss its forerunner
      // had not yet answered for (it ended on the loss, say).
      if (!pull->record->opened) pull->record->reconnects_seen = reconnect_count(*pull);
      pull->record->opened = true;
      // The look at set-up: a consumer not its program's is made again
      // before the first pull.
      const std::optional<ConsumerConfig> wanted = pull->record->wanted();
      if (wanted && unlike_wanted(have, *wanted)) pull->record->look_owed = true;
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

void PullConsumer::set_fetch_hold_for_test(std::function<void(const std::function<int()>& waiting)> hold) {
  std::lock_guard lk(fetch_hold_mutex);
  fetch_hold = std::move(hold);
}

std::int64_t PullConsumer::delivery_limit() const {
  const std::optional<ConsumerConfig> wanted = state_->record->wanted();
  if (wanted && wanted->max_deliver != 0) return wanted->max_deliver;
  return state_->max_deliver;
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
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  for (;;) {
    co_await yield_then_check_cancelled();
    {
      std::lock_guard lk(st->reader_mutex);
      if (!st->buffer.empty()) {
        Message handed = hand_out(st);
        watch_while_held(st, ex);
        co_return Result<Message>(std::move(handed));
      }
    }
    auto work = [st] {
      std::lock_guard lk(st->reader_mutex);
      return fetch_batch(*st);
    };
    auto outcome = co_await run_blocking(std::move(work));
    const bool missing = !outcome && outcome.error().code == CONSUMER_MISSING;
    const bool replaced = !outcome && outcome.error().code == CONSUMER_REPLACED;
    if ((missing || replaced) && st->set_up) {
      const Status made = co_await make_again(*st, missing);
      if (!made) co_return Result<Message>(made.error());
      continue;
    }
    if (!outcome) co_return Result<Message>(outcome.error());
    if (*outcome == FetchOutcome::Ended) co_return std::nullopt;
  }
}

}  // namespace fenlatch_core::bus
