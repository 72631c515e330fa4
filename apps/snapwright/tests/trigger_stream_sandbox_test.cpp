// Backups started from outside the worker: triggers and remote commands on
// the bus's durable stream (a real nats-server with JetStream; what the
// worker acknowledges is watched on the server's acknowledgement subjects)
// and the cloud's command queue (the cloud test server). The cases that are
// about the start itself hand the started job to a recorder that holds the
// slot as long as the test wants; the last case runs the real program with
// the installed restic into a local vault.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "fenlatch_core/active_job_slot.hpp"
#include "fenlatch_core/crypto.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_core/handled_commands.hpp"
#include "fenlatch_core/subjects.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_core/task.hpp"
#include "fenlatch_test/database_refusal.hpp"
#include "fenlatch_test/async.hpp"
#include "fenlatch_test/bus_peer.hpp"
#include "fenlatch_test/consumer_churn.hpp"
#include "fenlatch_test/bus_recorder.hpp"
#include "fenlatch_test/cloud_server.hpp"
#include "fenlatch_test/consumer_made_anew.hpp"
#include "fenlatch_test/credentials.hpp"
#include "fenlatch_test/local_config.hpp"
#include "fenlatch_test/log_capture.hpp"
#include "fenlatch_test/nats_server.hpp"
#include "fenlatch_test/program_run.hpp"
#include "fenlatch_test/restic_repo.hpp"
#include "fenlatch_test/s3_server.hpp"
#include "fenlatch_test/sandbox_hosts.hpp"
#include "fenlatch_test/support.hpp"
#include "restic_parser/progress_event.hpp"
#include "remote_runner.hpp"
#include "trigger_consumer.hpp"
#include "trigger_payloads.hpp"
#include "worker_program.hpp"

namespace bus = fenlatch_core::bus;
namespace db = fenlatch_core::db;
namespace fs = std::filesystem;
namespace jobs = fenlatch_core::jobs;
using namespace std::chrono_literals;
using json = nlohmann::json;
using snapwright::control::BackupTriggerCommand;

namespace {

constexpr const char* ACK_SUBJECTS = "$JS.ACK.BACKUP_SERVICE_STREAM.backup-service-consumer.>";
constexpr const char* ACK = "+ACK";
constexpr const char* BUSY_NAK = R"(-NAK {"delay":10000000000})";
constexpr const char* TERM = "+TERM";
// Marks a delivery as still being worked on; it settles nothing.
constexpr const char* IN_PROGRESS = "+WPI";

// One acknowledgement the worker sent: the text, which delivery of which
// stream message it settles, and when it came.
struct Settled {
  std::string data;
  std::uint64_t delivery = 0;
  std::uint64_t sequence = 0;
  std::chrono::steady_clock::time_point at;
};

// "$JS.ACK.<stream>.<consumer>.<delivery>.<stream seq>.<consumer seq>.<ts>.<pending>"
Settled settled_from(const fenlatch_test::RecordedMessage& m) {
  std::vector<std::string> tokens;
  std::size_t start = 0;
  for (;;) {
    const auto dot = m.subject.find('.', start);
    tokens.push_back(m.subject.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  Settled s;
  s.data = m.data;
  s.at = m.at;
  if (tokens.size() >= 7) {
    s.delivery = std::stoull(tokens[4]);
    s.sequence = std::stoull(tokens[5]);
  }
  return s;
}

struct RecordedJob {
  std::string job_id;
  std::vector<std::string> paths;
  std::string vault_path;
  std::string vault_password;
  std::optional<std::string> run_id;
  bool is_manual = false;
};

// Stands in for the backup job: records what it was started with, holds
// the slot until cancelled when told to, then gives the slot back.
struct JobRecorder {
  std::mutex mu;
  std::vector<RecordedJob> started;
  std::size_t released = 0;
  std::atomic<bool> hold{false};

  std::vector<RecordedJob> jobs() {
    std::lock_guard lock(mu);
    return started;
  }
  std::size_t released_count() {
    std::lock_guard lock(mu);
    return released;
  }
};

asio::awaitable<void> recorded_job(snapwright::StartedJob job, std::shared_ptr<JobRecorder> recorder,
                                   jobs::ActiveJobSlotHandle slot) {
  {
    std::lock_guard lock(recorder->mu);
    recorder->started.push_back({job.job_id, job.paths, job.vault_path, job.vault_password, job.run_id, job.is_manual});
  }
  if (recorder->hold) {
    auto outcome = co_await job.cancel.wait();
    (void)outcome;
  }
  co_await jobs::release_backup_lock(job.claim, slot);
  std::lock_guard lock(recorder->mu);
  ++recorder->released;
}

std::vector<std::pair<std::string, std::string>> outbox() {
  std::vector<std::pair<std::string, std::string>> rows;
  auto conn = db::get_db_connection_for(db::DbKind::Backup);
  EXPECT_TRUE(conn.ok());
  if (!conn) return rows;
  auto st = conn->prepare("SELECT method || ' ' || table_name || '?' || COALESCE(filter_query, ''), payload "
                          "FROM offline_mutation_queue ORDER BY id");
  while (st && st->step().value_or(false)) rows.emplace_back(st->column_bytes(0), st->column_bytes(1));
  return rows;
}

// The worker's side in this process: the trigger consumer (or any other
// piece) running on a runtime of its own, the start recorder and a source
// folder with the backup settings naming a vault.
struct RemoteStarts : ::testing::Test {
  fenlatch_test::NatsServer nats{fenlatch_test::NatsServer::Options{.monitoring = true}};
  fenlatch_test::CloudServer cloud;
  fenlatch_test::TempDir work;
  fs::path source;
  std::string vault;
  std::shared_ptr<JobRecorder> recorder = std::make_shared<JobRecorder>();
  std::shared_ptr<snapwright::RemoteContext> ctx = std::make_shared<snapwright::RemoteContext>();
  std::unique_ptr<fenlatch_core::runtime::Runtime> rt;
  std::thread rt_thread;
  bus::Client consumer_client;

  void SetUp() override {
    FENLATCH_REQUIRE_SANDBOX();
    ASSERT_TRUE(nats.start().ok()) << nats.log();
    source = work / "source";
    fs::create_directories(source);
    fenlatch_test::write_file(source / "a.txt", "alpha\n");
    vault = (work / "vault").string();
    fenlatch_test::set_backup_config(
        "ui_settings", json{{"vaultPath", vault}, {"vaultPassword", "vault pw"}, {"schedule", "manual"}}.dump());
    fenlatch_test::set_backup_config("node_id", "node-a");
    fenlatch_test::set_backup_config("supabase_url", cloud.base_url());
    fenlatch_test::set_backup_config("supabase_anon_key", "anon");
    fenlatch_test::set_backup_config("session_token", "session-tok");
    cloud.set_table("backup_job_runs", json::array());
    ctx->slot = jobs::make_active_job_slot();
    auto recorder_handle = recorder;
    auto slot = ctx->slot;
    ctx->run_job = [recorder_handle, slot](snapwright::StartedJob job) {
      return recorded_job(std::move(job), recorder_handle, slot);
    };
    rt = std::make_unique<fenlatch_core::runtime::Runtime>(2);
    rt_thread = std::thread([this] { rt->run(); });
  }

  void TearDown() override {
    // A pull waiting at the server holds a blocking thread until the
    // connection goes.
    if (consumer_client.valid()) consumer_client.close();
    if (rt) rt->stop();
    if (rt_thread.joinable()) rt_thread.join();
    rt.reset();
  }

  // Runs `work` on the worker's runtime and waits (bounded) for its end.
  template <class T>
  std::optional<T> run_here(asio::awaitable<T> work, std::chrono::milliseconds limit = 60s) {
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    asio::co_spawn(
        asio::make_strand(rt->executor()),
        [w = std::move(work), done]() mutable -> asio::awaitable<void> { done->set_value(co_await std::move(w)); },
        asio::detached);
    if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return result.get();
  }

  void start_consumer() {
    auto connect = [this]() -> asio::awaitable<bool> {
      bus::Client client = co_await nats.connect();
      consumer_client = client;
      fenlatch_core::runtime::spawn_task(co_await asio::this_coro::executor, "trigger consumer",
                                         snapwright::run_trigger_consumer(client, ctx));
      co_return true;
    };
    ASSERT_TRUE(run_here(connect()).value_or(false));
  }

  // One look at the command queue, on the worker's runtime.
  bool poll_once(fenlatch_core::http::SharedHttpClient client, std::chrono::milliseconds limit = 60s) {
    auto poll = [](fenlatch_core::http::SharedHttpClient c,
                   std::shared_ptr<const snapwright::RemoteContext> x) -> asio::awaitable<bool> {
      co_await snapwright::poll_node_explorer_queries_once(c, x);
      co_return true;
    };
    return run_here(poll(std::move(client), ctx), limit).value_or(false);
  }

  // Claims the slot the way another job would; the claim frees it again.
  jobs::JobClaim hold_slot(const std::string& job_id) {
    auto claim = [slot = ctx->slot, job_id]() -> asio::awaitable<jobs::JobClaim> {
      auto locked = co_await slot->lock();
      auto c = locked.claim(job_id);
      co_return c.value_or(jobs::JobClaim{});
    };
    auto c = run_here(claim());
    EXPECT_TRUE(c && c->generation != 0);
    return c.value_or(jobs::JobClaim{});
  }
  void free_slot(jobs::JobClaim claim) {
    auto release = [slot = ctx->slot, claim]() -> asio::awaitable<bool> {
      co_await jobs::release_backup_lock(claim, slot);
      co_return true;
    };
    EXPECT_TRUE(run_here(release()).value_or(false));
  }
  bool slot_busy() {
    auto busy = [slot = ctx->slot]() -> asio::awaitable<bool> {
      auto locked = co_await slot->lock();
      co_return locked.busy();
    };
    return run_here(busy()).value_or(true);
  }
  // Stops the job that holds the slot (as the stop command does).
  void cancel_running_job() {
    auto cancel = [slot = ctx->slot]() -> asio::awaitable<bool> { co_return co_await jobs::fire_active_job_cancel(*slot); };
    EXPECT_TRUE(run_here(cancel()).value_or(false));
  }
};

// Publishes into the stream (which the consumer has made) and yields the
// stream sequence of the message.
std::uint64_t publish_to_stream(fenlatch_test::BusPeer& peer, const std::string& subject, const std::string& data) {
  auto acked = peer.publish_to_stream(subject, data);
  return acked ? acked->sequence : 0;
}

// True once the worker's stream has its bound and its consumer stands.
bool stream_bounded(fenlatch_test::BusPeer& peer, std::chrono::milliseconds limit = 60s) {
  return fenlatch_test::wait_until(
      [&] {
        auto stream = peer.stream_info(snapwright::TRIGGER_STREAM);
        auto info = peer.consumer_info(snapwright::TRIGGER_STREAM, snapwright::TRIGGER_CONSUMER);
        return stream.ok() && stream->limits == snapwright::COMMAND_STREAM_LIMITS && info.ok();
      },
      limit, 50ms);
}

bool stream_ready(fenlatch_test::BusPeer& peer) {
  return fenlatch_test::wait_until(
      [&] {
        auto info = peer.consumer_info(snapwright::TRIGGER_STREAM, snapwright::TRIGGER_CONSUMER);
        return info.ok() && info->max_deliver == snapwright::TRIGGER_MAX_DELIVERIES;
      },
      20s, 50ms);
}

// The acknowledgements of one stream message so far.
std::vector<Settled> settled_of(fenlatch_test::BusRecorder& acks, std::uint64_t sequence) {
  std::vector<Settled> out;
  for (const auto& m : acks.messages()) {
    Settled s = settled_from(m);
    if (s.sequence == sequence && s.data != IN_PROGRESS) out.push_back(s);
  }
  return out;
}

// How often the worker has marked a stream message as still in progress.
std::size_t in_progress_marks(fenlatch_test::BusRecorder& acks, std::uint64_t sequence) {
  std::size_t n = 0;
  for (const auto& m : acks.messages()) {
    const Settled s = settled_from(m);
    if (s.sequence == sequence && s.data == IN_PROGRESS) ++n;
  }
  return n;
}

std::optional<Settled> wait_settled(fenlatch_test::BusRecorder& acks, std::uint64_t sequence,
                                    std::chrono::milliseconds limit = 20s) {
  auto m = acks.wait_for(
      [sequence](const fenlatch_test::RecordedMessage& r) {
        const Settled s = settled_from(r);
        return s.sequence == sequence && s.data != IN_PROGRESS;
      },
      limit);
  if (!m) return std::nullopt;
  return settled_from(*m);
}

}  // namespace

// A trigger that finds the slot busy comes back ten seconds later, five
// deliveries in all; on the last one it is let go for good (the work queue
// would otherwise hold it, and its place, for ever), and the worker says so.
TEST_F(RemoteStarts, ABusyTriggerComesBackEveryTenSecondsForFiveDeliveriesAndNeverRuns) {
  fenlatch_test::BusRecorder acks(nats.url(), nats.token(), ACK_SUBJECTS);
  ASSERT_TRUE(acks.wait_connected());
  fenlatch_test::BusPeer peer(nats);
  fenlatch_test::LogCapture logs;
  const jobs::JobClaim other = hold_slot("scheduled-job");
  start_consumer();
  ASSERT_TRUE(stream_ready(peer));

  BackupTriggerCommand trigger;
  trigger.job_id = "t-busy";
  trigger.source_directories = {source.string()};
  const std::uint64_t seq = publish_to_stream(peer, "trigger.backup", snapwright_test::trigger_bytes(trigger));
  ASSERT_NE(seq, 0u);

  ASSERT_TRUE(fenlatch_test::wait_until([&] { return settled_of(acks, seq).size() == 5; }, 150s, 200ms))
      << settled_of(acks, seq).size();
  const std::vector<Settled> answers = settled_of(acks, seq);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].data, i + 1 < answers.size() ? BUSY_NAK : "+TERM") << "delivery " << i + 1;
    EXPECT_EQ(answers[i].delivery, i + 1);
    if (i > 0) {
      EXPECT_GE(answers[i].at - answers[i - 1].at, 9500ms) << "delivery " << i + 1 << " came early";
    }
  }
  // Let go, it holds no place in the stream any more.
  ASSERT_TRUE(fenlatch_test::wait_until(
      [&] {
        auto stream = peer.stream_info(snapwright::TRIGGER_STREAM);
        return stream.ok() && stream->messages == 0;
      },
      20s, 50ms));
  EXPECT_TRUE(logs.has(spdlog::level::warn,
                       "Trigger for job t-busy dropped: another job held the slot through all 5 of its deliveries."))
      << logs.text();

  // Once the slot is free a later trigger runs: the consumer carried on, and
  // the given-up trigger never started a job.
  free_slot(other);
  trigger.job_id = "t-after";
  const std::uint64_t after = publish_to_stream(peer, "trigger.backup", snapwright_test::trigger_bytes(trigger));
  auto settled = wait_settled(acks, after);
  ASSERT_TRUE(settled.has_value());
  EXPECT_EQ(settled->data, ACK);
  const auto started = recorder->jobs();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].job_id, "t-after");
  EXPECT_EQ(settled_of(acks, seq).size(), 5u);
}

