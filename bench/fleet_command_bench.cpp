// How soon a remote command reaches the backup worker of a node in a fleet
// (target: within a second of its arrival on the node). N whole suites are
// linked to one hub, as FleetLink's cases link them; the cloud's side
// publishes each node a backup command on "commands.node.<id>" every GAP
// seconds, more than the 30 s a pull request waits at the server, so that
// every command meets a pull loop whose earlier request has expired (where
// a late expiry answer once left a command waiting up to 30 s). A command's
// time runs from its arrival on the node's bus to the worker's
// acknowledgement of it (sent once the command is dispatched); both are
// timed by the bench's own clients of that bus. The anchor, measured on the
// same nodes in the same run: a control request's round trip to the same
// worker ("get_status" on "daemon.backup.control").
//
// Run inside the sandbox (the nodes use the product's fixed paths and port):
//   scripts/sandbox build/bin/fleet_command_bench [nodes, default 15] [commands per node, default 4]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fenlatch_test/bus_peer.hpp"
#include "fenlatch_test/bus_recorder.hpp"
#include "fenlatch_test/fleet.hpp"
#include "fenlatch_test/support.hpp"

using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* FLEET_TOKEN = "fleet-bench-token";
constexpr const char* ACKS = "$JS.ACK.BACKUP_SERVICE_STREAM.backup-service-consumer.>";
constexpr double TARGET_S = 1.0;
// Between two commands of one node: beyond the pull request's 30 s expiry.
constexpr auto GAP = 35s;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

struct Node {
  fenlatch_test::FleetNode* node = nullptr;
  std::unique_ptr<fenlatch_test::BusRecorder> arrivals;
  std::unique_ptr<fenlatch_test::BusRecorder> acks;
  std::unique_ptr<fenlatch_test::BusPeer> bus;
};

}  // namespace

int main(int argc, char** argv) {
  if (!fenlatch_test::in_sandbox()) {
    std::fprintf(stderr, "run it inside scripts/sandbox: the nodes use the product's fixed paths and port\n");
    return 2;
  }
  const int node_count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const int per_node = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;

  fenlatch_test::Fleet fleet(FLEET_TOKEN);
  fenlatch_test::BusPeer cloud(fleet.hub_url(), "");
  std::vector<Node> nodes(static_cast<std::size_t>(node_count));
  const auto started = Clock::now();
  for (int i = 0; i < node_count; ++i) {
    Node& n = nodes[static_cast<std::size_t>(i)];
    n.node = &fleet.add_node("bench-node-" + std::to_string(i));
    n.arrivals = std::make_unique<fenlatch_test::BusRecorder>(n.node->bus_url(), FLEET_TOKEN,
                                                              "commands.node." + n.node->node_id());
    n.acks = std::make_unique<fenlatch_test::BusRecorder>(n.node->bus_url(), FLEET_TOKEN, ACKS);
    n.bus = std::make_unique<fenlatch_test::BusPeer>(n.node->bus_url(), FLEET_TOKEN);
    if (!n.arrivals->wait_connected() || !n.acks->wait_connected()) {
      std::fprintf(stderr, "node %d: the bench's clients could not connect\n", i);
      return 1;
    }
  }
  std::printf("%d nodes up in %.1f s; %d commands each, %lld s apart\n", node_count,
              std::chrono::duration<double>(Clock::now() - started).count(), per_node,
              static_cast<long long>(std::chrono::seconds(GAP).count()));
  std::fflush(stdout);

  // Commands spread over the gap, node after node; each node's control
  // round trip is measured halfway between two of its commands.
  const std::string status = json{{"command", "get_status"}, {"token", FLEET_TOKEN}}.dump();
  std::vector<double> round_trips;
  const auto t0 = Clock::now();
  const auto slot = GAP / node_count;
  for (int round = 0; round < per_node; ++round) {
    for (int i = 0; i < node_count; ++i) {
      Node& n = nodes[static_cast<std::size_t>(i)];
      std::this_thread::sleep_until(t0 + round * GAP + i * slot);
      const std::string job = "bench-" + std::to_string(i) + "-" + std::to_string(round);
      const json start = {{"StartBackup", {{"jobId", job}, {"paths", {"/Library/fleet-no-such-folder"}}}}};
      cloud.publish("commands.node." + n.node->node_id(), start.dump());
      const auto asked = Clock::now();
      if (n.bus->request("daemon.backup.control", status, 10s)) round_trips.push_back(ms(Clock::now() - asked));
    }
  }

  // Each command's arrival, and the acknowledgement of the stream message
  // it became (the k-th command of a node is its stream's k-th message).
  std::vector<double> latencies;
  int missing = 0;
  int late = 0;
  for (int i = 0; i < node_count; ++i) {
    Node& n = nodes[static_cast<std::size_t>(i)];
    for (int k = 1; k <= per_node; ++k) {
      const std::string seq_token = "." + std::to_string(k) + ".";
      auto ack = n.acks->wait_for(
          [&](const fenlatch_test::RecordedMessage& m) {
            // $JS.ACK.<stream>.<consumer>.<delivered>.<stream seq>.<consumer seq>...
            std::size_t dot = 0;
            for (int skip = 0; skip < 5 && dot != std::string::npos; ++skip) dot = m.subject.find('.', dot + 1);
            return m.data == "+ACK" && dot != std::string::npos && m.subject.compare(dot, seq_token.size(), seq_token) == 0;
          },
          60s);
      const auto arrivals = n.arrivals->messages();
      if (!ack || arrivals.size() < static_cast<std::size_t>(k)) {
        ++missing;
        std::printf("node %d command %d: %s\n", i, k, ack ? "never arrived" : "never acknowledged");
        continue;
      }
      const double took = ms(ack->at - arrivals[static_cast<std::size_t>(k - 1)].at);
      latencies.push_back(took);
      if (took > TARGET_S * 1000) {
        ++late;
        std::printf("node %d command %d: acknowledged %.0f ms after its arrival\n", i, k, took);
      }
    }
  }

  const double p50 = percentile(latencies, 0.5);
  const double p99 = percentile(latencies, 0.99);
  const double worst = latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end());
  const double anchor = percentile(round_trips, 0.99);
  std::printf("commands: %zu handed over, %d missing, %d over %.0f s\n", latencies.size(), missing, late, TARGET_S);
  std::printf("arrival -> worker's acknowledgement: p50 %.1f ms, p99 %.1f ms, worst %.1f ms\n", p50, p99, worst);
  std::printf("anchor, control round trip to the same workers: p50 %.1f ms, p99 %.1f ms (%zu)\n",
              percentile(round_trips, 0.5), anchor, round_trips.size());
  std::printf("ratio p99 / anchor p99: %.2f; worst against the %.0f s target: %.3f\n",
              anchor > 0 ? p99 / anchor : 0.0, TARGET_S, worst / (TARGET_S * 1000));
  return missing == 0 && late == 0 ? 0 : 1;
}
