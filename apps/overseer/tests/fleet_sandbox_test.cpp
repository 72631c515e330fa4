// Whole suites as the nodes of a fleet: each node's watchdog (with every
// real agent and its own nats-server) in namespaces of its own, its leaf link
// joined to one real nats-server hub, the cloud's side of the link. Only the
// fleet's own traffic crosses: each node's telemetry reaches the hub, and a
// command for one node runs there alone; a node's stop, restarts, database
// writes, sessions and progress events stay on that node. The backup
// worker's remote-command consumer outlives a failed pull.

#include <gtest/gtest.h>
#include <nats/nats.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "fenlatch_core/bus.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_core/db_write_command.hpp"
#include "fenlatch_core/proto.hpp"
#include "fenlatch_core/subjects.hpp"
#include "fenlatch_test/bus_peer.hpp"
#include "fenlatch_test/bus_recorder.hpp"
#include "fenlatch_test/fleet.hpp"
#include "fenlatch_test/support.hpp"

namespace bus = fenlatch_core::bus;
namespace db = fenlatch_core::db;
using namespace std::chrono_literals;
using fenlatch_test::RecordedMessage;
using json = nlohmann::json;

namespace {

constexpr const char* FLEET_TOKEN = "fleet-test-token";
const char* const AGENTS[] = {"ledgerkeep", "rootsmith", "patchwarden", "fleetwatch", "snapwright"};

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

std::string db_write(const std::string& key, const std::string& value) {
  db::DbWriteCommand c;
  c.key = key;
  c.value = value;
  return c.encode();
}

// A remote backup command in each of its two encodings.
std::string json_start(const std::string& job_id, const std::string& path) {
  return json{{"StartBackup", {{"jobId", job_id}, {"paths", json::array({path})}}}}.dump();
}
std::string envelope_start(const std::string& job_id, const std::string& path) {
  fenlatch_core::proto::Writer trigger;
  trigger.string(1, job_id);
  trigger.string_always(4, path);
  fenlatch_core::proto::Writer envelope;
  envelope.string(1, "cmd-" + job_id);
  envelope.message(4, std::move(trigger).take());
  return std::move(envelope).take();
}

std::string started_line(const std::string& job_id) {
  return "[Daemon] Starting backup process for job: " + job_id + " with paths";
}

// The node's backup worker has no job (a started one has ended), so that
// the next command can start one.
bool wait_idle(fenlatch_test::BusPeer& node_bus) {
  const std::string request = json{{"command", "get_status"}, {"token", FLEET_TOKEN}}.dump();
  return fenlatch_test::wait_until(
      [&] {
        const auto reply = node_bus.request("daemon.backup.control", request, 5s);
        return reply && json::parse(*reply).value("status", "") == "Active (Idle)";
      },
      30s, 100ms);
}

// Every agent's process id on a node, by program name.
std::map<std::string, std::set<pid_t>> agent_pids(const fenlatch_test::FleetNode& node) {
  std::map<std::string, std::set<pid_t>> out;
  for (const char* agent : AGENTS) out[agent] = node.pids_named(agent);
  out["overseer"] = node.pids_named("overseer");
  return out;
}

// Publishes with a reply subject of the publisher's choosing: on the hub, as
// the cloud does to be told what became of a command; on a node (with its
// token), as a client there that would answer in another's name.
void publish_with_reply(const std::string& url, const std::string& subject, const std::string& reply,
                        const std::string& data, const std::string& token = "") {
  natsOptions* opts = nullptr;
  natsConnection* nc = nullptr;
  natsStatus s = natsOptions_Create(&opts);
  if (s == NATS_OK) s = natsOptions_SetURL(opts, url.c_str());
  if (s == NATS_OK && !token.empty()) s = natsOptions_SetToken(opts, token.c_str());
  if (s == NATS_OK) s = natsConnection_Connect(&nc, opts);
  if (s == NATS_OK) s = natsConnection_PublishRequestString(nc, subject.c_str(), reply.c_str(), data.c_str());
  if (s == NATS_OK) s = natsConnection_FlushTimeout(nc, 5000);
  natsConnection_Destroy(nc);
  natsOptions_Destroy(opts);
  ASSERT_EQ(s, NATS_OK) << natsStatus_GetText(s);
}

// Someone who reaches the hub without a node's or the cloud's login: a
// client connection of its own (with a credentials file, when given), which
// listens to everything and publishes in a node's name. It is either refused
// at once or let in.
class Intruder {
 public:
  explicit Intruder(const std::string& url, const std::string& credentials = "") {
    natsOptions* opts = nullptr;
    natsStatus s = natsOptions_Create(&opts);
    if (s == NATS_OK) s = natsOptions_SetURL(opts, url.c_str());
    if (s == NATS_OK) s = natsOptions_SetTimeout(opts, 5000);
    // What it hears is what others send: its own messages do not come back,
    // nor does its own server answer its commands with "no responders".
    if (s == NATS_OK) s = natsOptions_SetNoEcho(opts, true);
    if (s == NATS_OK) s = natsOptions_DisableNoResponders(opts, true);
    if (s == NATS_OK && !credentials.empty()) {
      s = natsOptions_SetUserCredentialsFromFiles(opts, credentials.c_str(), nullptr);
    }
    if (s == NATS_OK) s = natsConnection_Connect(&nc_, opts);
    if (s == NATS_OK) s = natsConnection_Subscribe(&sub_, nc_, ">", &Intruder::heard, this);
    if (s == NATS_OK) s = natsConnection_FlushTimeout(nc_, 5000);
    natsOptions_Destroy(opts);
    status_ = s;
  }
  ~Intruder() {
    natsSubscription_Destroy(sub_);
    natsConnection_Destroy(nc_);
  }
  Intruder(const Intruder&) = delete;
  Intruder& operator=(const Intruder&) = delete;
  bool admitted() const { return status_ == NATS_OK; }
  std::string refusal() const { return natsStatus_GetText(status_); }
  void publish(const std::string& subject, const std::string& data, const std::string& reply = "") {
    if (!admitted()) return;
    natsConnection_PublishRequestString(nc_, subject.c_str(), reply.empty() ? nullptr : reply.c_str(),
                                        data.c_str());
    natsConnection_FlushTimeout(nc_, 5000);
  }
  std::vector<RecordedMessage> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  bool heard(const std::string& subject, const std::string& part) const {
    const auto got = messages();
    return std::any_of(got.begin(), got.end(), [&](const RecordedMessage& m) {
      return m.subject == subject && m.data.find(part) != std::string::npos;
    });
  }

 private:
  static void heard(natsConnection*, natsSubscription*, natsMsg* msg, void* self) {
    auto* me = static_cast<Intruder*>(self);
    {
      std::lock_guard lock(me->mutex_);
      me->messages_.push_back(
          {natsMsg_GetSubject(msg),
           std::string(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg))),
           std::chrono::steady_clock::now()});
    }
    natsMsg_Destroy(msg);
  }
  natsStatus status_ = NATS_OK;
  natsConnection* nc_ = nullptr;
  natsSubscription* sub_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<RecordedMessage> messages_;
};