TEST_F(RemoteStarts, ATriggerIsAcknowledgedWhenItsJobEndsAndTriggersForOtherNodesAreIgnored) {
  fenlatch_test::BusRecorder acks(nats.url(), nats.token(), ACK_SUBJECTS);
  ASSERT_TRUE(acks.wait_connected());
  fenlatch_test::BusPeer peer(nats);
  recorder->hold = true;
  fenlatch_test::LogCapture logs;
  start_consumer();
  ASSERT_TRUE(stream_ready(peer));

  // No job id and no folders: a "cloud-" id and the active backup folders.
  {
    auto conn = db::get_db_connection_for(db::DbKind::Backup);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->exec("INSERT INTO backup_locations (path, created_at, status) VALUES ('" + source.string() +
                           "', 1, 'active')")
                    .ok());
  }
  const std::uint64_t bare = publish_to_stream(peer, "trigger.backup", "");
  ASSERT_TRUE(fenlatch_test::wait_until([&] { return recorder->jobs().size() == 1; }, 20s));
  const RecordedJob defaults = recorder->jobs()[0];
  EXPECT_EQ(defaults.job_id.rfind("cloud-", 0), 0u) << defaults.job_id;
  EXPECT_GT(std::stoull(defaults.job_id.substr(6)), 1700000000u);
  EXPECT_EQ(defaults.paths, std::vector<std::string>{source.string()});
  cancel_running_job();
  auto bare_settled = wait_settled(acks, bare);
  ASSERT_TRUE(bare_settled.has_value());
  EXPECT_EQ(bare_settled->data, ACK);

  BackupTriggerCommand first;
  first.job_id = "t-1";
  first.source_directories = {source.string()};
  const std::uint64_t running = publish_to_stream(peer, "trigger.backup", snapwright_test::trigger_bytes(first));
  ASSERT_TRUE(fenlatch_test::wait_until([&] { return recorder->jobs().size() == 2; }, 20s));
  const RecordedJob job = recorder->jobs()[1];
  EXPECT_EQ(job.job_id, "t-1");
  EXPECT_EQ(job.paths, std::vector<std::string>{source.string()});
  EXPECT_EQ(job.vault_path, vault);
  EXPECT_EQ(job.vault_password, "vault pw");
  EXPECT_EQ(job.run_id, std::nullopt);
  EXPECT_FALSE(job.is_manual);

  // Each of these is settled while t-1 still runs, in the order sent.
  BackupTriggerCommand elsewhere = first;
  elsewhere.job_id = "t-2";
  elsewhere.node_id = "node-b";
  BackupTriggerCommand here = first;
  here.job_id = "t-3";
  here.node_id = "node-a";
  struct Case {
    std::string name;
    std::string payload;
    std::string expected;
  } cases[] = {
      {"another node's trigger", snapwright_test::trigger_bytes(elsewhere), ACK},
      {"undecodable payload", std::string("\x0a\x05" "ab", 4), ACK},
      {"this node's trigger while busy", snapwright_test::trigger_bytes(here), BUSY_NAK},
  };
  for (const auto& c : cases) {
    const std::uint64_t seq = publish_to_stream(peer, "trigger.backup", c.payload);
    auto settled = wait_settled(acks, seq);
    ASSERT_TRUE(settled.has_value()) << c.name;
    EXPECT_EQ(settled->data, c.expected) << c.name;
  }
  EXPECT_TRUE(settled_of(acks, running).empty()) << "acknowledged before its job ended";
  EXPECT_TRUE(logs.has(spdlog::level::info, "Ignoring backup command meant for node node-b (this node is node-a)"));
  EXPECT_EQ(recorder->jobs().size(), 2u);

  cancel_running_job();
  auto settled = wait_settled(acks, running);
  ASSERT_TRUE(settled.has_value());
  EXPECT_EQ(settled->data, ACK);
  EXPECT_EQ(recorder->released_count(), 2u);

}

// A backup runs far longer than the server's acknowledgement wait (30 s):
// its trigger is marked in progress until the job ends, so the server never
// hands it out again while it runs.
TEST_F(RemoteStarts, ATriggerWhoseJobOutlastsTheAcknowledgementWaitIsHandedOutOnce) {
  fenlatch_test::BusRecorder acks(nats.url(), nats.token(), ACK_SUBJECTS);
  ASSERT_TRUE(acks.wait_connected());
  fenlatch_test::BusPeer peer(nats);
  recorder->hold = true;
  start_consumer();
  ASSERT_TRUE(stream_ready(peer));

  BackupTriggerCommand trigger;
  trigger.job_id = "t-long";
  trigger.source_directories = {source.string()};
  const std::uint64_t seq = publish_to_stream(peer, "trigger.backup", snapwright_test::trigger_bytes(trigger));
  ASSERT_TRUE(fenlatch_test::wait_until([&] { return recorder->jobs().size() == 1; }, 20s));
  // Four marks, one every 10 s: the job has run past the 30 s wait.
  ASSERT_TRUE(fenlatch_test::wait_until([&] { return in_progress_marks(acks, seq) >= 4; }, 90s, 200ms))
      << "marks: " << in_progress_marks(acks, seq);
  auto info = peer.consumer_info(snapwright::TRIGGER_STREAM, snapwright::TRIGGER_CONSUMER);
  ASSERT_TRUE(info.ok());
  EXPECT_LT(info->ack_wait, 40s) << "the job has to outlast the wait";
  EXPECT_TRUE(settled_of(acks, seq).empty()) << "settled while its job ran";
  // Every mark is of the first delivery: there was no other.
  for (const auto& m : acks.messages()) EXPECT_EQ(settled_from(m).delivery, 1u) << m.subject;

  cancel_running_job();
  auto settled = wait_settled(acks, seq);
  ASSERT_TRUE(settled.has_value());
  EXPECT_EQ(settled->data, ACK);
  EXPECT_EQ(recorder->jobs().size(), 1u);
}

// The worker's stream and consumer as its start makes them, made here so
// that a case can store messages before the worker reads any.
void make_command_stream(fenlatch_test::BusPeer& peer) {
  bus::StreamConfig config(snapwright::TRIGGER_STREAM, {"trigger.backup", "commands.node.node-a"});
  config.limits = snapwright::COMMAND_STREAM_LIMITS;
  ASSERT_TRUE(peer.ensure_stream(config).ok());
  ASSERT_TRUE(peer.ensure_consumer(
                      snapwright::TRIGGER_STREAM,
                      bus::ConsumerConfig(snapwright::TRIGGER_CONSUMER, snapwright::TRIGGER_MAX_DELIVERIES))
                  .ok());
}

// A trigger whose job ends while the bus server is down, and a server that
// comes back on a store from before it handed the trigger out: the server
// knows nothing of the delivery or of its settle and hands the trigger out
// again, but the job does not run a second time.
TEST_F(RemoteStarts, ATriggerHandledWhileTheServerWasAwayRunsOnceOnAServerThatForgotTheDelivery) {
  std::optional<fenlatch_test::BusPeer> peer(std::in_place, nats);
  recorder->hold = true;
  fenlatch_test::LogCapture logs;
  ASSERT_NO_FATAL_FAILURE(make_command_stream(*peer));
  BackupTriggerCommand trigger;
  trigger.job_id = "t-forgotten";
  trigger.source_directories = {source.string()};
  const std::uint64_t seq =
      publish_to_stream(*peer, "trigger.backup", snapwright_test::trigger_bytes(trigger));
  ASSERT_NE(seq, 0u);
  // The store as it is before the trigger is handed out.
  peer.reset();
  nats.stop();
  const fs::path before = work / "store-before-delivery";
  fs::copy(nats.store_dir(), before, fs::copy_options::recursive);
  ASSERT_TRUE(nats.start().ok()) << nats.log();

  start_consumer();
  ASSERT_TRUE(fenlatch_test::wait_until([&] { return recorder->jobs().size() == 1; }, 60s)) << logs.text();
  // The job ends while the server is away: its settle cannot reach it.
  nats.stop();
  cancel_running_job();
  ASSERT_TRUE(fenlatch_test::wait_until([&] { return recorder->released_count() == 1; }, 20s));
  ASSERT_TRUE(logs.wait_for(spdlog::level::warn, "Could not remove message " + std::to_string(seq), 30s))
      << logs.text();
  fs::remove_all(nats.store_dir());
  fs::copy(before, nats.store_dir(), fs::copy_options::recursive);
  ASSERT_TRUE(nats.start().ok()) << nats.log();
  peer.emplace(nats);

  // Settled for good: nothing stored, nothing delivered and unsettled.
  ASSERT_TRUE(fenlatch_test::wait_until(
      [&] {
        auto stream = peer->stream_info(snapwright::TRIGGER_STREAM);
        auto info = peer->consumer_info(snapwright::TRIGGER_STREAM, snapwright::TRIGGER_CONSUMER);
        return stream.ok() && stream->messages == 0 && info.ok() && info->ack_pending == 0 &&
               info->pending == 0;
      },
      120s, 100ms))
      << logs.text();
  EXPECT_EQ(recorder->jobs().size(), 1u) << logs.text();
}

// The server killed while a triggered job runs comes back without its store
// and gives the next trigger the sequence the running one had. When the old
// job ends, the newer trigger at that sequence is neither removed nor
// acknowledged in its place: it runs.
TEST_F(RemoteStarts, ANewerMessageAtTheSequenceOfAHandledOneIsLeftAndRuns) {
  std::optional<fenlatch_test::BusPeer> peer(std::in_place, nats);
  recorder->hold = true;
  fenlatch_test::LogCapture logs;
  start_consumer();
  ASSERT_TRUE(stream_ready(*peer));
  BackupTriggerCommand old_trigger;
  old_trigger.job_id = "t-old";
  old_trigger.source_directories = {source.string()};
  const std::uint64_t old_seq =
      publish_to_stream(*peer, "trigger.backup", snapwright_test::trigger_bytes(old_trigger));
  ASSERT_NE(old_seq, 0u);
  ASSERT_TRUE(fenlatch_test::wait_until([&] { return recorder->jobs().size() == 1; }, 20s));

  peer.reset();
  nats.stop();
  fs::remove_all(nats.store_dir());
  ASSERT_TRUE(nats.start().ok()) << nats.log();
  // The stream and consumer as the worker's start makes them, so that the
  // next trigger is stored at once.
  peer.emplace(nats);
  ASSERT_NO_FATAL_FAILURE(make_command_stream(*peer));
  BackupTriggerCommand new_trigger = old_trigger;
  new_trigger.job_id = "t-new";
  const std::uint64_t new_seq =
      publish_to_stream(*peer, "trigger.backup", snapwright_test::trigger_bytes(new_trigger));
  ASSERT_EQ(new_seq, old_seq) << "the server gave the sequence out anew";

  cancel_running_job();
  ASSERT_TRUE(logs.wait_for(spdlog::level::warn,
                            "Left message " + std::to_string(old_seq) + " in the command stream", 30s))
      << logs.text() << nats.log();
  ASSERT_TRUE(fenlatch_test::wait_until([&] { return recorder->jobs().size() == 2; }, 120s, 100ms))
      << logs.text();
  EXPECT_EQ(recorder->jobs()[1].job_id, "t-new");
}

// A stream and consumer someone else made are kept as they are (their
// retention, their delivery limit), but for the stream's bound and this
// node's command subject. A message on a subject the worker does not handle
// would hold its place for good: it is removed, and the worker says so.
TEST_F(RemoteStarts, AStreamAndConsumerAlreadyThereAreKeptAndTheStreamGainsThisNodesCommands) {
  fenlatch_test::BusRecorder acks(nats.url(), nats.token(), ACK_SUBJECTS);
  ASSERT_TRUE(acks.wait_connected());
  fenlatch_test::BusPeer peer(nats);
  fenlatch_test::LogCapture logs;
  // Made by someone else, with another subject and another delivery limit.
  ASSERT_TRUE(peer.ensure_stream(bus::StreamConfig(snapwright::TRIGGER_STREAM, {"trigger.backup", "audit.backup"})).ok());
  ASSERT_TRUE(peer.ensure_consumer(snapwright::TRIGGER_STREAM, bus::ConsumerConfig(snapwright::TRIGGER_CONSUMER, 3)).ok());
  start_consumer();
  ASSERT_TRUE(stream_bounded(peer));

  const std::uint64_t audit = publish_to_stream(peer, "audit.backup", "{}");
  BackupTriggerCommand trigger;
  trigger.job_id = "t-shared";
  trigger.source_directories = {source.string()};
  const std::uint64_t seq = publish_to_stream(peer, "trigger.backup", snapwright_test::trigger_bytes(trigger));
  ASSERT_NE(audit, 0u);
  auto settled = wait_settled(acks, seq);
  ASSERT_TRUE(settled.has_value());
  EXPECT_EQ(settled->data, ACK);
  ASSERT_EQ(recorder->jobs().size(), 1u);
  EXPECT_EQ(recorder->jobs()[0].job_id, "t-shared");
  auto audit_settled = wait_settled(acks, audit);
  ASSERT_TRUE(audit_settled.has_value());
  EXPECT_EQ(audit_settled->data, ACK);
  EXPECT_TRUE(logs.has(spdlog::level::warn, "Removed message " + std::to_string(audit) +
                                                " on subject audit.backup from the command stream: this worker "
                                                "does not handle that subject (1 such messages removed)."))
      << logs.text();

  auto info = peer.consumer_info(snapwright::TRIGGER_STREAM, snapwright::TRIGGER_CONSUMER);
  auto stream = peer.stream_info(snapwright::TRIGGER_STREAM);
  ASSERT_TRUE(info.ok() && stream.ok());
  EXPECT_EQ(info->max_deliver, 3);
  EXPECT_EQ(stream->retention, bus::Retention::Limits);
  EXPECT_EQ(stream->subjects, (std::vector<std::string>{"trigger.backup", "audit.backup", "commands.node.node-a"}));
  // Both were removed when they were settled: the stream holds nothing.
  EXPECT_EQ(stream->messages, 0u);
}

// A stream an earlier version made for every node's commands is narrowed to
// this node's; while the node has no id it keeps none, and a command it
// already kept is refused (logged once, however many there are); once the
// node has an id the stream takes its commands.
TEST_F(RemoteStarts, TheStreamKeepsOnlyThisNodesCommandsAndFollowsItsId) {
  fenlatch_test::BusRecorder acks(nats.url(), nats.token(), ACK_SUBJECTS);
  ASSERT_TRUE(acks.wait_connected());
  fenlatch_test::BusPeer peer(nats);
  fenlatch_test::LogCapture logs;
  fenlatch_test::set_backup_config("node_id", "");
  ASSERT_TRUE(peer.ensure_stream(bus::StreamConfig(snapwright::TRIGGER_STREAM, {"trigger.backup", "commands.node.>"})).ok());
  const std::string start = json{{"StartBackup", {{"jobId", "kept-before"}, {"paths", {source.string()}}}}}.dump();
  ASSERT_NE(publish_to_stream(peer, "commands.node.node-a", start), 0u);
  ASSERT_NE(publish_to_stream(peer, "commands.node.node-b", start), 0u);
  start_consumer();
  // The earlier stream is kept, with the two commands it holds, its first
  // two messages.
  const std::uint64_t first = 1;
  const std::uint64_t second = 2;

  const auto subjects_become = [&](const std::vector<std::string>& wanted, std::chrono::milliseconds limit) {
    return fenlatch_test::wait_until(
        [&] {
          auto stream = peer.stream_info(snapwright::TRIGGER_STREAM);
          return stream.ok() && stream->subjects == wanted;
        },
        limit, 100ms);
  };
  ASSERT_TRUE(subjects_become({"trigger.backup"}, 20s));
  for (const std::uint64_t seq : {first, second}) {
    auto settled = wait_settled(acks, seq);
    ASSERT_TRUE(settled.has_value()) << seq;
    EXPECT_EQ(settled->data, ACK);
  }
  EXPECT_TRUE(recorder->jobs().empty());
  const std::string text = logs.text();
  EXPECT_EQ(fenlatch_test::occurrences(text, ": this node has no node id."), 1u) << text;
  EXPECT_EQ(fenlatch_test::occurrences(text, "Remote commands are ignored until this node has a node id"), 1u) << text;
  // Nothing of the fleet is kept meanwhile.
  EXPECT_FALSE(peer.publish_to_stream("commands.node.node-a", start).ok());

  // Registered: the node's own commands are kept and run, another's not.
  fenlatch_test::set_backup_config("node_id", "node-c");
  ASSERT_TRUE(subjects_become({"trigger.backup", "commands.node.node-c"}, 20s));
  EXPECT_FALSE(peer.publish_to_stream("commands.node.node-a", start).ok());
  const std::string own = json{{"StartBackup", {{"jobId", "own"}, {"paths", {source.string()}}}}}.dump();
  const std::uint64_t seq = publish_to_stream(peer, "commands.node.node-c", own);
  ASSERT_NE(seq, 0u);
  auto settled = wait_settled(acks, seq);
  ASSERT_TRUE(settled.has_value());
  ASSERT_EQ(recorder->jobs().size(), 1u);
  EXPECT_EQ(recorder->jobs()[0].job_id, "own");
}

