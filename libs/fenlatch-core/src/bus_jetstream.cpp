#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bus_internal.hpp"
#include "fenlatch_core/runtime.hpp"

// JetStream: publishing, and the management of streams, their messages and
// consumers.

namespace fenlatch_core::bus {

using namespace detail;
using runtime::run_blocking;

namespace {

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

}  // namespace

namespace detail {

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

}  // namespace detail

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

}  // namespace

namespace detail {

ConsumerInfo to_consumer_info(const jsConsumerInfo* ci) {
  ConsumerInfo info;
  if (ci->Stream != nullptr) info.stream = ci->Stream;
  if (ci->Name != nullptr) info.name = ci->Name;
  info.created = ci->Created;
  if (ci->Config != nullptr) {
    info.settings_known = true;
    info.pushes = ci->Config->DeliverSubject != nullptr && *ci->Config->DeliverSubject != '\0';
    info.max_deliver = ci->Config->MaxDeliver;
    info.ack_wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::nanoseconds(ci->Config->AckWait));
    if (ci->Config->FilterSubject != nullptr) info.filter_subject = ci->Config->FilterSubject;
    info.explicit_ack = ci->Config->AckPolicy == js_AckExplicit;
    info.delivers_from_first = ci->Config->DeliverPolicy == js_DeliverAll;
    if (ci->Config->DeliverPolicy == js_DeliverByStartSequence) info.start_sequence = ci->Config->OptStartSeq;
  }
  info.pending = ci->NumPending;
  info.ack_pending = ci->NumAckPending;
  info.ack_floor_stream = ci->AckFloor.Stream;
  info.delivered_stream = ci->Delivered.Stream;
  info.num_waiting = ci->NumWaiting;
  return info;
}

Result<ConsumerInfo> add_consumer(jsCtx* js, const std::string& stream, jsConsumerConfig& cc) {
  jsConsumerInfo* ci = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = api_AddConsumer(&ci, js, stream.c_str(), &cc, nullptr, &jerr);
  if (s != NATS_OK) return nats_error(s, jerr);
  ConsumerInfo info = to_consumer_info(ci);
  jsConsumerInfo_Destroy(ci);
  return info;
}

Result<ConsumerInfo> remake_consumer(jsCtx* js, const std::string& stream, const std::string& durable,
                                     std::uint64_t start_sequence, bool after_floor) {
  jsConsumerInfo* old = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = api_GetConsumerInfo(&old, js, stream.c_str(), durable.c_str(), nullptr, &jerr);
  if (s != NATS_OK) return nats_error(s, jerr);
  std::unique_ptr<jsConsumerInfo, decltype(&jsConsumerInfo_Destroy)> keep(old, &jsConsumerInfo_Destroy);
  if (old->Config == nullptr) return Error("consumer " + durable + " came without its settings");
  if (after_floor) start_sequence = old->AckFloor.Stream + 1;
  jsConsumerConfig cc = *old->Config;
  if (start_sequence != 0) {
    cc.DeliverPolicy = js_DeliverByStartSequence;
    cc.OptStartSeq = start_sequence;
    cc.OptStartTime = 0;
  }
  jerr = static_cast<jsErrCode>(0);
  s = api_DeleteConsumer(js, stream.c_str(), durable.c_str(), nullptr, &jerr);
  if (s != NATS_OK) return nats_error(s, jerr);
  return add_consumer(js, stream, cc);
}

}  // namespace detail

std::optional<std::string> unlike_wanted(const ConsumerInfo& have, const ConsumerConfig& wanted) {
  if (!have.settings_known) return std::string("it came without its settings");
  if (have.pushes) return std::string("it delivers by push");
  if (!have.explicit_ack) return std::string("it takes no acknowledgement of each message");
  if (have.filter_subject != wanted.filter_subject) {
    return "it delivers " +
           (have.filter_subject.empty() ? std::string("every subject") : "only " + have.filter_subject) +
           " instead of " + (wanted.filter_subject.empty() ? std::string("every subject") : wanted.filter_subject);
  }
  return std::nullopt;
}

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
    // What the readers of the consumer on this connection hold it to.
    st->conn->reader_record(stream, config.durable)->want(config);
    jsConsumerInfo* ci = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = api_GetConsumerInfo(&ci, st->js, stream.c_str(), config.durable.c_str(), nullptr, &jerr);
    if (s == NATS_OK) {
      ConsumerInfo have = to_consumer_info(ci);
      jsConsumerInfo_Destroy(ci);
      const std::optional<std::string> other = unlike_wanted(have, config);
      if (!other) return have;
      // Someone else's consumer under the program's name (made anew with
      // another filter, say): read through, it would hand out what the
      // program must not see and keep back what it must. Made again as if
      // it were missing.
      BUS_LOG.warn("Consumer {} on stream {} is not the one its program sets up ({}); making it again with the "
                   "program's settings.",
                   config.durable, stream, *other);
      jerr = static_cast<jsErrCode>(0);
      s = api_DeleteConsumer(st->js, stream.c_str(), config.durable.c_str(), nullptr, &jerr);
      if (s != NATS_OK && !(s == NATS_NOT_FOUND || jerr == JSConsumerNotFoundErr)) return nats_error(s, jerr);
      s = NATS_NOT_FOUND;
    }
    if (s == NATS_NOT_FOUND || jerr == JSConsumerNotFoundErr) {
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
    return nats_error(s, jerr);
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

void JetStream::set_api_call_hook_for_test(std::function<ApiCallFate(std::string_view call)> hook) {
  std::lock_guard lk(api_hook_mutex);
  api_hook_set.store(static_cast<bool>(hook), std::memory_order_release);
  api_hook = std::move(hook);
}

}  // namespace fenlatch_core::bus