// An intruder, through a leaf server of its own when it comes in as a leaf.
struct Probe {
  std::string name;
  std::unique_ptr<fenlatch_test::ProbeLeaf> leaf;
  std::unique_ptr<Intruder> intruder;
};

// A probe through a leaf that links to the hub with `login` (and
// `credentials`), once the leaf's log shows `sign` (the link up,
// LEAF_LINK_UP, or refused): what the intruder does comes after.
Probe probe_leaf(const std::string& name, const std::string& login, const std::string& sign,
                 const std::string& credentials = "") {
  auto leaf = std::make_unique<fenlatch_test::ProbeLeaf>(fenlatch_test::Fleet::leaf_url(login), credentials);
  EXPECT_TRUE(leaf->wait_for_output(sign, 20s)) << name << "\n" << leaf->output();
  auto intruder = std::make_unique<Intruder>(leaf->url());
  EXPECT_TRUE(intruder->admitted()) << name << ": " << intruder->refusal();
  return {name, std::move(leaf), std::move(intruder)};
}

// A probe that connects to the hub's client port itself; the hub refuses it
// when `refused`.
Probe probe_client(const std::string& name, const std::string& url, const std::string& credentials = "",
                   bool refused = true) {
  auto intruder = std::make_unique<Intruder>(url, credentials);
  if (refused) {
    EXPECT_FALSE(intruder->admitted()) << name;
  }
  return {name, nullptr, std::move(intruder)};
}

constexpr const char* FORGED = "forged without a login";

// Each admitted probe speaks `count` times in `node`'s name: a frame, a
// progress copy, an answer under its reply prefix, a command for it with a
// reply there. How many messages they sent.
std::size_t forge(std::vector<Probe>& probes, const std::string& node, int count) {
  std::size_t sent = 0;
  for (auto& p : probes) {
    if (!p.intruder->admitted()) continue;
    for (int i = 0; i < count; ++i) {
      const std::string n = std::to_string(i);
      const std::string mark = std::string(FORGED) + " " + p.name + " " + n;
      p.intruder->publish("telemetry.node." + node, mark);
      p.intruder->publish("telemetry.backup." + node, mark);
      p.intruder->publish("_FLEET_REPLY." + node + ".forged-" + n, mark);
      p.intruder->publish("commands.node." + node, json_start("fleet-forged-" + n, "/x"),
                          "_FLEET_REPLY." + node + ".forged-ack-" + n);
      sent += 4;
    }
  }
  return sent;
}

// What the probes heard of `node` (anything naming it), each one reported.
std::size_t heard_of(const std::vector<Probe>& probes, const std::string& node) {
  std::size_t heard = 0;
  for (const auto& p : probes) {
    SCOPED_TRACE(p.name);
    for (const auto& m : p.intruder->messages()) {
      const bool of_node = m.subject.find(node) != std::string::npos || m.data.find(node) != std::string::npos;
      heard += of_node ? 1 : 0;
      EXPECT_FALSE(of_node) << m.subject << " " << m.data;
    }
  }
  return heard;
}

class FleetLink : public ::testing::Test {
 protected:
  void SetUp() override { FENLATCH_REQUIRE_SANDBOX(); }
  // Whatever a failed case left running ends here (every node's namespaces
  // and the hub are this sandbox's processes).
  void TearDown() override {
    fleet_.reset();
    if (fenlatch_test::in_sandbox()) ::kill(-1, SIGKILL);
  }

  // With `leaf_users`, the hub admits only those leaf users, each with the
  // permissions of the node it is named for.
  void start_fleet(const std::vector<std::string>& leaf_users = {}) {
    fleet_ = std::make_unique<fenlatch_test::Fleet>(FLEET_TOKEN, leaf_users);
    hub_ = std::make_unique<fenlatch_test::BusRecorder>(fleet_->hub_url(), "", ">");
    ASSERT_TRUE(hub_->wait_connected());
  }

  void start_operator_fleet() {
    fleet_ = std::make_unique<fenlatch_test::Fleet>(FLEET_TOKEN, fenlatch_test::Fleet::OperatorMode{});
    hub_ = std::make_unique<fenlatch_test::BusRecorder>(fleet_->hub_url(), "", ">");
    ASSERT_TRUE(hub_->wait_connected());
  }

  // What the hub heard of the probes' or a node's forgeries in `node`'s
  // name, each one reported.
  std::size_t forged_at_hub(const std::string& node) {
    std::size_t forged = 0;
    for (const auto& m : hub_->messages()) {
      const bool is_forged = starts_with(m.subject, "_FLEET_REPLY." + node + ".forged") ||
                             m.data.find("forged") != std::string::npos ||
                             m.data.find("fleet-forged-") != std::string::npos;
      forged += is_forged ? 1 : 0;
      EXPECT_FALSE(is_forged) << m.subject << " " << m.data;
    }
    return forged;
  }

  // What became of the probes: how many were let in (locally, for those
  // behind a leaf of their own), what they heard of `node`, what of theirs
  // in its name reached the hub; each finding is reported. The node's
  // stream took `commands` commands and ran none of theirs.
  struct ProbeOutcome {
    std::size_t admitted = 0;
    std::size_t heard = 0;
    std::size_t forged = 0;
  };
  ProbeOutcome outcome(const std::vector<Probe>& probes, const fenlatch_test::FleetNode& node,
                       fenlatch_test::BusPeer& node_bus, std::uint64_t commands) {
    ProbeOutcome o;
    for (const auto& p : probes) o.admitted += p.intruder->admitted() ? 1 : 0;
    o.heard = heard_of(probes, node.node_id());
    o.forged = forged_at_hub(node.node_id());
    const std::string log = node.worker_log();
    EXPECT_EQ(log.find("fleet-forged-"), std::string::npos) << log;
    auto stream = node_bus.stream_info("BACKUP_SERVICE_STREAM");
    EXPECT_TRUE(stream.ok()) << stream.error().message;
    if (stream.ok()) {
      EXPECT_EQ(stream->last_sequence, commands);
    }
    return o;
  }

  // Publishes commands for `node` from the hub until the probe `listener`
  // hears one: the hub has learnt of its interest. How many were sent. When
  // it never hears, the probe's leaf and the hub say what they saw of the
  // link.
  std::uint64_t ping_until_heard(const std::string& node, const Probe& listener) {
    std::uint64_t pings = 0;
    const bool heard = fenlatch_test::wait_until(
        [&] {
          cloud().publish("commands.node." + node, json_start("fleet-probe-ready", "/Library/fleet-no-such-folder"));
          ++pings;
          return fenlatch_test::wait_until(
              [&] { return listener.intruder->heard("commands.node." + node, "fleet-probe-ready"); }, 500ms);
        },
        20s);
    EXPECT_TRUE(heard) << listener.name << " heard none of " << pings << " pings\n--- its leaf:\n"
                       << (listener.leaf ? listener.leaf->output() : std::string("(none)")) << "\n--- the hub:\n"
                       << fleet_->hub_log();
    return pings;
  }

  // The hub's own client (the cloud's side), for publishing commands and
  // pings.
  fenlatch_test::BusPeer& cloud() {
    if (!cloud_) cloud_ = std::make_unique<fenlatch_test::BusPeer>(fleet_->hub_url(), "");
    return *cloud_;
  }