// Every resume of the consumer (here after its durable consumer was taken
// away under its pull) replaces its pull subscription at the server rather
// than adding one.
TEST_F(RemoteStarts, AResumedConsumerLeavesNoSubscriptionBehind) {
  fenlatch_test::BusPeer peer(nats);
  fenlatch_test::LogCapture logs;
  start_consumer();
  ASSERT_TRUE(stream_ready(peer));
  const auto resumed = [&] {
    return fenlatch_test::occurrences(logs.text(), "Trigger and remote-command consumer resumed.");
  };
  std::vector<std::uint64_t> counts;
  for (std::size_t round = 0; round < 4; ++round) {
    if (round > 0) {
      auto deleted = peer.call([](bus::Client& client) -> asio::awaitable<fenlatch_core::Status> {
        auto js = client.jetstream();
        if (!js) co_return js.error();
        co_return co_await js->delete_consumer(snapwright::TRIGGER_STREAM, snapwright::TRIGGER_CONSUMER);
      });
      ASSERT_TRUE(deleted.ok()) << deleted.error().message;
      ASSERT_TRUE(fenlatch_test::wait_until([&] { return resumed() == round; }, 60s)) << logs.text();
    }
    // A pull of the current subscription waits at the server: its
    // subscription, and the end of the one before (sent ahead of it on the
    // same connection), have reached the server.
    ASSERT_TRUE(fenlatch_test::wait_until(
        [&] {
          auto info = peer.consumer_info(snapwright::TRIGGER_STREAM, snapwright::TRIGGER_CONSUMER);
          return info.ok() && info->num_waiting >= 1;
        },
        30s, 50ms));
    const auto count = nats.subscription_count();
    ASSERT_TRUE(count.has_value());
    counts.push_back(*count);
  }
  for (std::size_t i = 1; i < counts.size(); ++i) EXPECT_EQ(counts[i], counts[0]) << "after resume " << i;
}

TEST_F(RemoteStarts, RemoteCommandsOnTheBusStartRemoteRunsOnce) {
  fenlatch_test::BusRecorder acks(nats.url(), nats.token(), ACK_SUBJECTS);
  ASSERT_TRUE(acks.wait_connected());
  fenlatch_test::BusPeer peer(nats);
  fenlatch_test::LogCapture logs;
  start_consumer();
  ASSERT_TRUE(stream_ready(peer));

  BackupTriggerCommand nightly;
  nightly.job_id = "nightly";
  nightly.source_directories = {source.string()};
  BackupTriggerCommand elsewhere = nightly;
  elsewhere.node_id = "node-b";
  fenlatch_core::proto::Writer maintenance;
  maintenance.string(1, "vault-1");
  maintenance.string(2, "prune");
  const std::string start_j1 =
      json{{"StartBackup", {{"jobId", "j1"}, {"runId", "r-1"}, {"tenantId", "t-9"}, {"paths", {source.string()}}}}}
          .dump();
  struct Case {
    std::string name;
    std::string payload;
    std::optional<std::string> job;  // the job it starts, if any
  } cases[] = {
      {"envelope with a trigger", snapwright_test::envelope({{4, snapwright_test::trigger_bytes(nightly)}}), "nightly"},
      {"envelope for another node", snapwright_test::envelope({{4, snapwright_test::trigger_bytes(elsewhere)}}), {}},
      {"envelope with maintenance", snapwright_test::envelope({{7, std::move(maintenance).take()}}), {}},
      {"JSON StartBackup", start_j1, "j1"},
      {"the same run again", start_j1, {}},
      {"JSON BrowsePath", R"({"BrowsePath":{"path":"/"}})", {}},
      {"plain text", "start a backup please", {}},
  };
  std::size_t expected_jobs = 0;
  for (const auto& c : cases) {
    const std::uint64_t seq = publish_to_stream(peer, "commands.node.node-a", c.payload);
    auto settled = wait_settled(acks, seq);
    ASSERT_TRUE(settled.has_value()) << c.name;
    EXPECT_EQ(settled->data, ACK) << c.name;
    if (c.job) ++expected_jobs;
    // The slot is free again before the next command.
    ASSERT_TRUE(fenlatch_test::wait_until([&] { return recorder->released_count() == expected_jobs; }, 20s)) << c.name;
    const auto started = recorder->jobs();
    ASSERT_EQ(started.size(), expected_jobs) << c.name;
    if (c.job) {
      EXPECT_EQ(started.back().job_id, *c.job) << c.name;
    }
  }

  const auto started = recorder->jobs();
  ASSERT_EQ(started.size(), 2u);
  const std::string nightly_run = started[0].run_id.value_or("");
  EXPECT_EQ(nightly_run.rfind("remote-nightly-", 0), 0u) << nightly_run;
  EXPECT_GT(std::stoull(nightly_run.substr(15)), 1700000000000u);
  EXPECT_TRUE(started[0].is_manual);
  EXPECT_EQ(started[1].run_id, std::optional<std::string>("r-1"));
  EXPECT_EQ(started[1].paths, std::vector<std::string>{source.string()});
  EXPECT_EQ(started[1].vault_path, vault);

  const json runs = cloud.table("backup_job_runs");
  ASSERT_EQ(runs.size(), 2u) << runs.dump();
  EXPECT_EQ(runs[0]["id"], nightly_run);
  EXPECT_EQ(runs[0]["tenant_id"], "");
  const json& r1 = runs[1];
  EXPECT_EQ(r1["id"], "r-1");
  EXPECT_EQ(r1["job_id"], "j1");
  EXPECT_EQ(r1["tenant_id"], "t-9");
  EXPECT_EQ(r1["node_id"], "node-a");
  EXPECT_EQ(r1["status"], "running");
  EXPECT_EQ(r1["engine"], "restic");
  EXPECT_EQ(r1["started_at"].get<std::string>().size(), 20u);
  EXPECT_TRUE(logs.has(spdlog::level::warn, "StartBackup bypassed: run_id r-1 already active/executed."));
  EXPECT_TRUE(logs.has(spdlog::level::info, "Ignoring backup command meant for node node-b"));
}

TEST_F(RemoteStarts, QueueRowsAreActedOnOnceAndMarkedComplete) {
  auto row = [](json id, const std::string& path) {
    return json{{"id", std::move(id)}, {"node_id", "node-a"}, {"status", "pending"}, {"path", path}};
  };
  auto start = [&](const std::string& job, const std::string& run) {
    return json{{"StartBackup", {{"job_id", job}, {"run_id", run}, {"paths", {source.string()}}}}}.dump();
  };
  json rows = json::array({row("q1", "  " + start("j-a", "run-a") + "\n"), row("q2", start("j-b", "run-b")),
                           row("q3", "   "), row("q4", "ls /tmp"), row("q5", R"({"StartBackup": )"),
                           row(7, start("j-c", "run-c"))});
  json other_node = row("q-other", start("j-d", "run-d"));
  other_node["node_id"] = "node-b";
  rows.push_back(other_node);
  cloud.set_table("node_explorer_queries", rows);
  recorder->hold = true;
  fenlatch_test::LogCapture logs;

  auto client = fenlatch_core::http::HttpClient::create();
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(poll_once(*client));

  const auto started = recorder->jobs();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].job_id, "j-a");
  EXPECT_EQ(started[0].run_id, std::optional<std::string>("run-a"));
  EXPECT_TRUE(logs.has(spdlog::level::warn, "StartBackup bypassed: backup is already running."));
  EXPECT_TRUE(logs.has(spdlog::level::err, "Failed to parse JSON command from node_explorer_queries (id=q5)"));

  std::map<std::string, std::string> status;
  for (const auto& r : cloud.table("node_explorer_queries")) status[r["id"].dump()] = r["status"];
  const std::map<std::string, std::string> expected = {
      {R"("q1")", "complete"}, {R"("q2")", "complete"}, {R"("q3")", "complete"}, {R"("q4")", "complete"},
      {R"("q5")", "complete"}, {"7", "pending"},        {R"("q-other")", "pending"}};
  EXPECT_EQ(status, expected);
  const json runs = cloud.table("backup_job_runs");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["id"], "run-a");

  const auto gets = cloud.requests_to("/rest/v1/node_explorer_queries");
  ASSERT_FALSE(gets.empty());
  EXPECT_EQ(gets[0].method, "GET");
  EXPECT_EQ(gets[0].param("node_id"), std::optional<std::string>("eq.node-a"));
  EXPECT_EQ(gets[0].param("status"), std::optional<std::string>("eq.pending"));
  EXPECT_EQ(gets[0].header("Authorization"), std::optional<std::string>("Bearer session-tok"));
  cancel_running_job();
}

TEST_F(RemoteStarts, ARunIdIsRefusedUntilAHundredOtherRunsHavePushedItOut) {
  fenlatch_test::LogCapture logs;
  std::size_t accepted = 0;
  auto start = [&](const std::string& run_id) {
    snapwright::RemoteStart request;
    request.job_id = "job-" + run_id;
    request.source_paths = {source.string()};
    request.run_id = run_id;
    EXPECT_TRUE(run_here(
        [](snapwright::RemoteStart r, std::shared_ptr<const snapwright::RemoteContext> x) -> asio::awaitable<bool> {
          co_await snapwright::start_remote_backup(std::move(r), x);
          co_return true;
        }(std::move(request), ctx)));
    const bool started = recorder->jobs().size() > accepted;
    if (started) {
      ++accepted;
      EXPECT_TRUE(fenlatch_test::wait_until([&] { return recorder->released_count() == accepted; }, 20s));
    }
    return started;
  };
  EXPECT_TRUE(start("r-first"));
  for (int i = 0; i < 99; ++i) ASSERT_TRUE(start("r-" + std::to_string(i)));
  EXPECT_FALSE(start("r-first")) << "still among the last hundred";
  EXPECT_TRUE(logs.has(spdlog::level::warn, "run_id r-first already active/executed."));
  EXPECT_FALSE(start("r-5"));
  EXPECT_TRUE(start("r-99"));
  EXPECT_TRUE(start("r-first")) << "pushed out by a hundred later runs";
  EXPECT_FALSE(slot_busy());
}

TEST_F(RemoteStarts, NoFoldersMeansNoRun) {
  cloud.set_table("node_explorer_queries",
                  json::array({{{"id", "q1"}, {"node_id", "node-a"}, {"status", "pending"},
                                {"path", R"({"StartBackup":{"jobId":"j-empty"}})"}}}));
  fenlatch_test::LogCapture logs;
  auto client = fenlatch_core::http::HttpClient::create();
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(poll_once(*client));
  EXPECT_TRUE(recorder->jobs().empty());
  EXPECT_TRUE(logs.has(spdlog::level::warn,
                       "Aborting backup execution: no active backup locations configured for job j-empty."));
  EXPECT_TRUE(cloud.requests_to("/rest/v1/backup_job_runs").empty());
  EXPECT_EQ(cloud.table("node_explorer_queries")[0]["status"], "complete");
}

TEST_F(RemoteStarts, AStalledOrFailingCloudLeavesItsWritesInTheOutboxAndIdsStayInsideTheirFilter) {
  // Ids with the filter language's own characters in them.
  fenlatch_test::set_backup_config("node_id", "node-a&status=eq.complete");
  cloud.set_table("node_explorer_queries",
                  json::array({{{"id", "q&1"}, {"node_id", "node-a&status=eq.complete"}, {"status", "pending"},
                                {"path", json{{"StartBackup", {{"jobId", "j-x"}, {"runId", "run-x"},
                                                               {"paths", {source.string()}}}}}
                                             .dump()}}}));
  cloud.add_fault({"POST", "/rest/v1/backup_job_runs", 0, "", 30s});
  cloud.add_fault({"PATCH", "/rest/v1/node_explorer_queries", 503, "{}"});
  ctx->http_time_limit = 1s;
  auto client = fenlatch_core::http::HttpClient::create(fenlatch_core::http::ClientOptions{1s});
  ASSERT_TRUE(client.ok());
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(poll_once(*client, 25s))
      << "a stalled cloud held the poller";
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);

  // The run went ahead without its record.
  ASSERT_EQ(recorder->jobs().size(), 1u);
  EXPECT_EQ(recorder->jobs()[0].run_id, std::optional<std::string>("run-x"));
  const auto gets = cloud.requests_to("/rest/v1/node_explorer_queries");
  ASSERT_FALSE(gets.empty());
  EXPECT_EQ(gets[0].params.size(), 2u) << gets[0].raw_query;
  EXPECT_EQ(gets[0].param("node_id"), std::optional<std::string>("eq.node-a&status=eq.complete"));

  const auto queued = outbox();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0].first, "POST backup_job_runs?");
  EXPECT_EQ(json::parse(queued[0].second)["id"], "run-x");
  EXPECT_EQ(queued[1].first, "PATCH node_explorer_queries?id=eq.q%261");
  EXPECT_EQ(json::parse(queued[1].second), json::parse(R"({"status":"complete"})"));
  EXPECT_EQ(cloud.table("node_explorer_queries")[0]["status"], "pending");
}

TEST_F(RemoteStarts, AStalledCloudDoesNotHoldTheStream) {
  fenlatch_test::BusRecorder acks(nats.url(), nats.token(), ACK_SUBJECTS);
  ASSERT_TRUE(acks.wait_connected());
  fenlatch_test::BusPeer peer(nats);
  // The run record's insert hangs far longer than the consumer may wait.
  cloud.add_fault({"POST", "/rest/v1/backup_job_runs", 0, "", 60s});
  ctx->http_time_limit = 1s;
  start_consumer();
  ASSERT_TRUE(stream_ready(peer));

  const std::string start =
      json{{"StartBackup", {{"jobId", "j-stall"}, {"runId", "run-stall"}, {"paths", {source.string()}}}}}.dump();
  const std::uint64_t remote = publish_to_stream(peer, "commands.node.node-a", start);
  auto remote_settled = wait_settled(acks, remote, 20s);
  ASSERT_TRUE(remote_settled.has_value()) << "a hanging cloud held the stream";
  EXPECT_EQ(remote_settled->data, ACK);
  ASSERT_TRUE(fenlatch_test::wait_until([&] { return recorder->released_count() == 1; }, 20s));

  // The stream goes on with the next message.
  BackupTriggerCommand trigger;
  trigger.job_id = "t-next";
  trigger.source_directories = {source.string()};
  const std::uint64_t next = publish_to_stream(peer, "trigger.backup", snapwright_test::trigger_bytes(trigger));
  auto next_settled = wait_settled(acks, next, 20s);
  ASSERT_TRUE(next_settled.has_value());
  EXPECT_EQ(next_settled->data, ACK);

  const auto started = recorder->jobs();
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0].run_id, std::optional<std::string>("run-stall"));
  EXPECT_EQ(started[1].job_id, "t-next");
  // The record the cloud never took waits in the outbox.
  const auto queued = outbox();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].first, "POST backup_job_runs?");
  EXPECT_EQ(json::parse(queued[0].second)["id"], "run-stall");
}

// The real worker program on a bus of its own: node "node-a", pointed at the
// cloud test server, with a local vault in its settings.
class TriggerStreamProgram : public ::testing::Test {
 protected:
  static constexpr const char* NODE = "node-a";

  void SetUp() override {
    FENLATCH_REQUIRE_SANDBOX();
    ASSERT_FALSE(fenlatch_test::installed_restic().empty()) << "restic is part of the test machine";
    ASSERT_TRUE(nats.start().ok()) << nats.log();
    fs::create_directories(source);
    fenlatch_test::set_backup_config(
        "ui_settings", json{{"vaultPath", vault}, {"vaultPassword", "vault pw"}, {"schedule", "manual"}}.dump());
    fenlatch_test::set_backup_config("node_id", NODE);
    fenlatch_test::set_backup_config("supabase_url", cloud.base_url());
    fenlatch_test::set_backup_config("supabase_anon_key", "anon");
    fenlatch_test::set_backup_config("session_token", "session-tok");
    cloud.set_table("backup_job_runs", json::array());
  }

  // Starts the worker from a copy of the program, with `env` added to its
  // environment, and waits until its command stream stands (seen through
  // the peer a case made before, if any).
  void start_worker(const std::map<std::string, std::string>& env = {}) {
    ASSERT_NO_FATAL_FAILURE(launch_worker(env));
    if (!peer) peer.emplace(nats);
    ASSERT_TRUE(stream_ready(*peer)) << worker->output();
  }
  // Starts the worker without waiting for anything.
  void launch_worker(const std::map<std::string, std::string>& env = {}) {
    // A new file each start: the copy the worker ran before may still be
    // held a moment after its exit.
    fenlatch_test::install_program(fenlatch_test::program_path("snapwright"), app / "snapwright");
    auto spawn = snapwright_test::worker_spawn_options(app / "snapwright", nats.token());
    for (const auto& [name, value] : env) spawn.env_overrides[name] = value;
    worker.emplace(spawn);
    ASSERT_TRUE(worker->ok()) << worker->error();
  }
  // Kills the worker where it stands, as a crash or a power cut would.
  void kill_worker() {
    worker->kill();
    worker.reset();
  }
  std::string worker_log() { return fenlatch_test::read_file(app / "fenlatch_backup_service.log"); }
  // True once the worker's log holds `text` (bounded wait).
  // Starts the worker, which makes the stream and consumer, and stops it.
  // Returns once the server holds no pull request of that run: one it still
  // held (it learns of a closed connection a moment later, on a busy
  // machine) would take what is stored next for the run that ended, and
  // that would come back only when its acknowledgement wait ran out.
  void run_worker_once() {
    ASSERT_NO_FATAL_FAILURE(start_worker());
    worker->signal(SIGTERM);
    ASSERT_TRUE(worker->wait_exit().has_value());
    worker.reset();
    ASSERT_TRUE(fenlatch_test::wait_until(
        [&] {
          auto info = peer->consumer_info(snapwright::TRIGGER_STREAM, snapwright::TRIGGER_CONSUMER);
          return info.ok() && info->num_waiting == 0;
        },
        60s, 20ms));
  }

  bool worker_logged(const std::string& text, std::chrono::milliseconds limit = 30s) {
    return fenlatch_test::wait_until([&] { return worker_log().find(text) != std::string::npos; }, limit, 20ms);
  }

  fenlatch_test::NatsServer nats;
  fenlatch_test::CloudServer cloud;
  fenlatch_test::TempDir app;
  fenlatch_test::TempDir work;
  const fs::path source = work / "source";
  const std::string vault = (work / "vault").string();
  std::optional<fenlatch_test::ProgramRun> worker;
  std::optional<fenlatch_test::BusPeer> peer;
};

// Messages fetched behind one whose handling is held up (a remote start
// whose run record waits on a slow cloud) are kept in progress with it: they
// were delivered with it and their acknowledgement wait runs as well, so
// unmarked they would be handed out again once it ran out.
TEST_F(TriggerStreamProgram, MessagesFetchedBehindAHeldUpCommandAreKeptInProgressWithIt) {
  // The first run makes the stream and consumer; what comes while the
  // worker is down is fetched in one go at its next start.
  ASSERT_NO_FATAL_FAILURE(run_worker_once());

  // Longer than the worker's period of marks (10 s).
  cloud.add_fault({"POST", "/rest/v1/backup_job_runs", 0, "", 15s});
  const std::string start =
      json{{"StartBackup", {{"jobId", "j-held"}, {"runId", "run-held"}, {"paths", {source.string()}}}}}.dump();
  const std::uint64_t held = publish_to_stream(*peer, std::string("commands.node.") + NODE, start);
  ASSERT_NE(held, 0u);
  BackupTriggerCommand elsewhere;
  elsewhere.job_id = "t-elsewhere";
  elsewhere.node_id = "node-b";
  std::vector<std::uint64_t> behind;
  for (int i = 0; i < 2; ++i) {
    behind.push_back(publish_to_stream(*peer, "trigger.backup", snapwright_test::trigger_bytes(elsewhere)));
    ASSERT_NE(behind.back(), 0u);
  }
  fenlatch_test::BusRecorder acks(nats.url(), nats.token(), ACK_SUBJECTS);
  ASSERT_TRUE(acks.wait_connected());
  ASSERT_NO_FATAL_FAILURE(start_worker());

  for (const std::uint64_t seq : behind) {
    const auto marked = acks.wait_for(
        [seq](const fenlatch_test::RecordedMessage& m) {
          const Settled s = settled_from(m);
          return s.sequence == seq && s.data == IN_PROGRESS;
        },
        40s);
    EXPECT_TRUE(marked.has_value()) << "message " << seq << " was not kept in progress\n" << worker->output();
  }
  // Once the held start is through, each is handled once, on its first
  // delivery.
  for (const std::uint64_t seq : behind) {
    auto settled = wait_settled(acks, seq, 60s);
    ASSERT_TRUE(settled.has_value()) << seq << "\n" << worker->output();
    EXPECT_EQ(settled->data, ACK);
    EXPECT_EQ(settled_of(acks, seq).size(), 1u);
  }
  for (const auto& m : acks.messages()) EXPECT_EQ(settled_from(m).delivery, 1u) << m.subject;
  auto settled = wait_settled(acks, held, 60s);
  ASSERT_TRUE(settled.has_value());
  EXPECT_EQ(settled->data, ACK);
}

// The real program: a trigger on the bus and a row in the cloud's queue each
// end as a snapshot of the source in the local vault.
TEST_F(TriggerStreamProgram, ATriggerAndAQueuedCommandEachLandAsARestorableSnapshot) {
  fs::create_directories(source / "sub");
  fenlatch_test::write_file(source / "a.txt", "alpha\n");
  fenlatch_test::write_file(source / "sub" / "b.bin", std::string(200000, 'b'));

  fenlatch_test::BusRecorder acks(nats.url(), nats.token(), ACK_SUBJECTS);
  ASSERT_TRUE(acks.wait_connected());
  ASSERT_NO_FATAL_FAILURE(start_worker());

  BackupTriggerCommand trigger;
  trigger.job_id = "trig-e2e";
  trigger.node_id = "node-a";
  trigger.source_directories = {source.string()};
  const std::uint64_t seq = publish_to_stream(*peer, "trigger.backup", snapwright_test::trigger_bytes(trigger));
  auto settled = wait_settled(acks, seq, 120s);
  ASSERT_TRUE(settled.has_value()) << worker->output();
  EXPECT_EQ(settled->data, ACK);
  // Acknowledged only once the job had given the slot back.
  const std::string logged = fenlatch_test::read_file(app / "fenlatch_backup_service.log");
  EXPECT_NE(logged.find("Received trigger.backup request."), std::string::npos) << logged;
  EXPECT_NE(logged.find("Backup lock released for job: trig-e2e"), std::string::npos) << logged;
  fenlatch_test::ResticRepo repo(vault, "vault pw", work / "cache");
  auto ids = repo.snapshot_ids();
  ASSERT_EQ(ids.size(), 1u);
  repo.restore(ids.front(), work / "restored");
  EXPECT_EQ(fenlatch_test::compare_trees(source, work / "restored" / source.relative_path()), "");

  cloud.set_table("node_explorer_queries",
                  json::array({{{"id", "q-e2e"}, {"node_id", "node-a"}, {"status", "pending"},
                                {"path", json{{"StartBackup", {{"jobId", "queued-e2e"}, {"runId", "run-e2e"},
                                                               {"paths", {source.string()}}}}}
                                             .dump()}}}));
  ASSERT_TRUE(fenlatch_test::wait_until([&] { return repo.snapshot_ids().size() == 2; }, 120s, 500ms))
      << worker->output();
  EXPECT_EQ(cloud.table("node_explorer_queries")[0]["status"], "complete");
  ASSERT_TRUE(fenlatch_test::wait_until(
      [&] {
        const json runs = cloud.table("backup_job_runs");
        return runs.size() == 1 && runs[0]["id"] == "run-e2e" && runs[0]["status"] == "completed";
      },
      60s, 200ms))
      << cloud.table("backup_job_runs").dump() << worker->output();
}

// Triggers fetched together with a remote start that a slow cloud holds up,
// and handled only after the bus server came back without its store: the
// new server has given their sequences to newer triggers, which the
// handling of the old ones neither removes nor acknowledges: they run.
TEST_F(TriggerStreamProgram, TriggersFetchedBeforeAStoreLossLeaveTheNewerOnesAtTheirSequences) {
  // The first run makes the stream and consumer; what comes while the
  // worker is down is fetched in one go at its next start.
  ASSERT_NO_FATAL_FAILURE(run_worker_once());

  cloud.add_fault({"POST", "/rest/v1/backup_job_runs", 0, "", 30s, 1});
  const std::string start =
      json{{"StartBackup", {{"jobId", "j-held"}, {"runId", "run-held"}, {"paths", {source.string()}}}}}.dump();
  const std::uint64_t held = publish_to_stream(*peer, std::string("commands.node.") + NODE, start);
  ASSERT_NE(held, 0u);
  std::vector<std::uint64_t> old_sequences;
  for (const char* node : {"node-gone-1", "node-gone-2"}) {
    BackupTriggerCommand old_trigger;
    old_trigger.job_id = std::string("t-") + node;
    old_trigger.node_id = node;
    old_sequences.push_back(publish_to_stream(*peer, "trigger.backup", snapwright_test::trigger_bytes(old_trigger)));
    ASSERT_NE(old_sequences.back(), 0u);
  }
  ASSERT_NO_FATAL_FAILURE(start_worker());
  // The remote start waits on the cloud's answer to its run record, the two
  // triggers fetched behind it.
  ASSERT_TRUE(worker_logged("Received remote command on subject: " + std::string("commands.node.") + NODE, 60s))
      << worker->output();
  ASSERT_TRUE(fenlatch_test::wait_until(
      [&] {
        for (const auto& r : cloud.requests_to("/rest/v1/backup_job_runs")) {
          if (r.method == "POST") return true;
        }
        return false;
      },
      60s, 20ms))
      << worker->output();
  EXPECT_EQ(worker_log().find("meant for node node-gone-"), std::string::npos)
      << "the old triggers were handled before the loss";

  peer.reset();
  ASSERT_TRUE(nats.replace(fenlatch_test::ServerLoss::StoreLost).ok()) << nats.log();
  peer.emplace(nats);
  ASSERT_NO_FATAL_FAILURE(make_command_stream(*peer));
  std::vector<std::string> new_nodes;
  for (int i = 1; i <= 3; ++i) {
    BackupTriggerCommand new_trigger;
    new_nodes.push_back("node-new-" + std::to_string(i));
    new_trigger.job_id = "t-" + new_nodes.back();
    new_trigger.node_id = new_nodes.back();
    const std::uint64_t seq =
        publish_to_stream(*peer, "trigger.backup", snapwright_test::trigger_bytes(new_trigger));
    ASSERT_EQ(seq, static_cast<std::uint64_t>(i)) << "the server gave the sequences out anew";
  }
  ASSERT_EQ(held, 1u);
  ASSERT_EQ(old_sequences, (std::vector<std::uint64_t>{2, 3}));

  for (const std::string& node : new_nodes) {
    EXPECT_TRUE(worker_logged("Ignoring backup command meant for node " + node, 120s))
        << node << " never ran\n" << worker->output();
  }
  // Each old message handled after the return was left where the new
  // server keeps another one.
  for (const std::uint64_t seq : old_sequences) {
    const std::string left = "Left message " + std::to_string(seq) + " in the command stream";
    const std::string log = worker_log();
    if (log.find("meant for node node-gone-") != std::string::npos) {
      EXPECT_NE(log.find(left), std::string::npos) << log;
    }
  }
}

// The worker killed after restic saved its job's snapshot, while the job
// still runs (restic here holds its output open after its summary, as a
// slow end of the run or the steps after it would), and started again: the
// trigger, never acknowledged, comes back and is settled without a second
// backup. The repository holds one snapshot of the job.
TEST_F(TriggerStreamProgram, AWorkerKilledAfterItsJobsSnapshotMakesNoSecondOne) {
  fenlatch_test::write_file(source / "a.txt", "alpha\n");
  const fs::path bin = work / "bin";
  fs::create_directories(bin);
  fenlatch_test::write_file(bin / "restic", "#!/bin/sh\necho \"$*\" >> '" + (bin / "calls").string() +
                                                "'\ncase \" $* \" in\n"
                                                "  *\" backup \"*) '" + fenlatch_test::installed_restic() +
                                                "' \"$@\"; exec sleep 300 ;;\n"
                                                "esac\nexec '" + fenlatch_test::installed_restic() + "' \"$@\"\n");
  fs::permissions(bin / "restic", fs::perms::owner_all);
  const std::map<std::string, std::string> env{{"RESTIC_BIN", (bin / "restic").string()}};
  ASSERT_NO_FATAL_FAILURE(start_worker(env));

  BackupTriggerCommand trigger;
  trigger.job_id = "trig-once";
  trigger.node_id = NODE;
  trigger.source_directories = {source.string()};
  const std::uint64_t seq = publish_to_stream(*peer, "trigger.backup", snapwright_test::trigger_bytes(trigger));
  ASSERT_NE(seq, 0u);
  const auto position = peer->call([seq](bus::Client& c) -> asio::awaitable<std::optional<bus::StreamPosition>> {
    auto js = c.jetstream();
    if (!js) co_return std::nullopt;
    std::string stream(snapwright::TRIGGER_STREAM);
    auto m = co_await js->stored_message(std::move(stream), seq);
    if (!m || !*m) co_return std::nullopt;
    co_return bus::StreamPosition{seq, (*m)->stored_at_ns};
  });
  ASSERT_TRUE(position.has_value());
  // Once the worker has read restic's summary, the trigger is recorded as
  // done; the job itself has not ended (restic's output is still open).
  const bus::HandledCommands record{std::string(snapwright::TRIGGER_STREAM)};
  ASSERT_TRUE(fenlatch_test::wait_until(
      [&] { return fenlatch_test::run_async(record.contains(*position)).value_or(false); }, 120s, 100ms))
      << worker->output();
  fenlatch_test::ResticRepo repo(vault, "vault pw", work / "cache");
  ASSERT_EQ(repo.snapshot_ids().size(), 1u);
  EXPECT_EQ(worker_log().find("Backup lock released for job: trig-once"), std::string::npos);
  kill_worker();

  ASSERT_NO_FATAL_FAILURE(start_worker(env));
  ASSERT_TRUE(worker_logged("Message " + std::to_string(seq) + " of stream " +
                                std::string(snapwright::TRIGGER_STREAM) + " was handled already",
                            120s))
      << worker->output();
  ASSERT_TRUE(fenlatch_test::wait_until(
      [&] {
        auto stream = peer->stream_info(snapwright::TRIGGER_STREAM);
        auto info = peer->consumer_info(snapwright::TRIGGER_STREAM, snapwright::TRIGGER_CONSUMER);
        return stream.ok() && stream->messages == 0 && info.ok() && info->ack_pending == 0;
      },
      60s, 100ms))
      << worker->output();
  EXPECT_EQ(repo.snapshot_ids().size(), 1u);
  // restic was asked for one backup in all.
  std::size_t backups = 0;
  std::istringstream calls(fenlatch_test::read_file(bin / "calls"));
  for (std::string line; std::getline(calls, line);) {
    if ((" " + line + " ").find(" backup ") != std::string::npos) ++backups;
  }
  EXPECT_EQ(backups, 1u) << fenlatch_test::read_file(bin / "calls");
}

// The two ways a backup reaches the worker over the command stream.
enum class BusStart { Trigger, RemoteStartBackup };
const char* bus_start_name(BusStart kind) { return kind == BusStart::Trigger ? "Trigger" : "RemoteStartBackup"; }
void PrintTo(BusStart kind, std::ostream* os) { *os << bus_start_name(kind); }

// The Backup database refuses writes (the desktop app holding its write
// lock or an exclusive transaction, the file read-only, the disk full) from
// before a trigger or a remote StartBackup comes until past the bus server's
// acknowledgement wait: the worker says so, and the command waits unrun and
// unsettled while its record cannot be taken. Once the database takes
// writes again it runs once (one snapshot); a consumer made anew then, which
// hands out everything the stream keeps, runs nothing again. The stream here
// (made beforehand, as its owner may) refuses removals, so that it keeps the
// handled command, as a server that forgot the removal would, and only the
// record stands between the command and a second run. A file made read-only
// while the worker runs does not refuse all its writes: it keeps the
// database open (its watch of this node's id), and SQLite may hand a new
// connection a descriptor opened before, through which writes still land.
// So the file is read-only from the worker's start here; the worker runs
// without taking any record meanwhile, and takes them once it is writable.
class TriggerStreamUnderARefusingDatabase
    : public TriggerStreamProgram,
      public ::testing::WithParamInterface<std::tuple<BusStart, fenlatch_test::DatabaseRefusal>> {};