  // Nothing published on `node` before this can still be on its way to the
  // hub: a frame of its telemetry subject, which crosses, has arrived there.
  void drain_to_hub(fenlatch_test::BusPeer& node_peer, const fenlatch_test::FleetNode& node,
                    const std::string& tag) {
    const std::string subject = "telemetry.node." + node.node_id();
    node_peer.publish(subject, tag);
    EXPECT_TRUE(
        hub_->wait_for([&](const RecordedMessage& m) { return m.subject == subject && m.data == tag; }, 20s));
  }

  // Nothing the hub passed on before this can still be on its way to
  // `node_peer`'s node: a presence ping sent after it has arrived there.
  void drain_from_hub(fenlatch_test::BusPeer& node_peer, const std::string& tag) {
    cloud().publish("presence.fleet." + tag, tag);
    EXPECT_TRUE(node_peer.wait_for_count("presence.fleet." + tag, 1, 20s));
  }

  // Sends `count` commands for `node` from the hub, each with a reply
  // subject of its own under the node's prefix, and counts those the hub is
  // told about (stored or refused) within a bounded wait.
  struct Told {
    std::size_t stored = 0;
    std::size_t refused = 0;
    std::size_t total() const { return stored + refused; }
  };
  Told tell(const std::string& node, const std::string& round, int count) {
    std::set<std::string> replies;
    for (int i = 0; i < count; ++i) {
      const std::string name = round + "-" + std::to_string(i);
      const std::string reply = "_FLEET_REPLY." + node + "." + name;
      replies.insert(reply);
      publish_with_reply(fleet_->hub_url(), "commands.node." + node, reply,
                         json_start("fleet-" + node + "-" + name, "/Library/fleet-no-such-folder"));
    }
    Told told;
    const auto count_answers = [&] {
      told = {};
      for (const auto& m : hub_->messages()) {
        if (replies.count(m.subject) == 0) continue;
        if (json::parse(m.data).contains("error")) {
          ++told.refused;
        } else {
          ++told.stored;
        }
      }
      return told.total() >= replies.size();
    };
    fenlatch_test::wait_until(count_answers, 30s);
    count_answers();
    return told;
  }

  std::unique_ptr<fenlatch_test::Fleet> fleet_;
  std::unique_ptr<fenlatch_test::BusRecorder> hub_;
  std::unique_ptr<fenlatch_test::BusPeer> cloud_;
};