TEST_P(TriggerStreamUnderARefusingDatabase, ABackupCommandRunsOnceAfterTheDatabaseTakesWritesAndNeverAgain) {
  const auto [kind, refusal] = GetParam();
  fenlatch_test::write_file(source / "a.txt", "alpha\n");
  peer.emplace(nats);
  const json keeping{{"name", snapwright::TRIGGER_STREAM},
                     {"subjects", {snapwright::TRIGGER_SUBJECT, std::string("commands.node.") + NODE}},
                     {"retention", "limits"},
                     {"storage", "file"},
                     {"num_replicas", 1},
                     {"max_msgs", snapwright::COMMAND_STREAM_LIMITS.max_messages},
                     {"max_bytes", snapwright::COMMAND_STREAM_LIMITS.max_bytes},
                     {"discard", "new"},
                     {"deny_delete", true}};
  const auto made = peer->request(std::string("$JS.API.STREAM.CREATE.") + snapwright::TRIGGER_STREAM, keeping.dump());
  ASSERT_TRUE(made.has_value());
  ASSERT_EQ(json::parse(*made).count("error"), 0u) << *made;
  fenlatch_test::RefusedDatabase database(refusal);
  const bool from_the_start = refusal == fenlatch_test::DatabaseRefusal::ReadOnlyFile;
  if (from_the_start) {
    ASSERT_TRUE(database.apply());
  }
  ASSERT_NO_FATAL_FAILURE(start_worker());

  // What one run of the command does first, in the worker's log.
  const std::string run_line = kind == BusStart::Trigger
                                   ? std::string("Received trigger.backup request.")
                                   : std::string("Received remote command on subject: commands.node.") + NODE;
  auto runs = [&] { return fenlatch_test::occurrences(worker_log(), run_line); };
  std::string subject;
  std::string payload;
  if (kind == BusStart::Trigger) {
    BackupTriggerCommand trigger;
    trigger.job_id = "held-job";
    trigger.node_id = NODE;
    trigger.source_directories = {source.string()};
    subject = snapwright::TRIGGER_SUBJECT;
    payload = snapwright_test::trigger_bytes(trigger);
  } else {
    subject = std::string("commands.node.") + NODE;
    payload = json{{"StartBackup", {{"jobId", "held-job"}, {"runId", "run-held"}, {"paths", {source.string()}}}}}
                  .dump();
  }

  if (!from_the_start) {
    ASSERT_TRUE(database.apply());
  }
  const std::uint64_t seq = publish_to_stream(*peer, subject, payload);
  ASSERT_NE(seq, 0u);
  const auto came = std::chrono::steady_clock::now();
  const std::string refused_line =
      "Failed to record message " + std::to_string(seq) + " of stream " + std::string(snapwright::TRIGGER_STREAM);
  ASSERT_TRUE(fenlatch_test::says_refused([&] { return worker_log(); }, refused_line + " as taken: ", refusal, 60s))
      << worker_log();
  EXPECT_TRUE(database.hold_unrun(came, fenlatch_test::REFUSAL_HOLD, [&] { return runs() > 0; }, worker->pid()))
      << worker_log();
  const auto held = peer->consumer_info(snapwright::TRIGGER_STREAM, snapwright::TRIGGER_CONSUMER);
  ASSERT_TRUE(held.ok()) << held.error().message;
  EXPECT_EQ(held->ack_pending, 1) << "the command was settled unrecorded";
  EXPECT_FALSE(worker->wait_exit(0ms).has_value()) << "the worker ended\n" << worker_log();
  database.release();

  ASSERT_TRUE(worker_logged("Backup lock released for job: held-job", 180s)) << worker->output();
  ASSERT_TRUE(peer->wait_consumer_settled(snapwright::TRIGGER_STREAM, snapwright::TRIGGER_CONSUMER, 120s))
      << worker->output();
  ASSERT_TRUE(fenlatch_test::delete_consumer_and_wait_handed_out_again(
      *peer, snapwright::TRIGGER_STREAM, snapwright::TRIGGER_CONSUMER, seq, 180s))
      << worker->output();
  EXPECT_TRUE(worker_logged("Message " + std::to_string(seq) + " of stream " +
                                std::string(snapwright::TRIGGER_STREAM) + " was handled already",
                            10s))
      << worker->output();
  EXPECT_EQ(runs(), 1u) << worker_log();
  EXPECT_EQ(fenlatch_test::occurrences(worker_log(), "Backup lock released for job: held-job"), 1u);
  fenlatch_test::ResticRepo repo(vault, "vault pw", work / "cache");
  EXPECT_EQ(repo.snapshot_ids().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    , TriggerStreamUnderARefusingDatabase,
    ::testing::Combine(::testing::Values(BusStart::Trigger, BusStart::RemoteStartBackup),
                       ::testing::ValuesIn(fenlatch_test::EVERY_DATABASE_REFUSAL)),
    [](const ::testing::TestParamInfo<std::tuple<BusStart, fenlatch_test::DatabaseRefusal>>& info) {
      return std::string(bus_start_name(std::get<0>(info.param))) + fenlatch_test::refusal_name(std::get<1>(info.param));
    });

// A trigger the bus server had handed out when it went away (taken by a
// pull request standing ahead of the worker's own, one that never answers)
// starts within 5 s of the server being back, not at the end of the
// acknowledgement wait (30 s), however the server went: killed, or stopped in
// order (the worker's pull then ends on the server's "Server Shutdown" and it
// opens its consumer again). A server that comes back without its store has
// lost that trigger with everything else; what the worker promises there is
// that its stream and consumer are back within seconds: a trigger stored 5 s
// after the server's return starts within 5 s of being stored.
class TriggerStreamAfterServerLoss : public TriggerStreamProgram,
                                     public ::testing::WithParamInterface<fenlatch_test::ServerLoss> {};

TEST_P(TriggerStreamAfterServerLoss, ATriggerStartsWithinFiveSecondsOfTheServersReturn) {
  const fenlatch_test::ServerLoss loss = GetParam();
  fenlatch_test::write_file(source / "a.txt", "alpha\n");
  peer.emplace(nats);
  bus::StreamConfig config(snapwright::TRIGGER_STREAM, {"trigger.backup", std::string("commands.node.") + NODE});
  config.limits = snapwright::COMMAND_STREAM_LIMITS;
  ASSERT_TRUE(peer->ensure_stream(config).ok());
  ASSERT_TRUE(peer->ensure_consumer(snapwright::TRIGGER_STREAM,
                                    bus::ConsumerConfig(snapwright::TRIGGER_CONSUMER,
                                                        snapwright::TRIGGER_MAX_DELIVERIES))
                  .ok());
  auto waiting = [&](std::int64_t n) {
    auto info = peer->consumer_info(snapwright::TRIGGER_STREAM, snapwright::TRIGGER_CONSUMER);
    return info.ok() && info->num_waiting >= n;
  };
  fenlatch_test::RequestAhead ahead(nats, snapwright::TRIGGER_STREAM, snapwright::TRIGGER_CONSUMER);
  ASSERT_TRUE(fenlatch_test::wait_until([&] { return waiting(1); }, 10s, 10ms));
  ASSERT_NO_FATAL_FAILURE(start_worker());
  // The worker's own request stands behind the first.
  ASSERT_TRUE(fenlatch_test::wait_until([&] { return waiting(2); }, 20s, 10ms)) << worker->output();

  BackupTriggerCommand trigger;
  trigger.job_id = "trig-handed-out";
  trigger.node_id = NODE;
  trigger.source_directories = {source.string()};
  const std::string payload = snapwright_test::trigger_bytes(trigger);
  ASSERT_NE(publish_to_stream(*peer, "trigger.backup", payload), 0u);
  ASSERT_EQ(ahead.taken(), payload) << "the request ahead of the worker's did not take the trigger";
  // Written to the store, as a server killed now has it.
  ASSERT_TRUE(ahead.stored(trigger.job_id));
  EXPECT_EQ(worker_log().find("Received trigger.backup request."), std::string::npos) << "the worker had it too";

  ahead.close();
  peer.reset();
  ASSERT_TRUE(nats.replace(loss).ok()) << nats.log();
  auto restarted = std::chrono::steady_clock::now();
  if (loss == fenlatch_test::ServerLoss::StoreLost) {
    // The stored trigger went with the store. Another one, stored once the
    // worker has had 5 s: the stream must stand by then.
    std::this_thread::sleep_until(restarted + 5s);
    peer.emplace(nats);
    trigger.job_id = "trig-after-loss";
    ASSERT_NE(publish_to_stream(*peer, "trigger.backup", snapwright_test::trigger_bytes(trigger)), 0u)
        << worker_log();
    restarted = std::chrono::steady_clock::now();
  }
  EXPECT_TRUE(worker_logged("Starting backup process for job: " + trigger.job_id, 5s))
      << worker->output() << worker_log();
  RecordProperty("started_after_restart_ms", static_cast<int>(fenlatch_test::ms_since(restarted).count()));
  // And it runs through once.
  EXPECT_TRUE(worker_logged("Backup lock released for job: " + trigger.job_id, 120s)) << worker_log();
  fenlatch_test::ResticRepo repo(vault, "vault pw", work / "cache");
  EXPECT_EQ(repo.snapshot_ids().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(, TriggerStreamAfterServerLoss,
                         ::testing::Values(fenlatch_test::ServerLoss::Killed,
                                           fenlatch_test::ServerLoss::StoppedInOrder,
                                           fenlatch_test::ServerLoss::StoreLost),
                         [](const ::testing::TestParamInfo<fenlatch_test::ServerLoss>& info) {
                           return fenlatch_test::loss_name(info.param);
                         });

// A cloud job started by a remote command runs in the real program against
// TLS object storage; the upload goes through the worker's own tunnel proxy
// held to 1 MiB/s, so the run lasts several seconds whatever the machine.
// Besides its progress events for the desktop app, the worker copies its
// progress for the cloud on "telemetry.backup.<node id>" through its own bus
// connection, at most one copy every 2 s, marked with the cloud run and job.
TEST_F(TriggerStreamProgram, ACloudJobCopiesItsProgressToTheNodesTelemetrySubjectEveryTwoSeconds) {
  constexpr const char* COPY_NODE = NODE;
  constexpr const char* COPY_JOB = "7d3c2b1a-0f4e-4c5d-8b6a-9e8f7a6b5c4d";
  constexpr const char* COPY_RUN = "run-copy";
  constexpr const char* COPY_KEY_TEXT = "copy-key-text";
  ASSERT_TRUE(fenlatch_test::map_host_to_loopback("s3.test.internal").ok());
  auto s3 = fenlatch_test::S3Server::start({.host = "s3.test.internal"});
  ASSERT_TRUE(s3.ok()) << s3.error().message;
  // Random bytes: restic can neither compress nor deduplicate them, so all
  // of it crosses the held-back tunnel.
  std::mt19937_64 bits(42);
  for (const char* name : {"one.bin", "two.bin"}) {
    std::string data(4 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
      const std::uint64_t v = bits();
      std::memcpy(data.data() + i, &v, 8);
    }
    fenlatch_test::write_file(source / name, data);
  }
  cloud.set_table("backup_nodes", json::array({{{"id", COPY_NODE}, {"tenant_id", "t1"}}}));
  cloud.set_table("tenants", json::array({{{"id", "t1"}, {"cryptographic_scope", "tenant"}}}));
  cloud.set_table("fenlatch_users", json::array({{{"id", "u1"}, {"tenant_id", "t1"}, {"created_at", "2024"}}}));
  cloud.set_table("backup_jobs",
                  json::array({{{"id", COPY_JOB}, {"node_id", COPY_NODE}, {"source_paths", {source.string()}}}}));
  cloud.set_table("fenlatch_agent_tunables", json::array({{{"loopback_tunnel_enabled", true},
                                                           {"loopback_tunnel_port", 7999},
                                                           {"loopback_tunnel_bandwidth_limit_kbps", 1024}}}));
  cloud.set_rpc("get_storage_credentials", 200,
                (*s3)->storage_credentials(fenlatch_test::stored_credential("vault-secret", COPY_KEY_TEXT)));

  fenlatch_test::BusRecorder acks(nats.url(), nats.token(), ACK_SUBJECTS);
  fenlatch_test::BusRecorder copies(nats.url(), nats.token(), "telemetry.backup.>");
  fenlatch_test::BusRecorder local(nats.url(), nats.token(), fenlatch_core::subjects::PROGRESS_EVENTS);
  ASSERT_TRUE(acks.wait_connected());
  ASSERT_TRUE(copies.wait_connected());
  ASSERT_TRUE(local.wait_connected());
  ASSERT_NO_FATAL_FAILURE(start_worker({{"SSL_CERT_FILE", (*s3)->cert_path().string()},
                                         {fenlatch_core::crypto::ENV_S3_ENCRYPTION_KEY, COPY_KEY_TEXT}}));

  const std::string start = json{{"StartBackup",
                                   {{"jobId", COPY_JOB},
                                    {"runId", COPY_RUN},
                                    {"tenantId", "t1"},
                                    {"paths", {source.string()}}}}}
                                .dump();
  const std::uint64_t seq = publish_to_stream(*peer, std::string("commands.node.") + COPY_NODE, start);
  ASSERT_NE(seq, 0u);
  ASSERT_TRUE(fenlatch_test::wait_until(
      [&] {
        const json runs = cloud.table("backup_job_runs");
        return runs.size() == 1 && runs[0]["id"] == COPY_RUN && runs[0]["status"] == "completed";
      },
      180s, 200ms))
      << cloud.table("backup_job_runs").dump() << worker->output();

  // The snapshot is in the cloud vault.
  {
    fenlatch_core::process::SpawnOptions cmd;
    cmd.argv = {fenlatch_test::installed_restic(), "-r", "s3:" + (*s3)->endpoint() + "/bkt/t1/restic",
                "snapshots", "--json", "--no-cache"};
    cmd.env_overrides = (*s3)->restic_env();
    cmd.env_overrides["RESTIC_PASSWORD"] = "vault-secret";
    auto listed = fenlatch_core::process::run_capture(cmd, 120s);
    ASSERT_TRUE(listed.ok()) << listed.error().message;
    ASSERT_TRUE(listed->status.success()) << listed->err;
    const json snapshots = json::parse(listed->out);
    ASSERT_EQ(snapshots.size(), 1u) << listed->out;
    EXPECT_EQ(snapshots[0]["paths"], json::array({source.string()}));
  }

  // The job's events reach the bus before the run is reported complete; the
  // last copy may still be on its way.
  const auto seen = copies.messages();
  const auto events = local.messages();
  ASSERT_FALSE(seen.empty()) << "no progress copy reached the bus\n" << worker->output();
  ASSERT_GE(events.size(), 2u);
  EXPECT_GT(events.back().at - events.front().at, 2s) << "the run was too short for the interval to matter";
  EXPECT_LT(seen.size(), events.size()) << "every event was copied";
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].subject, std::string("telemetry.backup.") + COPY_NODE);
    auto copy = restic_parser::decode_progress_event(seen[i].data);
    ASSERT_TRUE(copy.ok()) << copy.error().message;
    EXPECT_EQ(copy->event_kind, restic_parser::EVENT_KIND_ENGINE_REPORT);
    EXPECT_EQ(copy->run_id, COPY_RUN);
    EXPECT_EQ(copy->job_id, COPY_JOB);
    EXPECT_EQ(copy->node_id, COPY_NODE);
  }
  // The worker spaces them at least 2 s apart on its own clock (the exact
  // spacing is checked against a set clock elsewhere). Here only arrival
  // times are seen, and a busy machine may hold any one copy back a moment:
  // the span from the first to the last is measured, with a second of slack
  // for a late first one, rather than each gap.
  if (seen.size() >= 2) {
    const auto span = seen.back().at - seen.front().at;
    const auto least = 2s * static_cast<int>(seen.size() - 1) - 1s;
    EXPECT_GE(span, least) << seen.size() << " copies arrived within "
                           << std::chrono::duration_cast<std::chrono::milliseconds>(span).count() << " ms";
  }
}

namespace {

// The worker's stream as the server describes it now.
fenlatch_core::Result<bus::StreamInfo> command_stream(fenlatch_test::BusPeer& peer) {
  return peer.stream_info(snapwright::TRIGGER_STREAM);
}

// A command the worker acknowledges without any other effect.
std::string harmless_command(std::size_t n) {
  return json{{"Maintenance", {{"action", "noop-" + std::to_string(n)}}}}.dump();
}

// The stream's state in a line, for a failure's message and the figures.
std::string described(const bus::StreamInfo& s) {
  return std::to_string(s.messages) + " messages, " + std::to_string(s.bytes) + " bytes, limits " +
         std::to_string(s.limits.max_messages) + " messages / " + std::to_string(s.limits.max_bytes) +
         " bytes / " + std::to_string(s.limits.max_age.count()) + " s";
}

// Takes the first `count` messages of the worker's durable consumer and
// acknowledges them, as an earlier worker did; the rest stay unhandled.
bool acknowledge_first(fenlatch_test::BusPeer& peer, std::size_t count) {
  const bool taken = peer.call([count](bus::Client& client) -> asio::awaitable<bool> {
    auto js = client.jetstream();
    if (!js) co_return false;
    bus::PullOptions options;
    options.batch = static_cast<int>(count);
    options.expires = 5s;
    options.heartbeat = 0ms;
    auto pull = co_await js->pull_subscribe(snapwright::TRIGGER_STREAM, snapwright::TRIGGER_CONSUMER, options);
    if (!pull) co_return false;
    for (std::size_t i = 0; i < count; ++i) {
      std::optional<fenlatch_core::Result<bus::Message>> next = co_await pull->next();
      if (!next || !next->ok() || !(*next)->ack().ok()) co_return false;
    }
    co_return true;
  });
  return taken && fenlatch_test::wait_until(
                      [&] {
                        auto info = peer.consumer_info(snapwright::TRIGGER_STREAM, snapwright::TRIGGER_CONSUMER);
                        return info.ok() && info->ack_floor_stream == count;
                      },
                      20s, 50ms);
}

// A consumer of the worker's name that someone else made with a subject
// filter moves its acknowledgement floor past the triggers it never
// delivers: the tidy removes none of them, and says why.
TEST(CommandStreamTidy, AConsumerOfTheWorkersNameWithAnotherFilterLeavesEveryTriggerStored) {
  FENLATCH_REQUIRE_SANDBOX();
  fenlatch_test::NatsServer nats;
  ASSERT_TRUE(nats.start().ok()) << nats.log();
  fenlatch_test::BusPeer peer(nats);
  const std::string remote = "commands.node.node-a";
  bus::StreamConfig config(snapwright::TRIGGER_STREAM, {"trigger.backup", remote});
  config.limits = snapwright::COMMAND_STREAM_LIMITS;
  ASSERT_TRUE(peer.ensure_stream(config).ok());
  BackupTriggerCommand trigger;
  trigger.job_id = "t-unrun";
  for (int i = 0; i < 3; ++i) {
    ASSERT_NE(publish_to_stream(peer, "trigger.backup", snapwright_test::trigger_bytes(trigger)), 0u);
  }
  const std::uint64_t filtered_in = publish_to_stream(peer, remote, "{}");
  ASSERT_EQ(filtered_in, 4u);
  bus::ConsumerConfig other(snapwright::TRIGGER_CONSUMER, snapwright::TRIGGER_MAX_DELIVERIES);
  other.filter_subject = remote;
  ASSERT_TRUE(peer.ensure_consumer(snapwright::TRIGGER_STREAM, other).ok());
  const bool acked = peer.call([](bus::Client& client) -> asio::awaitable<bool> {
    auto js = client.jetstream();
    if (!js) co_return false;
    bus::PullOptions options;
    options.batch = 1;
    options.expires = 5s;
    options.heartbeat = 0ms;
    std::string stream(snapwright::TRIGGER_STREAM);
    std::string durable(snapwright::TRIGGER_CONSUMER);
    auto pull = co_await js->pull_subscribe(std::move(stream), std::move(durable), options);
    if (!pull) co_return false;
    std::optional<fenlatch_core::Result<bus::Message>> next = co_await pull->next();
    co_return next && next->ok() && (*next)->ack().ok();
  });
  ASSERT_TRUE(acked);
  ASSERT_TRUE(fenlatch_test::wait_until(
      [&] {
        auto info = peer.consumer_info(snapwright::TRIGGER_STREAM, snapwright::TRIGGER_CONSUMER);
        return info.ok() && info->ack_floor_stream == filtered_in;
      },
      20s, 50ms));

  const std::string swept = peer.call([](bus::Client& client) -> asio::awaitable<std::string> {
    auto js = client.jetstream();
    if (!js) co_return "no jetstream";
    fenlatch_core::Result<std::uint64_t> removed = co_await snapwright::sweep_settled_messages(*js);
    if (!removed) co_return "refused: " + removed.error().message;
    co_return "removed " + std::to_string(*removed);
  });
  EXPECT_NE(swept.find("refused: consumer " + std::string(snapwright::TRIGGER_CONSUMER) + " is not the worker's own"),
            std::string::npos)
      << swept;
  auto stream = peer.stream_info(snapwright::TRIGGER_STREAM);
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ(stream->messages, 4u);
}

struct BoundCase {
  const char* name;
  // Commands an earlier version's stream (this node's subject) holds before
  // the worker starts, how many of them its consumer had acknowledged, and
  // the retention and limits it was made with; none: the worker makes the
  // stream.
  std::size_t left_by_earlier_version;
  std::size_t acknowledged;
  bus::Retention earlier_retention;
  bus::StreamLimits earlier_limits;
};
void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

// The limits the command stream had before it was bounded by count alone.
constexpr bus::StreamLimits LIMITS_BEFORE{
    .max_messages = 256, .max_bytes = 8 * 1024 * 1024, .max_age = std::chrono::hours(24)};

// Publishes `count` commands into an earlier version's stream made with
// `config`, makes its consumer and has the first `acknowledged` of them
// handled, as that version left them.
void leave_earlier_stream(fenlatch_test::BusPeer& before, const bus::StreamConfig& config, std::size_t count,
                          std::size_t acknowledged) {
  auto made = before.ensure_stream(config);
  ASSERT_TRUE(made.ok()) << made.error().message;
  ASSERT_EQ(made->retention, config.retention);
  for (std::size_t i = 0; i < count; ++i) {
    ASSERT_TRUE(before.publish_to_stream(config.subjects.back(), harmless_command(i)).ok());
  }
  ASSERT_TRUE(before
                  .ensure_consumer(snapwright::TRIGGER_STREAM,
                                   bus::ConsumerConfig(snapwright::TRIGGER_CONSUMER, snapwright::TRIGGER_MAX_DELIVERIES))
                  .ok());
  if (acknowledged > 0) {
    ASSERT_TRUE(acknowledge_first(before, acknowledged));
  }
}

// Each earlier message the worker settled, by sequence, with how often.
std::map<std::uint64_t, std::vector<std::string>> settled_by_sequence(fenlatch_test::BusRecorder& acks) {
  std::map<std::uint64_t, std::vector<std::string>> out;
  for (const auto& m : acks.messages()) {
    const Settled s = settled_from(m);
    if (s.data != IN_PROGRESS) out[s.sequence].push_back(s.data);
  }
  return out;
}

}  // namespace

// The worker removes each message it has handled, so however many commands
// reach this node the stream holds none once they are handled: on a stream
// the worker makes and on one an earlier version made, which is kept (its
// retention too) and only bounded in place. What the earlier version left
// unhandled runs once, what it had handled never again, and the stream
// gets its bound (one that holds more than the bound gets it once the
// worker has handled enough: the server would drop its oldest messages to
// fit it at once).
class CommandStreamBound : public TriggerStreamProgram, public ::testing::WithParamInterface<BoundCase> {};

TEST_P(CommandStreamBound, AThousandHandledCommandsLeaveNothingInTheStream) {
  const BoundCase c = GetParam();
  constexpr std::size_t COMMANDS = 1000;
  // Well inside the stream's count limit, so that none is refused.
  constexpr std::size_t BATCH = 100;
  static_assert(BATCH < static_cast<std::size_t>(snapwright::COMMAND_STREAM_LIMITS.max_messages));
  const std::string subject = std::string("commands.node.") + NODE;
  if (c.left_by_earlier_version > 0) {
    // The same peer then watches the worker: a peer dropped right after a
    // stream request can take its blocking call's completion down with it.
    fenlatch_test::BusPeer& before = peer.emplace(nats);
    bus::StreamConfig earlier(snapwright::TRIGGER_STREAM, {"trigger.backup", subject});
    earlier.retention = c.earlier_retention;
    earlier.limits = c.earlier_limits;
    ASSERT_NO_FATAL_FAILURE(leave_earlier_stream(before, earlier, c.left_by_earlier_version, c.acknowledged));
    auto filled = command_stream(before);
    ASSERT_TRUE(filled.ok());
    std::printf("earlier version's stream before the worker: %s\n", described(*filled).c_str());
  }
  fenlatch_test::BusRecorder acks(nats.url(), nats.token(), ACK_SUBJECTS);
  ASSERT_TRUE(acks.wait_connected());
  ASSERT_NO_FATAL_FAILURE(start_worker());

  // What the earlier stream held unhandled runs, each once.
  const std::size_t left = c.left_by_earlier_version;
  for (std::uint64_t seq = c.acknowledged + 1; seq <= left; ++seq) {
    auto settled = wait_settled(acks, seq);
    ASSERT_TRUE(settled.has_value()) << seq << "\n" << worker->output();
    ASSERT_EQ(settled->data, ACK) << seq;
  }
  ASSERT_TRUE(stream_bounded(*peer)) << fenlatch_test::read_file(app / "fenlatch_backup_service.log");
  // A work queue removed what was acknowledged itself.
  if (c.acknowledged > 0 && c.earlier_retention == bus::Retention::Limits) {
    const std::string logged = fenlatch_test::read_file(app / "fenlatch_backup_service.log");
    EXPECT_NE(logged.find("Removed " + std::to_string(c.acknowledged) +
                          " messages from the command stream that its consumer will not deliver again"),
              std::string::npos)
        << logged;
  }

  std::vector<std::uint64_t> sequences;
  for (std::size_t i = 0; i < COMMANDS; ++i) {
    const std::uint64_t seq = publish_to_stream(*peer, subject, harmless_command(i));
    ASSERT_NE(seq, 0u) << i;
    sequences.push_back(seq);
    if (sequences.size() % BATCH == 0) {
      ASSERT_TRUE(peer->wait_consumer_settled(snapwright::TRIGGER_STREAM, snapwright::TRIGGER_CONSUMER))
          << i << "\n" << worker->output();
    }
  }
  // Every command was handled: each has its acknowledgement. The server
  // counts an acknowledgement before the recorder's copy of it arrives, so
  // a settled consumer does not mean the recorder has the last ones yet.
  for (const std::uint64_t seq : sequences) {
    auto settled = wait_settled(acks, seq);
    ASSERT_TRUE(settled.has_value()) << seq;
    ASSERT_EQ(settled->data, ACK) << seq;
  }
  // Each message was settled once, and none the earlier version had handled.
  for (const auto& [seq, answers] : settled_by_sequence(acks)) {
    EXPECT_GT(seq, c.acknowledged) << "handled before, and again";
    EXPECT_EQ(answers.size(), 1u) << "message " << seq << " was settled " << answers.size() << " times";
  }

  auto stream = command_stream(*peer);
  ASSERT_TRUE(stream.ok());
  std::printf("stream after %zu handled commands: %s\n", COMMANDS, described(*stream).c_str());
  EXPECT_EQ(stream->retention, left > 0 ? c.earlier_retention : bus::Retention::Limits);
  EXPECT_EQ(stream->limits, snapwright::COMMAND_STREAM_LIMITS);
  // Nothing is left stored, and nothing was ever stored twice.
  EXPECT_EQ(stream->messages, 0u) << described(*stream);
  EXPECT_EQ(stream->last_sequence, left + COMMANDS);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, CommandStreamBound,
    ::testing::Values(BoundCase{"MadeByTheWorker", 0, 0, bus::Retention::Limits, {}},
                      BoundCase{"LeftByAnEarlierVersion", 200, 50, bus::Retention::Limits, LIMITS_BEFORE},
                      BoundCase{"LeftWithoutLimits", 300, 20, bus::Retention::Limits, {}},
                      BoundCase{"LeftAsAWorkQueue", 200, 50, bus::Retention::WorkQueue,
                                snapwright::COMMAND_STREAM_LIMITS}),
    [](const ::testing::TestParamInfo<BoundCase>& info) { return std::string(info.param.name); });

namespace {

struct StepCase {
  const char* name;
  // The server call of the worker's set-up that fails: its subject is sent
  // nowhere (the server answers "no responders").
  const char* blocked;
  // What the worker says when it fails there.
  const char* logged;
  // The set-up cannot go past the failure: the worker is killed there.
  // Otherwise it goes on with the failure logged, and is killed once it has
  // handled what it found.
  bool stuck;
  // The stream has its bound when the worker is killed.
  bool bounded_at_kill = false;
};
void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

constexpr const char* SET_UP_FAILED = "Failed to set up the trigger and remote-command consumer";

// The stream an earlier version left (limits retention, no bound), as the
// issue's probe had it.
constexpr std::size_t EARLIER_MESSAGES = 200;
constexpr std::size_t EARLIER_HANDLED = 20;

}  // namespace

// The upgrade of an earlier version's stream (200 commands, the first 20
// handled) when a server call of the worker's set-up fails once, and the
// worker is killed there: nothing of the stream is changed but what the
// step does in place, and once the fault is gone the next start runs each
// unhandled command once and none of the handled ones again, and bounds
// the stream.
class CommandStreamUpgrade : public TriggerStreamProgram, public ::testing::WithParamInterface<StepCase> {};

TEST_P(CommandStreamUpgrade, AFailedStepAndAKillThereLoseNothingAndRunNothingTwice) {
  const StepCase c = GetParam();
  const std::string subject = std::string("commands.node.") + NODE;
  fenlatch_test::BusPeer& before = peer.emplace(nats);
  bus::StreamConfig earlier(snapwright::TRIGGER_STREAM, {"trigger.backup", subject});
  ASSERT_NO_FATAL_FAILURE(leave_earlier_stream(before, earlier, EARLIER_MESSAGES, EARLIER_HANDLED));
  fenlatch_test::BusRecorder acks(nats.url(), nats.token(), ACK_SUBJECTS);
  ASSERT_TRUE(acks.wait_connected());

  ASSERT_TRUE(nats.reload(std::string("mappings { \"") + c.blocked + "\": \"nowhere.at.all\" }\n").ok());
  ASSERT_NO_FATAL_FAILURE(launch_worker());
  ASSERT_TRUE(worker_logged(c.logged)) << worker_log();
  if (c.stuck) {
    // Tried again, with the failure said each time.
    ASSERT_TRUE(fenlatch_test::wait_until(
        [&] { return fenlatch_test::occurrences(worker_log(), c.logged) >= 2; }, 30s, 20ms))
        << worker_log();
  } else {
    // Past the failure: the unhandled commands run.
    for (std::uint64_t seq = EARLIER_HANDLED + 1; seq <= EARLIER_MESSAGES; ++seq) {
      auto settled = wait_settled(acks, seq, 60s);
      ASSERT_TRUE(settled.has_value()) << seq << "\n" << worker_log();
    }
  }
  kill_worker();
  ASSERT_TRUE(nats.reload("").ok());

  auto stream = command_stream(before);
  ASSERT_TRUE(stream.ok()) << stream.error().message;
  auto consumer = before.consumer_info(snapwright::TRIGGER_STREAM, snapwright::TRIGGER_CONSUMER);
  ASSERT_TRUE(consumer.ok()) << consumer.error().message;
  std::printf("after the kill at the %s: %s, consumer floor %llu\n", c.name, described(*stream).c_str(),
              static_cast<unsigned long long>(consumer->ack_floor_stream));
  EXPECT_EQ(stream->retention, bus::Retention::Limits);
  if (c.stuck) {
    // Nothing handled, nothing lost, the same consumer.
    EXPECT_TRUE(acks.messages().empty()) << acks.messages().size();
    EXPECT_EQ(stream->messages, EARLIER_MESSAGES) << described(*stream);
    EXPECT_EQ(consumer->ack_floor_stream, EARLIER_HANDLED);
  }
  EXPECT_EQ(stream->limits == snapwright::COMMAND_STREAM_LIMITS, c.bounded_at_kill) << described(*stream);

  ASSERT_NO_FATAL_FAILURE(start_worker());
  for (std::uint64_t seq = EARLIER_HANDLED + 1; seq <= EARLIER_MESSAGES; ++seq) {
    auto settled = wait_settled(acks, seq, 60s);
    ASSERT_TRUE(settled.has_value()) << seq << "\n" << worker_log();
    ASSERT_EQ(settled->data, ACK) << seq;
  }
  ASSERT_TRUE(stream_bounded(*peer)) << worker_log();
  // What the first start left stored (handled ones, in the removal's case)
  // goes with the next start's sweep.
  ASSERT_TRUE(fenlatch_test::wait_until(
      [&] {
        auto now = command_stream(*peer);
        return now.ok() && now->messages == 0;
      },
      60s, 50ms))
      << described(*command_stream(*peer)) << "\n" << worker_log();
  for (const auto& [seq, answers] : settled_by_sequence(acks)) {
    EXPECT_GT(seq, EARLIER_HANDLED) << "handled before, and again";
    EXPECT_EQ(answers.size(), 1u) << "message " << seq << " was settled " << answers.size() << " times";
  }
  EXPECT_EQ(settled_by_sequence(acks).size(), EARLIER_MESSAGES - EARLIER_HANDLED);
  auto after = command_stream(*peer);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->retention, bus::Retention::Limits);
  EXPECT_EQ(after->last_sequence, EARLIER_MESSAGES) << "messages were stored again";
}