TEST_F(FleetLink, OnlyTelemetryLeavesANodeAndNothingOfOneNodeReachesAnother) {
  start_fleet();
  auto& a = fleet_->add_node("node-a");
  auto& b = fleet_->add_node("node-b");
  fenlatch_test::BusPeer a_bus(a.bus_url(), FLEET_TOKEN, {"telemetry.node.>", "presence.fleet.end"});
  fenlatch_test::BusPeer b_bus(
      b.bus_url(), FLEET_TOKEN,
      {"telemetry.node.>", "daemon.progress.events", "presence.fleet.end", "heartbeat.*"});

  // Each node's telemetry frames reach the hub.
  for (auto* node : {&a, &b}) {
    const std::string subject = "telemetry.node." + node->node_id();
    EXPECT_TRUE(hub_->wait_for([&](const RecordedMessage& m) { return m.subject == subject; }, 30s))
        << subject << "\n"
        << node->output();
  }

  // On node A: a database write through the database writer, a session
  // handed to the backup worker, a progress event.
  ASSERT_TRUE(a_bus.publish_to_stream("db.write.backup", db_write("fleet.probe", "written on node-a")).ok());
  json session = {{"command", "update_session"},
                  {"token", FLEET_TOKEN},
                  {"session_token", "session-of-node-a"},
                  {"refresh_token", "refresh-of-node-a"}};
  const auto reply = a_bus.request("daemon.backup.control", session.dump(), 20s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(json::parse(*reply).value("success", false)) << *reply;
  a_bus.publish("daemon.progress.events", "progress of node-a");
  EXPECT_TRUE(fenlatch_test::wait_until(
      [&] {
        return a.config(db::DbKind::Backup, "fleet.probe") == std::optional<std::string>("written on node-a");
      },
      20s));
  EXPECT_EQ(a.config(db::DbKind::Backup, "session_token"), std::optional<std::string>("session-of-node-a"));

  // Whatever of that could have crossed has crossed by now: A's queue to the
  // hub and the hub's queue to B are both drained, and B's own write, sent
  // after, is applied (B's writer takes its stream in order).
  drain_to_hub(a_bus, a, "end-of-node-a");
  drain_from_hub(b_bus, "end");
  ASSERT_TRUE(
      b_bus.publish_to_stream("db.write.backup", db_write("fleet.probe.b", "written on node-b")).ok());
  EXPECT_TRUE(fenlatch_test::wait_until(
      [&] { return b.config(db::DbKind::Backup, "fleet.probe.b").has_value(); }, 20s));

  EXPECT_EQ(b.config(db::DbKind::Backup, "fleet.probe"), std::nullopt);
  EXPECT_EQ(b.config(db::DbKind::Backup, "session_token"), std::nullopt);
  EXPECT_EQ(b.config(db::DbKind::Backup, "refresh_token"), std::nullopt);
  EXPECT_TRUE(b_bus.received("daemon.progress.events").empty());
  // B's bus still carries its own agents' heartbeats.
  EXPECT_TRUE(b_bus.wait_for_count("heartbeat.*", 1, 20s));

  // The hub heard the nodes' telemetry and nothing else of theirs (its own
  // pings aside): no heartbeat, stop, alert, database write, control
  // request, progress event, trigger, reply or JetStream traffic.
  std::set<std::string> families;
  for (const auto& m : hub_->messages()) {
    if (starts_with(m.subject, "presence.fleet.")) continue;
    families.insert(m.subject.substr(0, m.subject.find('.', m.subject.find('.') + 1)));
    EXPECT_TRUE(starts_with(m.subject, "telemetry.node.") || starts_with(m.subject, "$KV.TELEMETRY."))
        << m.subject;
  }
  EXPECT_TRUE(families.count("telemetry.node")) << ::testing::PrintToString(families);
}

TEST_F(FleetLink, ACommandRunsOnlyOnTheNodeItNamesInEitherEncoding) {
  start_fleet();
  auto& a = fleet_->add_node("node-a");
  auto& b = fleet_->add_node("node-b");
  fenlatch_test::BusPeer a_bus(a.bus_url(), FLEET_TOKEN);
  fenlatch_test::BusPeer b_bus(b.bus_url(), FLEET_TOKEN);
  // A folder that no node has: each started job stops at its first check,
  // which frees the worker for the next command.
  const std::string missing = "/Library/fleet-no-such-folder";

  struct Case {
    const char* name;
    std::string (*payload)(const std::string&, const std::string&);
  };
  const Case cases[] = {{"json", json_start}, {"envelope", envelope_start}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string job = std::string("fleet-") + c.name;
    cloud().publish("commands.node.node-a", c.payload(job, missing));
    EXPECT_TRUE(fenlatch_test::wait_until(
        [&] { return a.worker_log().find(started_line(job)) != std::string::npos; }, 30s))
        << a.worker_log();
    EXPECT_TRUE(wait_idle(a_bus));
  }
  // Subjects that name no single node run nowhere: a deeper one does not
  // even cross, the wildcard tokens reach every node as literal subjects.
  cloud().publish("commands.node.node-a.extra", json_start("fleet-deeper", missing));
  cloud().publish("commands.node.*", json_start("fleet-star", missing));
  cloud().publish("commands.node.>", envelope_start("fleet-rest", missing));
  // A last command for B settles what came before it on B's stream.
  cloud().publish("commands.node.node-b", json_start("fleet-last-b", missing));
  EXPECT_TRUE(fenlatch_test::wait_until(
      [&] { return b.worker_log().find(started_line("fleet-last-b")) != std::string::npos; }, 30s))
      << b.worker_log();
  EXPECT_TRUE(wait_idle(b_bus));
  cloud().publish("commands.node.node-a", json_start("fleet-last-a", missing));
  EXPECT_TRUE(fenlatch_test::wait_until(
      [&] { return a.worker_log().find(started_line("fleet-last-a")) != std::string::npos; }, 30s))
      << a.worker_log();

  const std::string a_log = a.worker_log();
  const std::string b_log = b.worker_log();
  for (const char* job : {"fleet-json", "fleet-envelope", "fleet-last-a"}) {
    EXPECT_EQ(fenlatch_test::occurrences(a_log, started_line(job)), 1u) << job;
    EXPECT_EQ(b_log.find(started_line(job)), std::string::npos) << job;
  }
  EXPECT_EQ(a_log.find(started_line("fleet-last-b")), std::string::npos);
  for (const char* job : {"fleet-deeper", "fleet-star", "fleet-rest"}) {
    EXPECT_EQ(a_log.find(started_line(job)), std::string::npos) << job;
    EXPECT_EQ(b_log.find(started_line(job)), std::string::npos) << job;
  }
  // Each node's stream took its own commands and nothing else: not the
  // other node's, nor the ones that name no single node (the stream keeps a
  // command only until it is handled, so what it took is counted by its
  // last sequence).
  struct Kept {
    fenlatch_test::BusPeer* bus;
    const char* node;
    std::uint64_t commands;
  };
  for (const Kept& k : {Kept{&a_bus, "node-a", 3}, Kept{&b_bus, "node-b", 1}}) {
    SCOPED_TRACE(k.node);
    auto stream = k.bus->stream_info("BACKUP_SERVICE_STREAM");
    ASSERT_TRUE(stream.ok()) << stream.error().message;
    EXPECT_EQ(stream->subjects, (std::vector<std::string>{"trigger.backup", std::string("commands.node.") + k.node}));
    EXPECT_EQ(stream->last_sequence, k.commands);
  }
  for (const auto* log : {&a_log, &b_log}) {
    EXPECT_EQ(log->find("Received remote command on subject: commands.node.*"), std::string::npos) << *log;
    EXPECT_EQ(log->find("Received remote command on subject: commands.node.>"), std::string::npos) << *log;
    EXPECT_EQ(log->find("commands.node.node-a.extra"), std::string::npos) << *log;
  }
  EXPECT_EQ(b_log.find("commands.node.node-a"), std::string::npos) << b_log;
}

// A node without an id (not registered yet, or its row lost) runs no
// command of the fleet and keeps none; a registered node's stream keeps only
// its own commands however many the fleet sends to others; the backup
// worker's progress copy goes out to the hub and, through a hub that gives
// each node its own permissions, comes in to no other node.
TEST_F(FleetLink, ANodeKeepsAndRunsOnlyItsOwnCommandsAndItsProgressCopyReachesTheHub) {
  start_fleet({"node-a", "node-u"});
  auto& a = fleet_->add_node("node-a");
  auto& unregistered = fleet_->add_node("", {}, "node-u");
  fenlatch_test::BusPeer a_bus(a.bus_url(), FLEET_TOKEN);
  fenlatch_test::BusPeer u_bus(unregistered.bus_url(), FLEET_TOKEN, {"telemetry.>", "presence.fleet.copy"});
  const std::string missing = "/Library/fleet-no-such-folder";
  const auto stream_of = [](fenlatch_test::BusPeer& peer) {
    return peer.stream_info("BACKUP_SERVICE_STREAM");
  };

  // The node without an id: node A's command runs on A alone.
  cloud().publish("commands.node.node-a", json_start("fleet-for-a", missing));
  EXPECT_TRUE(fenlatch_test::wait_until(
      [&] { return a.worker_log().find(started_line("fleet-for-a")) != std::string::npos; }, 30s))
      << a.worker_log();
  ASSERT_TRUE(wait_idle(a_bus));

  // A thousand commands for a node that is not here.
  auto before = stream_of(a_bus);
  ASSERT_TRUE(before.ok()) << before.error().message;
  for (int i = 0; i < 1000; ++i) {
    cloud().publish("commands.node.node-z", envelope_start("fleet-z-" + std::to_string(i), missing));
  }
  // A's own command after them: once it has run, whatever of the thousand
  // could have reached A's stream has.
  cloud().publish("commands.node.node-a", envelope_start("fleet-after-z", missing));
  EXPECT_TRUE(fenlatch_test::wait_until(
      [&] { return a.worker_log().find(started_line("fleet-after-z")) != std::string::npos; }, 60s))
      << a.worker_log();
  auto after = stream_of(a_bus);
  auto unregistered_stream = stream_of(u_bus);
  ASSERT_TRUE(after.ok() && unregistered_stream.ok());
  std::cout << "[fleet figure] node-a command stream before 1000 commands for node-z: last sequence "
            << before->last_sequence << "; after: last sequence " << after->last_sequence
            << "; node without id: messages " << unregistered_stream->messages << std::endl;
  // A's stream took A's one command, none of the thousand.
  EXPECT_EQ(after->last_sequence, before->last_sequence + 1);
  EXPECT_EQ(unregistered_stream->subjects, std::vector<std::string>{"trigger.backup"});
  EXPECT_EQ(unregistered_stream->messages, 0u);
  const std::string u_log = unregistered.worker_log();
  for (const char* job : {"fleet-for-a", "fleet-after-z", "fleet-z-0"}) {
    EXPECT_EQ(u_log.find(started_line(job)), std::string::npos) << job << "\n" << u_log;
  }
  EXPECT_EQ(unregistered.outbox_rows("backup_job_runs"), 0u);
  EXPECT_EQ(fenlatch_test::occurrences(a.worker_log(), "Received remote command on subject: commands.node.node-z"),
            0u);

  // The progress copy goes to the hub, and not to the other node, although
  // a local listener there takes every telemetry subject: A's copy names
  // A's files.
  a_bus.publish("telemetry.backup.node-a", "progress copy of node-a");
  EXPECT_TRUE(hub_->wait_for(
      [](const RecordedMessage& m) {
        return m.subject == "telemetry.backup.node-a" && m.data == "progress copy of node-a";
      },
      20s));
  cloud().publish("telemetry.backup.node-z", "progress copy of node-z");
  drain_from_hub(u_bus, "copy");
  for (const auto& payload : u_bus.received("telemetry.>")) {
    EXPECT_FALSE(starts_with(payload, "progress copy of")) << payload;
  }
}

// A command published from the hub with a reply subject under the node's
// fleet reply prefix is answered through the link: stored, and once the
// node's command queue is full, refused. Through a hub that gives each node
// its own permissions, no node hears the fleet's replies (another node's, or
// anything the hub says there), and what a client on a node publishes there
// itself never reaches the hub.
TEST_F(FleetLink, TheFleetIsToldWhetherANodeStoredOrRefusedItsCommandAndNoOtherNodeHearsOrAnswers) {
  start_fleet({"node-a", "node-b"});
  auto& a = fleet_->add_node("node-a");
  auto& b = fleet_->add_node("node-b");
  fenlatch_test::BusPeer a_bus(a.bus_url(), FLEET_TOKEN,
                               {"_FLEET_REPLY.>", "_FLEET_REPLY_LOCAL.>", "presence.fleet.replies"});
  fenlatch_test::BusPeer b_bus(b.bus_url(), FLEET_TOKEN);
  const std::string missing = "/Library/fleet-no-such-folder";
  // Each worker's stream takes its node's commands.
  for (const auto& each : {std::pair{&a_bus, "node-a"}, std::pair{&b_bus, "node-b"}}) {
    fenlatch_test::BusPeer* peer = each.first;
    const char* node = each.second;
    const std::string own = std::string("commands.node.") + node;
    EXPECT_TRUE(fenlatch_test::wait_until(
        [&] {
          auto stream = peer->stream_info("BACKUP_SERVICE_STREAM");
          return stream.ok() && std::find(stream->subjects.begin(), stream->subjects.end(), own) !=
                                    stream->subjects.end();
        },
        60s))
        << node;
  }
  // A's worker takes nothing from its queue meanwhile, so that the queue
  // fills.
  const auto workers = a.pids_named("snapwright");
  ASSERT_EQ(workers.size(), 1u);
  ASSERT_EQ(::kill(*workers.begin(), SIGSTOP), 0);

  const auto answer = [&](const std::string& reply) {
    return hub_->wait_for([&](const RecordedMessage& m) { return m.subject == reply; }, 20s);
  };
  publish_with_reply(fleet_->hub_url(), "commands.node.node-a", "_FLEET_REPLY.node-a.1",
                     json_start("fleet-told", missing));
  const auto stored = answer("_FLEET_REPLY.node-a.1");
  ASSERT_TRUE(stored.has_value());
  const json stored_ack = json::parse(stored->data);
  EXPECT_EQ(stored_ack.value("stream", ""), "BACKUP_SERVICE_STREAM") << stored->data;
  EXPECT_FALSE(stored_ack.contains("error")) << stored->data;

  // The rest of the queue filled on the node itself.
  auto before = a_bus.stream_info("BACKUP_SERVICE_STREAM");
  ASSERT_TRUE(before.ok()) << before.error().message;
  ASSERT_GT(before->limits.max_messages, 0);
  for (auto n = static_cast<std::int64_t>(before->messages); n < before->limits.max_messages; ++n) {
    auto kept = a_bus.publish_to_stream("commands.node.node-a", json_start("fleet-fill", missing));
    ASSERT_TRUE(kept.ok()) << n << ": " << kept.error().message;
  }
  publish_with_reply(fleet_->hub_url(), "commands.node.node-a", "_FLEET_REPLY.node-a.2",
                     json_start("fleet-refused", missing));
  const auto refused = answer("_FLEET_REPLY.node-a.2");
  ASSERT_TRUE(refused.has_value());
  const json refused_ack = json::parse(refused->data);
  ASSERT_TRUE(refused_ack.contains("error")) << refused->data;
  EXPECT_EQ(refused_ack["error"].value("description", ""), "maximum messages exceeded") << refused->data;

  // Another node's reply, and one the hub sends under A's own prefix.
  publish_with_reply(fleet_->hub_url(), "commands.node.node-b", "_FLEET_REPLY.node-b.1",
                     json_start("fleet-told-b", missing));
  ASSERT_TRUE(answer("_FLEET_REPLY.node-b.1").has_value());
  cloud().publish("_FLEET_REPLY.node-a.3", "said on the hub");
  // A client on A answers in B's place.
  a_bus.publish("_FLEET_REPLY.node-b.2", "answered by node-a");
  drain_to_hub(a_bus, a, "replies-out");
  drain_from_hub(a_bus, "replies");

  for (const auto& m : hub_->messages()) {
    EXPECT_NE(m.subject, "_FLEET_REPLY.node-b.2") << m.data;
    EXPECT_FALSE(starts_with(m.subject, "_FLEET_REPLY_LOCAL.")) << m.subject;
  }
  // Each subject A's listener records is read apart from the others, so
  // the drains above, seen on another subject, say nothing of how far it
  // has read these two: it is waited for on each.
  // A heard its own two answers and nothing of the fleet's.
  EXPECT_TRUE(a_bus.wait_for_count("_FLEET_REPLY.>", 2, 20s));
  EXPECT_EQ(a_bus.received("_FLEET_REPLY.>"), (std::vector<std::string>{stored->data, refused->data}));
  // What its client published stayed on A, under the subject it is turned
  // aside to: a last answer of its own, turned aside after it, comes to
  // the listener behind it.
  a_bus.publish("_FLEET_REPLY.node-b.3", "last answered by node-a");
  EXPECT_TRUE(a_bus.wait_for_count("_FLEET_REPLY_LOCAL.>", 2, 20s));
  EXPECT_EQ(a_bus.received("_FLEET_REPLY_LOCAL.>"),
            (std::vector<std::string>{"answered by node-a", "last answered by node-a"}));
}

// A client on a node may listen to anything, a wildcard over the whole bus
// or over every node's commands among it: the node still answers the fleet
// for every command, and still sends its progress copies, while the listener
// is open and after it has closed.
TEST_F(FleetLink, NoLocalListenerSilencesANodesAnswersToTheFleet) {
  start_fleet();
  auto& a = fleet_->add_node("node-a");
  auto& b = fleet_->add_node("node-b");
  constexpr int PER_ROUND = 5;
  struct Listener {
    fenlatch_test::FleetNode* node;
    const char* subject;
  };
  const Listener listeners[] = {{&a, ">"}, {&b, "commands.node.>"}};
  std::size_t sent = 0;
  std::size_t told = 0;
  std::size_t stored = 0;
  std::size_t copies = 0;
  // Every command of a round is told, and a progress copy the node's
  // client sends reaches the hub.
  const auto round = [&](fenlatch_test::FleetNode& node, fenlatch_test::BusPeer& node_bus,
                         const std::string& name) {
    SCOPED_TRACE(node.node_id() + " " + name);
    const Told t = tell(node.node_id(), name, PER_ROUND);
    sent += PER_ROUND;
    told += t.total();
    stored += t.stored;
    EXPECT_EQ(t.total(), static_cast<std::size_t>(PER_ROUND));
    const std::string copy_subject = "telemetry.backup." + node.node_id();
    const std::string copy = "progress copy " + name;
    node_bus.publish(copy_subject, copy);
    const bool arrived =
        hub_->wait_for([&](const RecordedMessage& m) { return m.subject == copy_subject && m.data == copy; },
                       20s)
            .has_value();
    copies += arrived ? 1 : 0;
    EXPECT_TRUE(arrived);
  };
  for (const Listener& l : listeners) {
    SCOPED_TRACE(l.subject);
    fenlatch_test::BusPeer node_bus(l.node->bus_url(), FLEET_TOKEN);
    round(*l.node, node_bus, "before");
    auto listener = std::make_unique<fenlatch_test::BusPeer>(l.node->bus_url(), FLEET_TOKEN,
                                                             std::vector<std::string>{l.subject});
    round(*l.node, node_bus, "during");
    // The listener hears the node's commands: it did listen while they
    // came.
    EXPECT_TRUE(listener->wait_for_count(l.subject, PER_ROUND, 20s));
    listener.reset();
    round(*l.node, node_bus, "after");
  }
  std::cout << "[fleet figure] commands sent from the hub: " << sent << "; told: " << told << " (stored "
            << stored << ", refused " << told - stored << "); progress copies at the hub: " << copies
            << " of " << 3 * std::size(listeners) << std::endl;
}

// Through a hub that gives each node's leaf user its own permissions (the
// README's), each node's frames, disk history, progress copies and the
// answers to its commands reach the hub, and its commands and the viewers'
// presence pings reach the node; a client on one node, listening to
// everything, hears nothing of the other's commands, and what it says in the
// other's name (a frame, a progress copy, an answer under the other's reply
// prefix, its own node's stream made to answer there) never reaches the hub.
TEST_F(FleetLink, AHubWithPerNodePermissionsCarriesEachNodesOwnTrafficAndKeepsTheNodesApart) {
  start_fleet({"node-a", "node-b"});
  auto& a = fleet_->add_node("node-a");
  auto& b = fleet_->add_node("node-b");
  constexpr int COMMANDS = 5;
  std::vector<std::string> presence(std::begin(fenlatch_core::subjects::PRESENCE_SUBJECTS),
                                    std::end(fenlatch_core::subjects::PRESENCE_SUBJECTS));
  std::vector<std::string> a_subjects = presence;
  a_subjects.push_back("presence.fleet.forged-end");
  fenlatch_test::BusPeer a_bus(a.bus_url(), FLEET_TOKEN, a_subjects);
  fenlatch_test::BusPeer b_bus(b.bus_url(), FLEET_TOKEN, presence);
  fenlatch_test::BusPeer a_spy(a.bus_url(), FLEET_TOKEN,
                               {">", "commands.>", "commands.node.node-b", "_FLEET_REPLY.>", "telemetry.>"});

  // Frames of both nodes, from their telemetry agents.
  for (auto* node : {&a, &b}) {
    const std::string subject = "telemetry.node." + node->node_id();
    EXPECT_TRUE(hub_->wait_for([&](const RecordedMessage& m) { return m.subject == subject; }, 30s))
        << subject << "\n"
        << node->output();
  }
  // Disk history and progress copies, from a client on each node.
  for (const auto& each : {std::pair{&a_bus, &a}, std::pair{&b_bus, &b}}) {
    fenlatch_test::BusPeer* peer = each.first;
    const std::string id = each.second->node_id();
    for (const std::string& subject :
         {std::string("telemetry.node.disk_history"), "telemetry.backup." + id}) {
      const std::string data = subject + " of " + id;
      peer->publish(subject, data);
      EXPECT_TRUE(hub_->wait_for(
          [&](const RecordedMessage& m) { return m.subject == subject && m.data == data; }, 20s))
          << data;
    }
  }
  // Presence pings on each subject the telemetry agent listens to.
  std::size_t pings = 0;
  for (const std::string& filter : presence) {
    std::string subject = filter;
    for (auto& c : subject) {
      if (c == '*' || c == '>') c = 'p';
    }
    cloud().publish(subject, "ping " + filter);
  }
  for (auto* peer : {&a_bus, &b_bus}) {
    for (const std::string& filter : presence) {
      const bool heard = peer->wait_for_count(filter, 1, 20s);
      EXPECT_TRUE(heard) << filter;
      pings += heard ? 1 : 0;
    }
  }
  // Commands told on both nodes.
  const Told told_a = tell("node-a", "own", COMMANDS);
  const Told told_b = tell("node-b", "own", COMMANDS);
  EXPECT_EQ(told_a.total(), static_cast<std::size_t>(COMMANDS));
  EXPECT_EQ(told_b.total(), static_cast<std::size_t>(COMMANDS));

  // A client on A in B's place.
  const std::string forged = "forged by node-a";
  std::size_t forged_attempts = 0;
  for (int i = 0; i < COMMANDS; ++i) {
    const std::string n = std::to_string(i);
    a_bus.publish("telemetry.node.node-b", forged + " frame " + n);
    a_bus.publish("telemetry.backup.node-b", forged + " copy " + n);
    a_bus.publish("_FLEET_REPLY.node-b.forged-" + n, forged + " reply " + n);
    // A's own stream answers under B's prefix.
    publish_with_reply(a.bus_url(), "commands.node.node-a", "_FLEET_REPLY.node-b.forged-ack-" + n,
                       json_start("fleet-forged-" + n, "/Library/fleet-no-such-folder"), FLEET_TOKEN);
    forged_attempts += 4;
  }
  // A's stream did answer there, on A: its answers to those commands, with
  // the ones to A's own, are all A's listener heard under the reply prefix.
  EXPECT_TRUE(a_spy.wait_for_count("_FLEET_REPLY.>", 2 * COMMANDS, 20s));
  // Whatever of that could reach the hub has: a later frame of A's and a
  // later answer of A's stream have.
  drain_to_hub(a_bus, a, "forged-end");
  EXPECT_EQ(tell("node-a", "after", 1).total(), 1u);
  drain_from_hub(a_bus, "forged-end");
  EXPECT_TRUE(a_spy.wait_for_count("_FLEET_REPLY.>", 2 * COMMANDS + 1, 20s));

  std::size_t forged_at_hub = 0;
  for (const auto& m : hub_->messages()) {
    const bool in_b_name =
        starts_with(m.subject, "_FLEET_REPLY.node-b.forged") || m.data.find(forged) != std::string::npos;
    forged_at_hub += in_b_name ? 1 : 0;
    EXPECT_FALSE(in_b_name) << m.subject << " " << m.data;
  }
  // A heard nothing of B's commands (nor of B's answers): every answer it
  // heard is its own stream's.
  std::size_t b_commands_heard = 0;
  for (const auto& data : a_spy.received(">")) {
    b_commands_heard += data.find("fleet-node-b-") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(b_commands_heard, 0u);
  EXPECT_TRUE(a_spy.received("commands.node.node-b").empty());
  EXPECT_EQ(a_spy.received("_FLEET_REPLY.>").size(), static_cast<std::size_t>(2 * COMMANDS + 1));
  // The password each leaf logs in with stays out of its node's log.
  for (auto* node : {&a, &b}) {
    const std::string out = node->output();
    EXPECT_NE(out.find("NATS Leaf Node bridge enabled"), std::string::npos) << out;
    EXPECT_EQ(out.find(fenlatch_test::Fleet::leaf_password(node->node_id())), std::string::npos) << out;
  }
  std::cout << "[fleet figure] per-node hub: commands told node-a " << told_a.total() << " of " << COMMANDS
            << ", node-b " << told_b.total() << " of " << COMMANDS << "; presence pings heard " << pings
            << " of " << 2 * presence.size() << "; node-b commands heard on node-a: " << b_commands_heard
            << "; forged by node-a: " << forged_attempts << ", reached the hub: " << forged_at_hub
            << std::endl;
}

// A hub made from README.md's own block lets in nothing without a login: a
// leaf link that names no user or a wrong password, a node's user on a plain
// client connection, a client at the hub's port without a login. Each is
// refused or hears nothing of node B (its commands, answers, frames,
// progress copies) and gets nothing through in B's name (a frame, a copy, an
// answer, a command), while B's own traffic flows and a leaf that logs in as
// B, with the same probe, does hear B's commands.
TEST_F(FleetLink, AHubMadeFromTheReadmeLetsInNothingWithoutALogin) {
  start_fleet({"node-a", "node-b"});
  auto& b = fleet_->add_node("node-b");
  constexpr int COMMANDS = 5;
  const std::string b_password = fenlatch_test::Fleet::leaf_password("node-b");

  std::vector<Probe> probes;
  probes.push_back(probe_leaf("a leaf without a user", "", fenlatch_test::LEAF_LINK_UP));
  probes.push_back(probe_leaf("a leaf with a wrong password", "node-b:wrong-" + b_password + "@",
                              "Authorization Violation"));
  probes.push_back(probe_client("node-b's login on a plain client connection",
                                "nats://node-b:" + b_password + "@127.0.0.1:4222"));
  probes.push_back(probe_client("a client at the hub's port without a login", fleet_->hub_url_without_login()));
  // The same probe through a leaf that logs in as B: it is let in and hears
  // B's commands, so the probe would see what the others let through.
  Probe own = probe_leaf("node-b's own leaf", "node-b:" + b_password + "@", fenlatch_test::LEAF_LINK_UP);
  fenlatch_test::BusPeer b_bus(b.bus_url(), FLEET_TOKEN);
  const std::uint64_t pings = ping_until_heard("node-b", own);

  const std::size_t forgeries = forge(probes, "node-b", COMMANDS);

  // B's own traffic: its frames and a progress copy reach the hub, its
  // commands are told and heard by the probe that logged in as B.
  EXPECT_TRUE(hub_->wait_for([](const RecordedMessage& m) { return m.subject == "telemetry.node.node-b"; }, 30s))
      << b.output();
  b_bus.publish("telemetry.backup.node-b", "progress copy of node-b");
  EXPECT_TRUE(hub_->wait_for(
      [](const RecordedMessage& m) {
        return m.subject == "telemetry.backup.node-b" && m.data == "progress copy of node-b";
      },
      20s));
  const Told told = tell("node-b", "own", COMMANDS);
  EXPECT_EQ(told.stored, static_cast<std::size_t>(COMMANDS));
  EXPECT_TRUE(fenlatch_test::wait_until(
      [&] {
        return own.intruder->heard("commands.node.node-b", "fleet-node-b-own-" + std::to_string(COMMANDS - 1));
      },
      20s));

  // B's stream took the pings and B's own commands, nothing forged.
  const ProbeOutcome probed = outcome(probes, b, b_bus, pings + COMMANDS);
  // B's leaf logs in with its user and password, and its log says so.
  EXPECT_NE(b.output().find("[Watchdog] NATS Leaf Node bridge enabled -> Target: "
                            "nats-leaf://node-b:xxxxx@10.77.0.1:7422 (authenticated by user and password)"),
            std::string::npos)
      << b.output();
  std::cout << "[fleet figure] README hub: probes " << probes.size() << ", admitted " << probed.admitted
            << " (as no user of the fleet); messages of node-b they heard: " << probed.heard
            << "; sent in node-b's name: " << forgeries << ", reached the hub or node-b: " << probed.forged
            << "; node-b commands told " << told.total()
            << " of " << COMMANDS << std::endl;
}

// A hub in operator mode, each node's user signed by the fleet account's
// scoped key: two nodes' leafs log in with their credentials files and
// carry their own traffic; neither a client on node A nor a probe without
// B's credentials (a leaf without a credentials file, a leaf whose user
// another operator signed, A's file on a plain client connection, a client
// without a login) hears or says anything of B's; a third node,
// whose user is made while the hub runs, is told its commands with no
// reload of the hub.
TEST_F(FleetLink, AHubInOperatorModeKeepsTheNodesApartAndTakesANewNodeWithoutAReload) {
  start_operator_fleet();
  auto& a = fleet_->add_node("node-a");
  auto& b = fleet_->add_node("node-b");
  constexpr int COMMANDS = 3;
  const pid_t hub_pid = fleet_->hub_pid();
  fenlatch_test::BusPeer a_bus(a.bus_url(), FLEET_TOKEN);
  fenlatch_test::BusPeer b_bus(b.bus_url(), FLEET_TOKEN);
  fenlatch_test::BusPeer a_spy(a.bus_url(), FLEET_TOKEN, {">"});

  std::vector<Probe> probes;
  probes.push_back(probe_leaf("a leaf without credentials", "", "Authorization Violation"));
  probes.push_back(probe_leaf("a leaf whose user another operator signed", "", "Authorization Violation",
                              fleet_->make_user("node-b", fenlatch_test::Fleet::Signer::Stranger).string()));
  // nats-server 2.9.10 does not hold a scoped key's users to the
  // template's connection types: another node's file logs in on a plain
  // connection, with that node's lists alone.
  probes.push_back(probe_client("node-a's credentials on a plain client connection", fleet_->hub_url_without_login(),
                                fleet_->make_user("node-a").string(), false));
  probes.push_back(probe_client("a client at the hub's port without a login", fleet_->hub_url_without_login()));
  // The same probe through a leaf with node B's credentials hears B's
  // commands.
  Probe own = probe_leaf("node-b's own leaf", "", fenlatch_test::LEAF_LINK_UP, fleet_->make_user("node-b").string());
  const std::uint64_t pings = ping_until_heard("node-b", own);
  std::size_t forgeries = forge(probes, "node-b", COMMANDS);
  // A client on A in B's place: a frame, a progress copy, an answer.
  for (int i = 0; i < COMMANDS; ++i) {
    const std::string mark = "forged by node-a " + std::to_string(i);
    a_bus.publish("telemetry.node.node-b", mark);
    a_bus.publish("telemetry.backup.node-b", mark);
    a_bus.publish("_FLEET_REPLY.node-b.forged-by-a-" + std::to_string(i), mark);
    forgeries += 3;
  }

  // Each node's own traffic: frames, a progress copy, commands told.
  for (auto* node : {&a, &b}) {
    const std::string subject = "telemetry.node." + node->node_id();
    EXPECT_TRUE(hub_->wait_for([&](const RecordedMessage& m) { return m.subject == subject; }, 30s))
        << subject << "\n"
        << node->output();
  }
  for (const auto& each : {std::pair{&a_bus, "node-a"}, std::pair{&b_bus, "node-b"}}) {
    const std::string subject = std::string("telemetry.backup.") + each.second;
    const std::string copy = std::string("progress copy of ") + each.second;
    each.first->publish(subject, copy);
    EXPECT_TRUE(
        hub_->wait_for([&](const RecordedMessage& m) { return m.subject == subject && m.data == copy; }, 20s))
        << subject;
  }
  const Told told_a = tell("node-a", "own", COMMANDS);
  const Told told_b = tell("node-b", "own", COMMANDS);
  EXPECT_EQ(told_a.stored, static_cast<std::size_t>(COMMANDS));
  EXPECT_EQ(told_b.stored, static_cast<std::size_t>(COMMANDS));
  EXPECT_TRUE(fenlatch_test::wait_until(
      [&] {
        return own.intruder->heard("commands.node.node-b", "fleet-node-b-own-" + std::to_string(COMMANDS - 1));
      },
      20s));

  // A third node, its user made now: the hub, never reloaded, tells it its
  // commands.
  auto& c = fleet_->add_node("node-c");
  const Told told_c = tell("node-c", "new", COMMANDS);
  EXPECT_EQ(told_c.stored, static_cast<std::size_t>(COMMANDS));
  EXPECT_TRUE(fenlatch_test::wait_until(
      [&] { return c.worker_log().find(started_line("fleet-node-c-new-0")) != std::string::npos; }, 30s))
      << c.worker_log();
  EXPECT_EQ(fleet_->hub_pid(), hub_pid);
  EXPECT_EQ(fleet_->hub_log().find("Reloaded"), std::string::npos) << fleet_->hub_log();

  // Nothing of B reached A or the probes, nothing said in B's name reached
  // the hub or B.
  std::size_t b_heard_on_a = 0;
  for (const auto& data : a_spy.received(">")) {
    b_heard_on_a += data.find("fleet-node-b-") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(b_heard_on_a, 0u);
  const ProbeOutcome probed = outcome(probes, b, b_bus, pings + COMMANDS);
  // The leaf logs in with its credentials file, and the log says so.
  for (auto* node : {&a, &b, &c}) {
    EXPECT_NE(node->output().find("[Watchdog] NATS Leaf Node bridge enabled -> Target: nats-leaf://10.77.0.1:7422 "
                                  "(authenticated)"),
              std::string::npos)
        << node->output();
  }
  std::cout << "[fleet figure] operator-mode hub: commands told node-a " << told_a.total() << ", node-b "
            << told_b.total() << ", node-c (added without a reload) " << told_c.total() << " of " << COMMANDS
            << " each; probes " << probes.size() << ", admitted " << probed.admitted
            << "; messages of node-b heard by them " << probed.heard << ", on node-a " << b_heard_on_a
            << "; sent in node-b's name " << forgeries << ", reached the hub or node-b " << probed.forged << std::endl;
}

TEST_F(FleetLink, ANodeRestartsAndStopsAloneAndItsFrozenAgentIsReplaced) {
  start_fleet();
  auto& a = fleet_->add_node("node-a");
  auto& b = fleet_->add_node("node-b");
  const auto b_before = agent_pids(b);
  for (const auto& [name, pids] : b_before) ASSERT_EQ(pids.size(), 1u) << name;

  // A frozen agent on A: its heartbeat stops, and heartbeats of the same
  // name from B no longer keep it fresh. A replaces it.
  const auto frozen = a.pids_named("ledgerkeep");
  ASSERT_EQ(frozen.size(), 1u);
  ASSERT_EQ(::kill(*frozen.begin(), SIGSTOP), 0);
  EXPECT_TRUE(fenlatch_test::wait_until(
      [&] {
        const auto now = a.pids_named("ledgerkeep");
        return now.size() == 1 && *now.begin() != *frozen.begin();
      },
      90s))
      << a.output();
  // The new writer set itself up on A's bus.
  EXPECT_TRUE(fenlatch_test::wait_until(
      [&] {
        return fenlatch_test::occurrences(a.output(), "Listening for reliable database write requests on stream") >= 2;
      },
      30s));

  // A stops: its stop request stays on A.
  EXPECT_TRUE(a.stop()) << a.output();
  EXPECT_EQ(a.watchdog_pid(), 0);
  // B still has every agent it had, under the same process ids, and its
  // agents still work: a write on B is applied.
  fenlatch_test::BusPeer b_bus(b.bus_url(), FLEET_TOKEN);
  ASSERT_TRUE(b_bus.publish_to_stream("db.write.backup", db_write("fleet.after", "still here")).ok());
  EXPECT_TRUE(fenlatch_test::wait_until(
      [&] { return b.config(db::DbKind::Backup, "fleet.after").has_value(); }, 20s));
  EXPECT_EQ(agent_pids(b), b_before);
  const std::string b_out = b.output();
  EXPECT_EQ(b_out.find("Received NATS system shutdown request"), std::string::npos) << b_out;
}

TEST_F(FleetLink, AFailedPullIsLoggedAndALaterCommandStillStartsItsJob) {
  start_fleet();
  auto& a = fleet_->add_node("node-a");
  fenlatch_test::BusPeer a_bus(a.bus_url(), FLEET_TOKEN);
  const std::string missing = "/Library/fleet-no-such-folder";
  cloud().publish("commands.node.node-a", json_start("fleet-before", missing));
  ASSERT_TRUE(fenlatch_test::wait_until(
      [&] { return a.worker_log().find(started_line("fleet-before")) != std::string::npos; }, 30s))
      << a.worker_log();
  ASSERT_TRUE(wait_idle(a_bus));

  // The worker's consumer is taken away under its pull.
  auto deleted = a_bus.call([](bus::Client& client) -> asio::awaitable<fenlatch_core::Status> {
    auto js = client.jetstream();
    if (!js) co_return js.error();
    co_return co_await js->delete_consumer("BACKUP_SERVICE_STREAM", "backup-service-consumer");
  });
  ASSERT_TRUE(deleted.ok()) << deleted.error().message;
  EXPECT_TRUE(fenlatch_test::wait_until(
      [&] {
        return a.worker_log().find("Trigger and remote-command consumer resumed.") != std::string::npos;
      },
      60s))
      << a.worker_log();

  cloud().publish("commands.node.node-a", envelope_start("fleet-after", missing));
  EXPECT_TRUE(fenlatch_test::wait_until(
      [&] { return a.worker_log().find(started_line("fleet-after")) != std::string::npos; }, 30s))
      << a.worker_log();
  const std::string log = a.worker_log();
  // The consumer made anew starts after what the worker had taken: nothing
  // runs twice.
  EXPECT_EQ(fenlatch_test::occurrences(log, started_line("fleet-before")), 1u) << log;
  const bool failure_logged = log.find("Error pulling message from JetStream: ") != std::string::npos ||
                              log.find("Trigger and remote-command consumer ended.") != std::string::npos;
  EXPECT_TRUE(failure_logged) << log;
}

}  // namespace