INSTANTIATE_TEST_SUITE_P(
    Steps, CommandStreamUpgrade,
    ::testing::Values(
        StepCase{"StreamLookup", "$JS.API.STREAM.INFO.BACKUP_SERVICE_STREAM", SET_UP_FAILED, true},
        StepCase{"LimitsChange", "$JS.API.STREAM.UPDATE.BACKUP_SERVICE_STREAM", SET_UP_FAILED, true},
        // Killed right after the limits change.
        StepCase{"ConsumerLookup", "$JS.API.CONSUMER.INFO.BACKUP_SERVICE_STREAM.backup-service-consumer",
                 SET_UP_FAILED, true, true},
        StepCase{"SweepLook", "$JS.API.STREAM.MSG.GET.BACKUP_SERVICE_STREAM", "Failed to sweep the command stream",
                 false, true},
        StepCase{"Removal", "$JS.API.STREAM.MSG.DELETE.BACKUP_SERVICE_STREAM", "Failed to sweep the command stream",
                 false, true}),
    [](const ::testing::TestParamInfo<StepCase>& info) { return std::string(info.param.name); });

// A command the worker has handled and removed from the stream, whose
// acknowledgement never reached the server (a server killed right after
// the worker sent it forgets it; here the acknowledgement is sent nowhere),
// the worker killed before anything else: the next start does not run it
// again, although the server hands out what it still counts as
// unacknowledged once its acknowledgement wait is over.
TEST_F(TriggerStreamProgram, AHandledCommandWhoseAcknowledgementWasLostDoesNotRunAgain) {
  fenlatch_test::write_file(source / "a.txt", "alpha\n");
  const std::string subject = std::string("commands.node.") + NODE;
  fenlatch_test::BusPeer& before = peer.emplace(nats);
  bus::StreamConfig config(snapwright::TRIGGER_STREAM, {"trigger.backup", subject});
  config.limits = snapwright::COMMAND_STREAM_LIMITS;
  ASSERT_TRUE(before.ensure_stream(config).ok());
  // A short acknowledgement wait: what the server counts as unacknowledged
  // is handed out again soon.
  bus::ConsumerConfig consumer(snapwright::TRIGGER_CONSUMER, snapwright::TRIGGER_MAX_DELIVERIES);
  consumer.ack_wait = 2s;
  ASSERT_TRUE(before.ensure_consumer(snapwright::TRIGGER_STREAM, consumer).ok());
  ASSERT_TRUE(nats.reload("mappings { \"$JS.ACK.BACKUP_SERVICE_STREAM.>\": \"nowhere.>\" }\n").ok());
  fenlatch_test::BusRecorder lost(nats.url(), nats.token(), "nowhere.>");
  ASSERT_TRUE(lost.wait_connected());
  ASSERT_NO_FATAL_FAILURE(start_worker());

  const std::string run_id = "run-lost-ack";
  const std::string start =
      json{{"StartBackup", {{"jobId", "job-lost-ack"}, {"runId", run_id}, {"paths", {source.string()}}}}}.dump();
  const std::uint64_t seq = publish_to_stream(before, subject, start);
  ASSERT_NE(seq, 0u);
  const auto runs_recorded = [&] {
    std::size_t n = 0;
    for (const auto& r : cloud.requests_to("/rest/v1/backup_job_runs")) {
      if (r.method != "POST") continue;
      const json rows = r.json.is_array() ? r.json : json::array({r.json});
      for (const auto& row : rows) {
        if (row.is_object() && row.value("id", std::string()) == run_id) ++n;
      }
    }
    return n;
  };
  ASSERT_TRUE(fenlatch_test::wait_until([&] { return runs_recorded() == 1; }, 60s, 20ms)) << worker_log();
  // Handled and removed; its acknowledgement went nowhere.
  ASSERT_TRUE(fenlatch_test::wait_until(
      [&] {
        auto stream = command_stream(before);
        return stream.ok() && stream->messages == 0;
      },
      30s, 20ms))
      << worker_log();
  ASSERT_TRUE(lost.wait_for([](const fenlatch_test::RecordedMessage& m) { return m.data == ACK; }, 30s).has_value())
      << "the acknowledgement was not sent nowhere\n" << worker_log();
  kill_worker();
  ASSERT_TRUE(nats.reload("").ok());

  fenlatch_test::BusRecorder acks(nats.url(), nats.token(), ACK_SUBJECTS);
  ASSERT_TRUE(acks.wait_connected());
  ASSERT_NO_FATAL_FAILURE(start_worker());
  // A later command is handled, and nothing is left to hand out or waits
  // for an acknowledgement: the lost one would have come first.
  const std::uint64_t later = publish_to_stream(before, subject, R"({"BrowsePath":{"path":"/"}})");
  ASSERT_NE(later, 0u);
  auto settled = wait_settled(acks, later, 60s);
  ASSERT_TRUE(settled.has_value()) << worker_log();
  ASSERT_TRUE(before.wait_consumer_settled(snapwright::TRIGGER_STREAM, snapwright::TRIGGER_CONSUMER)) << worker_log();
  EXPECT_TRUE(settled_of(acks, seq).empty()) << "delivered again";
  EXPECT_EQ(runs_recorded(), 1u) << worker_log();
}

// Whatever the worker will never run gives its place in the stream back:
// messages on a subject someone else gave the stream, and messages whose
// deliveries all ran out without a settle (a worker killed while it
// handled them, each time). Each kind is removed with a line that counts
// them; with the stream full of both, a trigger stored afterwards runs.
TEST_F(TriggerStreamProgram, WhatTheWorkerWillNeverRunGivesItsPlaceBack) {
  fenlatch_test::write_file(source / "a.txt", "alpha\n");
  constexpr std::size_t OUT_OF_DELIVERIES = 56;
  constexpr std::size_t FOREIGN =
      static_cast<std::size_t>(snapwright::COMMAND_STREAM_LIMITS.max_messages) - OUT_OF_DELIVERIES;
  const std::string subject = std::string("commands.node.") + NODE;
  fenlatch_test::BusPeer& before = peer.emplace(nats);
  bus::StreamConfig config(snapwright::TRIGGER_STREAM, {"trigger.backup", subject, "audit.backup"});
  config.limits = snapwright::COMMAND_STREAM_LIMITS;
  ASSERT_TRUE(before.ensure_stream(config).ok());
  // A short acknowledgement wait, so that the deliveries run out quickly.
  bus::ConsumerConfig consumer(snapwright::TRIGGER_CONSUMER, snapwright::TRIGGER_MAX_DELIVERIES);
  consumer.ack_wait = 1s;
  ASSERT_TRUE(before.ensure_consumer(snapwright::TRIGGER_STREAM, consumer).ok());
  for (std::size_t i = 0; i < OUT_OF_DELIVERIES; ++i) {
    ASSERT_TRUE(before.publish_to_stream(subject, harmless_command(i)).ok());
  }
  // Handed out as often as the consumer allows, and never settled.
  const std::size_t deliveries = before.call([](bus::Client& client) -> asio::awaitable<std::size_t> {
    auto js = client.jetstream();
    if (!js) co_return 0;
    bus::PullOptions options;
    options.batch = static_cast<int>(OUT_OF_DELIVERIES);
    options.expires = 5s;
    options.heartbeat = 0ms;
    auto pull = co_await js->pull_subscribe(snapwright::TRIGGER_STREAM, snapwright::TRIGGER_CONSUMER, options);
    if (!pull) co_return 0;
    std::size_t last = 0;
    for (std::size_t n = 0; n < OUT_OF_DELIVERIES * snapwright::TRIGGER_MAX_DELIVERIES; ++n) {
      std::optional<fenlatch_core::Result<bus::Message>> next = co_await pull->next();
      if (!next || !next->ok()) co_return n;
      if ((*next)->delivery_count().value_or(0) == static_cast<std::uint64_t>(snapwright::TRIGGER_MAX_DELIVERIES)) {
        ++last;
      }
    }
    co_return last;
  });
  ASSERT_EQ(deliveries, OUT_OF_DELIVERIES);
  for (std::size_t i = 0; i < FOREIGN; ++i) {
    ASSERT_TRUE(before.publish_to_stream("audit.backup", "{}").ok());
  }
  BackupTriggerCommand trigger;
  trigger.job_id = "t-after-the-full-stream";
  trigger.node_id = NODE;
  trigger.source_directories = {source.string()};
  EXPECT_FALSE(before.publish_to_stream("trigger.backup", snapwright_test::trigger_bytes(trigger)).ok())
      << "the stream was not full";

  fenlatch_test::BusRecorder acks(nats.url(), nats.token(), ACK_SUBJECTS);
  ASSERT_TRUE(acks.wait_connected());
  ASSERT_NO_FATAL_FAILURE(start_worker());
  EXPECT_TRUE(worker_logged("(" + std::to_string(FOREIGN) + " such messages removed)", 60s)) << worker_log();
  EXPECT_TRUE(worker_logged("Removed " + std::to_string(OUT_OF_DELIVERIES) +
                                " messages from the command stream that its consumer will not deliver again",
                            60s))
      << worker_log();
  ASSERT_TRUE(fenlatch_test::wait_until(
      [&] {
        auto stream = command_stream(before);
        return stream.ok() && stream->messages == 0;
      },
      60s, 50ms))
      << described(*command_stream(before)) << "\n" << worker_log();

  auto stored = before.publish_to_stream("trigger.backup", snapwright_test::trigger_bytes(trigger));
  ASSERT_TRUE(stored.ok()) << stored.error().message;
  // Acknowledged once its job has ended (a delivery that came again while
  // the job ran, its acknowledgement wait being short, is refused as busy).
  ASSERT_TRUE(fenlatch_test::wait_until(
      [&] {
        const auto answers = settled_of(acks, stored->sequence);
        return std::any_of(answers.begin(), answers.end(), [](const Settled& a) { return a.data == ACK; });
      },
      120s, 50ms))
      << worker_log();
  EXPECT_TRUE(worker_logged("Backup lock released for job: t-after-the-full-stream")) << worker_log();
  fenlatch_test::ResticRepo repo(vault, "vault pw", work / "cache");
  EXPECT_EQ(repo.snapshot_ids().size(), 1u);
}

// A flood of undecodable triggers with valid ones among them, published
// while a job runs faster than the worker handles them: the queue refuses
// what it cannot hold (each such publisher is told), every message it took
// is handed to the worker, and every valid trigger it took is settled by
// the worker itself: it runs, or, when the jobs ahead of it held the slot
// through all of its deliveries (ten seconds apart), it is let go on the
// last one and the worker says so. Which of the two depends on how fast the
// machine runs the jobs ahead; nothing else may end a valid trigger.
TEST_F(TriggerStreamProgram, AFloodOfUndecodableTriggersLosesNoTriggerTheStreamTook) {
  constexpr std::size_t FLOOD = 600;
  // Where the valid triggers sit in the flood: early, so that far more than
  // the bound arrives after each while it waits.
  const std::map<std::size_t, std::string> VALID{{20, "flood-b"}, {80, "flood-c"}, {140, "flood-d"}};
  fenlatch_test::write_file(source / "a.txt", "alpha\n");
  fenlatch_test::write_file(source / "b.bin", std::string(4 * 1024 * 1024, 'b'));
  fenlatch_test::BusRecorder acks(nats.url(), nats.token(), ACK_SUBJECTS);
  ASSERT_TRUE(acks.wait_connected());
  ASSERT_NO_FATAL_FAILURE(start_worker());
  const auto log_has = [&](const std::string& text) {
    return fenlatch_test::read_file(app / "fenlatch_backup_service.log").find(text) != std::string::npos;
  };

  BackupTriggerCommand trigger;
  trigger.node_id = NODE;
  trigger.source_directories = {source.string()};
  trigger.job_id = "flood-a";
  const std::uint64_t first = publish_to_stream(*peer, "trigger.backup", snapwright_test::trigger_bytes(trigger));
  ASSERT_NE(first, 0u);
  ASSERT_TRUE(fenlatch_test::wait_until([&] { return log_has("Starting backup process for job: flood-a"); }, 60s, 5ms))
      << worker->output();

  std::vector<std::uint64_t> taken;
  std::map<std::string, std::uint64_t> valid_taken;
  std::size_t refused = 0;
  std::string refusal;
  const auto flood_start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < FLOOD; ++i) {
    std::string payload = "not a trigger";
    if (auto v = VALID.find(i); v != VALID.end()) {
      trigger.job_id = v->second;
      payload = snapwright_test::trigger_bytes(trigger);
    }
    auto put = peer->publish_to_stream("trigger.backup", payload);
    if (!put.ok()) {
      ++refused;
      if (refusal.empty()) refusal = put.error().message;
      continue;
    }
    taken.push_back(put->sequence);
    if (auto v = VALID.find(i); v != VALID.end()) valid_taken[v->second] = put->sequence;
  }
  const auto flood_ms = fenlatch_test::ms_since(flood_start).count();
  std::printf("flood of %zu in %lld ms: %zu taken, %zu refused (%s)\n", FLOOD, static_cast<long long>(flood_ms),
              taken.size(), refused, refusal.c_str());
  // The valid triggers came before the queue could be full.
  ASSERT_EQ(valid_taken.size(), VALID.size());

  // Every message the stream took reaches the worker and is settled.
  for (const std::uint64_t seq : taken) {
    auto settled = wait_settled(acks, seq, 120s);
    ASSERT_TRUE(settled.has_value()) << "message " << seq << " was never settled\n" << worker->output();
  }
  // The trigger's last answer: its acknowledgement once its job has ended,
  // or the one that lets it go; its place in what the recorder heard.
  const auto last_answer = [&](std::uint64_t seq) -> std::optional<std::size_t> {
    const auto heard = acks.messages();
    for (std::size_t i = 0; i < heard.size(); ++i) {
      const Settled s = settled_from(heard[i]);
      if (s.sequence == seq && (s.data == ACK || s.data == TERM)) return i;
    }
    return std::nullopt;
  };
  std::size_t ran = 0;
  for (const auto& valid : valid_taken) {
    const std::string& job = valid.first;
    const std::uint64_t seq = valid.second;
    std::optional<std::size_t> at;
    ASSERT_TRUE(fenlatch_test::wait_until([&] { return (at = last_answer(seq)).has_value(); }, 180s, 100ms))
        << job << " was never settled for good\n" << fenlatch_test::read_file(app / "fenlatch_backup_service.log");
    const auto heard = acks.messages();
    if (heard[*at].data == ACK) {
      ++ran;
      EXPECT_TRUE(log_has("Backup lock released for job: " + job)) << job << "\n" << worker->output();
      continue;
    }
    // Let go: every delivery found the slot busy, and the last was the last
    // the consumer allows.
    const std::vector<Settled> answers = settled_of(acks, seq);
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(snapwright::TRIGGER_MAX_DELIVERIES)) << job;
    for (std::size_t i = 0; i + 1 < answers.size(); ++i) EXPECT_EQ(answers[i].data, BUSY_NAK) << job << " " << i;
    EXPECT_TRUE(log_has("Trigger for job " + job + " dropped: another job held the slot through all " +
                        std::to_string(snapwright::TRIGGER_MAX_DELIVERIES) + " of its deliveries."))
        << fenlatch_test::read_file(app / "fenlatch_backup_service.log");
    // A job still held the slot then: a trigger's acknowledgement, sent as
    // its job ends, came after (the worker's answers reach the recorder in
    // the order it sent them).
    bool held = false;
    for (std::size_t i = *at + 1; i < heard.size() && !held; ++i) {
      const Settled s = settled_from(heard[i]);
      held = s.data == ACK && (s.sequence == first || std::any_of(valid_taken.begin(), valid_taken.end(), [&](auto& v) {
                                 return v.second == s.sequence;
                               }));
    }
    EXPECT_TRUE(held) << job << " was let go while no job held the slot";
  }
  std::printf("%zu of %zu valid triggers ran; the others outwaited all their deliveries\n", ran, VALID.size());
  EXPECT_TRUE(log_has("Backup lock released for job: flood-a"));
  fenlatch_test::ResticRepo repo(vault, "vault pw", work / "cache");
  EXPECT_EQ(repo.snapshot_ids().size(), 1 + ran);
  auto stream = command_stream(*peer);
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ(stream->messages, 0u) << described(*stream);
}

namespace {

struct NewIdCase {
  const char* name;
  // The node's id when the worker starts ("" for none) and the one stored
  // while it runs.
  const char* before;
  const char* after;
  // The new id comes in a new database folder put where the old one was
  // (a restore from another machine, say).
  bool new_folder = false;
  // The writer syncs its log in full before its commit can be read, and the
  // disk takes this long to sync (0: the test's own writer, at once).
  std::chrono::milliseconds sync_takes{0};
};
void PrintTo(const NewIdCase& c, std::ostream* os) { *os << c.name; }

// A writer whose disk is slow to sync: SQLite's own file layer, with every
// sync held up by `sync_delay`. In write-ahead-log mode with a full sync the
// commit's pages reach the log first, and readers see the commit only once
// the sync is done.
namespace slow_sync {
std::chrono::milliseconds sync_delay{0};
sqlite3_vfs* real_vfs = nullptr;
struct File {
  sqlite3_file base;
  sqlite3_file* real;
};
sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }
int x_close(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
int x_read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return real(f)->pMethods->xRead(real(f), b, n, o); }
int x_write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  return real(f)->pMethods->xWrite(real(f), b, n, o);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); }
int x_sync(sqlite3_file* f, int flags) {
  std::this_thread::sleep_for(sync_delay);
  return real(f)->pMethods->xSync(real(f), flags);
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
int x_lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
int x_unlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
int x_check_reserved(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
int x_file_control(sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
int x_sector_size(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int x_device(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int x_shm_unmap(sqlite3_file* f, int del) { return real(f)->pMethods->xShmUnmap(real(f), del); }
int x_fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
  return real(f)->pMethods->xFetch(real(f), at, n, out);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) { return real(f)->pMethods->xUnfetch(real(f), at, p); }
const sqlite3_io_methods METHODS = {3,           x_close,       x_read,        x_write,   x_truncate,
                                    x_sync,      x_file_size,   x_lock,        x_unlock,  x_check_reserved,
                                    x_file_control, x_sector_size, x_device,   x_shm_map, x_shm_lock,
                                    x_shm_barrier, x_shm_unmap, x_fetch,       x_unfetch};
int x_open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  File* file = reinterpret_cast<File*>(f);
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  const int rc = real_vfs->xOpen(real_vfs, name, file->real, flags, out_flags);
  file->base.pMethods = file->real->pMethods != nullptr ? &METHODS : nullptr;
  return rc;
}
sqlite3_vfs vfs;

// The writer's connection, open for as long as the writer runs.
struct Writer {
  sqlite3* conn = nullptr;
  Writer() = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() { sqlite3_close(conn); }
};

// Stores `key` = `value` in the Backup database the way such a writer does,
// and keeps its connection open afterwards as a running app does: closing
// the last connection would checkpoint the log into the database file, a
// later change that a reader could wait for instead of the commit itself.
bool store(Writer& writer, const std::string& key, const std::string& value, std::chrono::milliseconds delay) {
  if (real_vfs == nullptr) {
    real_vfs = sqlite3_vfs_find(nullptr);
    vfs = *real_vfs;
    vfs.zName = "fenlatch-slow-sync";
    vfs.szOsFile = static_cast<int>(sizeof(File)) + real_vfs->szOsFile;
    vfs.xOpen = x_open;
    if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) return false;
  }
  sync_delay = delay;
  const std::string path = db::get_db_path_for(db::DbKind::Backup).string();
  bool ok = sqlite3_open_v2(path.c_str(), &writer.conn, SQLITE_OPEN_READWRITE, "fenlatch-slow-sync") == SQLITE_OK;
  ok = ok && sqlite3_exec(writer.conn, "PRAGMA busy_timeout=5000; PRAGMA synchronous=FULL;", nullptr, nullptr,
                          nullptr) == SQLITE_OK;
  sqlite3_stmt* st = nullptr;
  ok = ok && sqlite3_prepare_v2(writer.conn, "INSERT OR REPLACE INTO local_config (key, value) VALUES (?1, ?2)", -1,
                                &st, nullptr) == SQLITE_OK;
  ok = ok && sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
       sqlite3_bind_text(st, 2, value.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK && sqlite3_step(st) == SQLITE_DONE;
  sqlite3_finalize(st);
  return ok;
}
}  // namespace slow_sync

}  // namespace

// A node that registers, or is given another id, while the worker runs: its
// stream takes the new id's commands a moment after the id is stored, and a
// command for the new id is kept and run (a cloud run under the new id).
class NodeIdChange : public TriggerStreamProgram, public ::testing::WithParamInterface<NewIdCase> {};

TEST_P(NodeIdChange, ACommandForTheNewIdIsKeptAndRun) {
  const NewIdCase c = GetParam();
  fenlatch_test::set_backup_config("node_id", c.before);
  fenlatch_test::write_file(source / "a.txt", "alpha\n");
  fenlatch_test::BusRecorder acks(nats.url(), nats.token(), ACK_SUBJECTS);
  ASSERT_TRUE(acks.wait_connected());
  ASSERT_NO_FATAL_FAILURE(start_worker());
  const std::string new_subject = std::string("commands.node.") + c.after;

  if (c.new_folder) {
    // A copy put in the folder's place while the worker runs: made under
    // another name first and renamed in, as the worker may write into the
    // folder's name again (a log, its database) at any moment; what it made
    // there meanwhile is moved aside too.
    const std::filesystem::path folder = fenlatch_core::db::get_db_dir();
    const std::filesystem::path copy = folder.string() + ".new";
    std::filesystem::copy(folder, copy, std::filesystem::copy_options::recursive);
    int aside = 0;
    for (;;) {
      std::filesystem::rename(folder, folder.string() + ".old" + std::to_string(aside++));
      std::error_code taken;
      std::filesystem::rename(copy, folder, taken);
      if (!taken) break;
      ASSERT_LT(aside, 20) << "the copy never took the folder's place: " << taken.message();
    }
  }
  // As the desktop app stores it.
  slow_sync::Writer app_writer;
  if (c.sync_takes.count() > 0) {
    ASSERT_TRUE(slow_sync::store(app_writer, "node_id", c.after, c.sync_takes));
  } else {
    fenlatch_test::set_backup_config("node_id", c.after);
  }
  const auto stored = std::chrono::steady_clock::now();
  // The worker looks at the id as soon as the database changes, waiting for
  // a commit its writer is still syncing, so its stream follows within a
  // second of the commit, whatever the disk's sync takes and wherever the
  // folder came from; without a change it looks only every ten seconds, so
  // a stream that follows within three seconds, room left for a busy
  // machine, followed the write itself.
  const bool followed = fenlatch_test::wait_until(
      [&] {
        auto stream = command_stream(*peer);
        return stream.ok() &&
               std::find(stream->subjects.begin(), stream->subjects.end(), new_subject) != stream->subjects.end();
      },
      3s, 5ms);
  const auto waited = fenlatch_test::ms_since(stored);
  ASSERT_TRUE(followed) << "after " << waited.count() << " ms\n"
                        << worker->output() << fenlatch_test::read_file(app / "fenlatch_backup_service.log");

  const std::string run_id = std::string("run-") + c.name;
  const std::string start =
      json{{"StartBackup", {{"jobId", "job-new-id"}, {"runId", run_id}, {"paths", {source.string()}}}}}.dump();
  auto kept = peer->publish_to_stream(new_subject, start);
  ASSERT_TRUE(kept.ok()) << kept.error().message;
  auto settled = wait_settled(acks, kept->sequence);
  ASSERT_TRUE(settled.has_value()) << worker->output();
  EXPECT_EQ(settled->data, ACK);
  ASSERT_TRUE(fenlatch_test::wait_until(
      [&] {
        const json runs = cloud.table("backup_job_runs");
        return runs.size() == 1 && runs[0]["id"] == run_id && runs[0]["node_id"] == c.after;
      },
      60s, 100ms))
      << cloud.table("backup_job_runs").dump() << worker->output();
  // The former id's commands are no longer kept.
  if (*c.before != '\0') {
    EXPECT_FALSE(peer->publish_to_stream(std::string("commands.node.") + c.before, start).ok());
  }
}

INSTANTIATE_TEST_SUITE_P(Ids, NodeIdChange,
                         ::testing::Values(NewIdCase{"NoIdToId", "", "node-b"},
                                           NewIdCase{"IdToAnotherId", "node-a", "node-b"},
                                           NewIdCase{"IdToAnotherIdInANewFolder", "node-a", "node-b", true},
                                           NewIdCase{"IdToAnotherIdAfterASlowSync", "node-a", "node-b", false, 400ms},
                                           NewIdCase{"IdToAnotherIdAfterSlowerSyncs", "node-a", "node-b", false, 600ms},
                                           NewIdCase{"IdToAnotherIdAfterASecondLongSync", "node-a", "node-b", false, 1500ms}),
                         [](const ::testing::TestParamInfo<NewIdCase>& info) { return std::string(info.param.name); });

// The desktop app, another member of the databases' folder's group, made
// the Backup database and holds it open, so that the file and its "-wal"
// and "-shm" are its own: the worker's look reads this node's id there, and
// follows the id the app stores later.
TEST_F(TriggerStreamProgram, TheNodeIdLookReadsTheDatabaseTheDesktopAppMadeAndHolds) {
  const json settings = {{"vaultPath", vault}, {"vaultPassword", "vault pw"}, {"schedule", "manual"}};
  fs::remove_all(fenlatch_core::db::PRIMARY_DB_DIR);
  fenlatch_test::DesktopApp app("node_id", NODE);
  fenlatch_test::set_backup_config("ui_settings", settings.dump());
  fenlatch_test::set_backup_config("supabase_url", cloud.base_url());
  ASSERT_NO_FATAL_FAILURE(start_worker());
  auto has_subject = [&](const std::string& subject) {
    auto stream = command_stream(*peer);
    return stream.ok() &&
           std::find(stream->subjects.begin(), stream->subjects.end(), subject) != stream->subjects.end();
  };
  EXPECT_TRUE(
      fenlatch_test::wait_until([&] { return has_subject(std::string("commands.node.") + NODE); }, 30s, 20ms))
      << worker->output() << worker_log();
  app.write(fenlatch_core::db::DbKind::Backup, "node_id", "node-b");
  EXPECT_TRUE(fenlatch_test::wait_until([&] { return has_subject("commands.node.node-b"); }, 30s, 20ms))
      << worker->output() << worker_log();
  EXPECT_EQ(worker_log().find("Refusing"), std::string::npos) << worker_log();
}

// A hard link at the Backup database's "-wal" or "-shm" (a member of the
// folder's group may link a file it does not own there) met by the worker's
// look at this node's id, which opens the database as it is and has SQLite
// open both companions only on its first read: the look is refused and says
// so, and the linked file keeps its content and size.
TEST_F(TriggerStreamProgram, AHardLinkAtACompanionMetByTheNodeIdLookIsRefusedAndLeftAsItIs) {
  const fs::path file = fenlatch_core::db::get_db_path_for(fenlatch_core::db::DbKind::Backup);
  // A hard link must stand on the volume of the file it names: /Library's.
  const fs::path victim = "/Library/victim";
  const std::string text = "root's own text";
  for (const char* ext : {"-wal", "-shm"}) {
    SCOPED_TRACE(std::string("a hard link at ") + ext);
    const fs::path companion = file.string() + ext;
    fs::remove(file.string() + "-wal");
    fs::remove(file.string() + "-shm");
    fs::remove(victim);
    fenlatch_test::write_file(victim, text);
    ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
    ASSERT_EQ(::link(victim.c_str(), companion.c_str()), 0) << std::strerror(errno);
    fs::remove(app / "fenlatch_backup_service.log");
    ASSERT_NO_FATAL_FAILURE(launch_worker());
    auto logged = [&](const std::string& line) {
      return fenlatch_test::wait_until(
          [&] { return (worker_log() + worker->output()).find(line) != std::string::npos; }, 30s, 20ms);
    };
    EXPECT_TRUE(logged("Could not read this node's id from the Backup database"))
        << worker->output() << worker_log();
    EXPECT_TRUE(logged("[Tidemark DB] Refusing " + file.string() + ": " + companion.string() +
                       " has 2 names (a hard link)"))
        << worker->output() << worker_log();
    EXPECT_TRUE(fenlatch_test::read_file(victim) == text) << "now " << fs::file_size(victim) << " bytes";
    EXPECT_EQ(fs::file_size(victim), text.size());
    EXPECT_EQ(fs::hard_link_count(victim), 2u);
    kill_worker();
    EXPECT_TRUE(fenlatch_test::read_file(victim) == text) << "now " << fs::file_size(victim) << " bytes";
    fs::remove(companion);
  }
}

// The worker's consumer of triggers and remote commands deleted or replaced
// under it by another holder of the bus token, once and every half second
// for 20 s: back with the worker's settings within 5 s of the last change,
// and every command stored before, during and after the changes starts its
// job once and leaves one snapshot. Rows: triggers, and remote StartBackup
// commands (the replacement then takes only the other kind).
struct ChurnCase {
  const char* name;
  bool remote;
  fenlatch_test::ConsumerChange change;
};
void PrintTo(const ChurnCase& c, std::ostream* os) { *os << c.name; }

class CommandConsumerChurn : public TriggerStreamProgram, public ::testing::WithParamInterface<ChurnCase> {};

TEST_P(CommandConsumerChurn, TheConsumerIsBackWithinFiveSecondsAndEveryCommandRunsOnce) {
  const ChurnCase row = GetParam();
  fenlatch_test::write_file(source / "a.txt", "alpha\n");
  ASSERT_NO_FATAL_FAILURE(start_worker());
  const std::string remote_subject = std::string("commands.node.") + NODE;
  const std::string started = "Starting backup process for job: ";
  fenlatch_test::ChurnedProgram program;
  program.stream = snapwright::TRIGGER_STREAM;
  program.durable = snapwright::TRIGGER_CONSUMER;
  program.other_filter = row.remote ? "trigger.backup" : remote_subject;
  program.pid = worker->pid();
  std::size_t sent = 0;
  program.send = [&](const std::string& marker) -> std::string {
    // A command that meets a running job is refused by design: a StartBackup
    // is dropped, as the cloud expects, and a trigger comes back 10 s later,
    // five deliveries in all, so that triggers piled up behind one job lose
    // their turns whatever the consumer does. Each is stored once the jobs
    // of those before it have ended.
    const bool idle = fenlatch_test::wait_until(
        [&] {
          const std::string log = worker_log();
          return fenlatch_test::occurrences(log, started) >= sent &&
                 fenlatch_test::occurrences(log, "Backup lock released for job: ") >= sent;
        },
        60s, 20ms);
    if (!idle) return "the jobs before " + marker + " never ended";
    ++sent;
    std::string subject = "trigger.backup";
    std::string payload;
    if (row.remote) {
      subject = remote_subject;
      payload = json{{"StartBackup",
                      {{"jobId", marker}, {"runId", "run-" + marker}, {"tenantId", "t-1"}, {"paths", {source.string()}}}}}
                    .dump();
    } else {
      BackupTriggerCommand trigger;
      trigger.job_id = marker;
      trigger.node_id = NODE;
      trigger.source_directories = {source.string()};
      payload = snapwright_test::trigger_bytes(trigger);
    }
    return publish_to_stream(*peer, subject, payload) != 0 ? std::string() : "the stream did not take " + marker;
  };
  // The jobs started, one entry per start.
  program.handled = [&] { return fenlatch_test::words_after(worker_log(), started, " "); };
  program.output = [&] { return worker->output() + worker_log(); };
  fenlatch_test::run_consumer_churn(nats, program, row.change);
  // Each job ran through to its snapshot, once.
  const auto jobs = program.handled();
  EXPECT_TRUE(fenlatch_test::wait_until(
      [&] { return fenlatch_test::occurrences(worker_log(), "Backup lock released for job: ") >= jobs.size(); }, 120s))
      << worker_log();
  fenlatch_test::ResticRepo repo(vault, "vault pw", work / "cache");
  EXPECT_EQ(repo.snapshot_ids().size(), jobs.size());
}

INSTANTIATE_TEST_SUITE_P(
    , CommandConsumerChurn,
    ::testing::Values(ChurnCase{"TriggerDeletedOnce", false, fenlatch_test::ConsumerChange::DeletedOnce},
                      ChurnCase{"TriggerDeletedRepeatedly", false, fenlatch_test::ConsumerChange::DeletedRepeatedly},
                      ChurnCase{"TriggerReplacedOnce", false, fenlatch_test::ConsumerChange::ReplacedOnce},
                      ChurnCase{"TriggerReplacedRepeatedly", false, fenlatch_test::ConsumerChange::ReplacedRepeatedly},
                      ChurnCase{"RemoteDeletedOnce", true, fenlatch_test::ConsumerChange::DeletedOnce},
                      ChurnCase{"RemoteDeletedRepeatedly", true, fenlatch_test::ConsumerChange::DeletedRepeatedly},
                      ChurnCase{"RemoteReplacedOnce", true, fenlatch_test::ConsumerChange::ReplacedOnce},
                      ChurnCase{"RemoteReplacedRepeatedly", true, fenlatch_test::ConsumerChange::ReplacedRepeatedly}),
    [](const ::testing::TestParamInfo<ChurnCase>& info) { return std::string(info.param.name); });
