#include "fenlatch_test/fleet.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>

#include "fenlatch_core/process.hpp"
#include "fenlatch_test/bus_peer.hpp"
#include "fenlatch_test/processes.hpp"
#include "fenlatch_test/support.hpp"

namespace fenlatch_test {

namespace fs = std::filesystem;
namespace proc = fenlatch_core::process;
using namespace std::chrono_literals;

namespace {

constexpr const char* BRIDGE = "fleet0";
constexpr const char* HUB_ADDRESS = "10.77.0.1";
constexpr int HUB_CLIENT_PORT = 4222;
constexpr int HUB_LEAF_PORT = 7422;
constexpr std::uint16_t NODE_BUS_PORT = 34222;
constexpr const char* NODE_DATA_DIR = "/Library/Application Support/fenLatch";
constexpr const char* NODE_LEAF_CREDENTIALS = "/Library/fleet/leaf.creds";
constexpr const char* TEARDOWN_COMPLETE = "[Watchdog] ✅ Fast cascading teardown complete. Exiting cleanly.";

// The node's namespaces: its own /Library (the data folder, and the build
// tree's programs under an overlay, so that the backup worker's log file
// beside its program is the node's own), its own /tmp (lock files, the
// watchdog's socket) and HOME. The watchdog starts once the test has given
// the node its address on the bridge.
constexpr const char* NODE_SCRIPT = R"(
set -e
ip link set lo up
echo 34222 > /proc/sys/net/ipv4/ip_local_reserved_ports
mount -t tmpfs -o mode=0755 fleet-node /Library
mkdir -p /Library/fleet/bin /Library/fleet/upper /Library/fleet/work
mount -t overlay fleet-bin -o lowerdir="$1",upperdir=/Library/fleet/upper,workdir=/Library/fleet/work /Library/fleet/bin
mount -t tmpfs -o mode=1777 fleet-tmp /tmp
mkdir -p /tmp/home && chmod 0700 /tmp/home
export HOME=/tmp/home TMPDIR=/tmp
cd /tmp
touch /Library/fleet/mounted
i=0
until ip -o -4 addr show dev eth0 2>/dev/null | grep -q inet; do
  i=$((i + 1))
  if [ "$i" -gt 600 ]; then echo "fleet node: never linked" >&2; exit 1; fi
  sleep 0.05
done
/Library/fleet/bin/overseer --service &
wait $!
)";

void run_or_throw(const std::vector<std::string>& argv) {
  proc::SpawnOptions o;
  o.argv = argv;
  auto run = proc::run_capture(o, std::chrono::seconds(20));
  if (!run || !run->status.success()) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    throw std::runtime_error("fleet set-up step failed: " + cmd + (run ? run->err : run.error().message));
  }
}

// Runs `work` on a thread of its own that has joined the mount namespace of
// `pid`: SQLite resolves the links of a path itself, so a database cannot be
// reached through /proc/<pid>/root, only from inside.
void in_mount_namespace(pid_t pid, const std::function<void()>& work) {
  const std::string ns = "/proc/" + std::to_string(pid) + "/ns/mnt";
  std::string failure;
  std::thread t([&] {
    const int fd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    // A thread shares its process's file system context; it needs its own
    // before it may join another mount namespace.
    if (fd < 0 || ::unshare(CLONE_FS) != 0 || ::setns(fd, CLONE_NEWNS) != 0) {
      failure = "fleet: cannot join the mount namespace " + ns;
    } else {
      work();
    }
    if (fd >= 0) ::close(fd);
  });
  t.join();
  if (!failure.empty()) throw std::runtime_error(failure);
}

std::string ns_link(pid_t pid, const char* ns) {
  std::error_code ec;
  return fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "ns" / ns, ec).string();
}

}  // namespace

// Listens on a loopback port of the test's namespace and carries each
// connection to a port on the loopback of another network namespace: the
// thread that accepts joins that namespace, so the sockets it opens towards
// the target live there.
class PortForward {
 public:
  PortForward(pid_t ns_pid, std::uint16_t target_port) : target_port_(target_port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("fleet: cannot listen for the forward");
    }
    port_ = ntohs(a.sin_port);
    const std::string ns = "/proc/" + std::to_string(ns_pid) + "/ns/net";
    ns_fd_ = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns_fd_ < 0) throw std::runtime_error("fleet: cannot open " + ns);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~PortForward() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : relays_) t.join();
    ::close(listen_fd_);
    ::close(ns_fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void accept_loop() {
    if (::setns(ns_fd_, CLONE_NEWNET) != 0) return;
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int in = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (in < 0) continue;
      const int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(target_port_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (out < 0 || ::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        if (out >= 0) ::close(out);
        ::close(in);
        continue;
      }
      relays_.emplace_back([this, in, out] { relay(in, out); });
    }
  }
  void relay(int a, int b) {
    char buf[16384];
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    while (!stop_) {
      if (::poll(p, 2, 100) <= 0) continue;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = ::read(p[i].fd, buf, sizeof(buf));
        if (n <= 0) {
          done = true;
          break;
        }
        for (ssize_t off = 0; off < n;) {
          const ssize_t w = ::write(p[1 - i].fd, buf + off, static_cast<std::size_t>(n - off));
          if (w <= 0) {
            done = true;
            break;
          }
          off += w;
        }
      }
      if (done) break;
    }
    ::close(a);
    ::close(b);
  }

  std::uint16_t target_port_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  int ns_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> relays_;  // touched by the acceptor only, joined after it
};

FleetNode::FleetNode(std::string node_id, int index, const std::string& token, const std::string& leaf_url,
                     const std::vector<std::pair<std::string, std::string>>& config,
                     const std::string& leaf_credentials)
    : node_id_(std::move(node_id)) {
  proc::SpawnOptions o;
  // --kill-child: the node ends with the handle, whatever it was doing.
  o.argv = {"unshare",       "--mount", "--net", "--pid", "--fork",    "--kill-child", "--mount-proc",
            "--propagation", "private", "bash",  "-c",    NODE_SCRIPT, "fleet-node",   FENLATCH_BIN_DIR};
  o.env_overrides = {{"FENLATCH_SECRET_TOKEN", token},
                     {"NO_COLOR", "1"},
                     {"FENLATCH_NATS_LEAF_ENABLED", "1"},
                     {"FENLATCH_NATS_LEAF_URL", leaf_url},
                     // The namespaces have no internet: the backup worker's
                     // network probe looks at the loopback.
                     {"FENLATCH_NETWORK_PROBE_HOST", "localhost"},
                     {"FENLATCH_NETWORK_PROBE_ADDRESS", "127.0.0.1"}};
  o.env_remove = {"NATS_URL", "NATS_AUTH_TOKEN", "RESTIC_BIN"};
  if (leaf_credentials.empty()) {
    o.env_remove.push_back("FENLATCH_NATS_LEAF_CREDS");
  } else {
    o.env_overrides["FENLATCH_NATS_LEAF_CREDS"] = NODE_LEAF_CREDENTIALS;
  }
  run_ = std::make_unique<ProgramRun>(std::move(o));
  if (!run_->ok()) throw std::runtime_error("fleet: cannot start a node: " + run_->error());
  ns_pid_ = run_->pid();
  const std::string own_net = ns_link(::getpid(), "net");
  if (!wait_until(
          [&] { return fs::exists(path("/Library/fleet/mounted")) && ns_link(ns_pid_, "net") != own_net; },
          20s)) {
    throw std::runtime_error("fleet: node " + node_id_ + " never set up its namespaces: " + run_->output());
  }
  write_config(config);
  // In place before the link: the watchdog starts once the node is linked.
  if (!leaf_credentials.empty()) write_file(path(NODE_LEAF_CREDENTIALS), leaf_credentials);
  link(index);
  bus_ = std::make_unique<PortForward>(ns_pid_, NODE_BUS_PORT);
}

FleetNode::~FleetNode() {
  // The namespaces' first process takes every process of the node with it.
  run_->kill();
  bus_.reset();
}

void FleetNode::write_config(const std::vector<std::pair<std::string, std::string>>& config) {
  namespace db = fenlatch_core::db;
  std::string failure;
  in_mount_namespace(ns_pid_, [&] {
    for (auto kind : {db::DbKind::Backup, db::DbKind::Telemetry}) {
      auto conn = db::open_db_at(fs::path(NODE_DATA_DIR) / db::db_file_name(kind));
      if (!conn) {
        failure = "cannot open a node database: " + conn.error().message;
        return;
      }
      // A node without an id has not registered: no row at all.
      if (!node_id_.empty() && !db::set_config_val(*conn, "node_id", node_id_)) failure = "cannot write node_id";
      if (kind != db::DbKind::Backup) continue;
      for (const auto& [key, value] : config) {
        if (!db::set_config_val(*conn, key, value)) failure = "cannot write " + key;
      }
    }
  });
  if (!failure.empty()) throw std::runtime_error("fleet: " + failure);
}

void FleetNode::link(int index) {
  const std::string veth = "fleetv" + std::to_string(index);
  const std::string pid = std::to_string(ns_pid_);
  run_or_throw({"ip", "link", "add", veth, "type", "veth", "peer", "name", "eth0", "netns", pid});
  run_or_throw({"ip", "link", "set", veth, "master", BRIDGE, "up"});
  run_or_throw({"nsenter", "-t", pid, "-n", "ip", "link", "set", "eth0", "up"});
  // The address last: the node's script starts the watchdog once it is there.
  const std::string address = "10.77." + std::to_string(index) + ".1/16";
  run_or_throw({"nsenter", "-t", pid, "-n", "ip", "addr", "add", address, "dev", "eth0"});
}

std::string FleetNode::bus_url() const { return "nats://127.0.0.1:" + std::to_string(bus_->port()); }

fs::path FleetNode::path(const fs::path& inside) const {
  return fs::path("/proc") / std::to_string(ns_pid_) / "root" / inside.relative_path();
}

std::string FleetNode::worker_log() const {
  return read_file(path("/Library/fleet/bin/fenlatch_backup_service.log"));
}

std::optional<std::string> FleetNode::config(fenlatch_core::db::DbKind kind, const std::string& key) const {
  namespace db = fenlatch_core::db;
  std::optional<std::string> out;
  in_mount_namespace(ns_pid_, [&] {
    auto conn = db::open_db_at(fs::path(NODE_DATA_DIR) / db::db_file_name(kind));
    if (!conn) return;
    auto value = db::get_config_val(*conn, key);
    if (value && *value) out = std::move(**value);
  });
  return out;
}

std::size_t FleetNode::outbox_rows(const std::string& table) const {
  namespace db = fenlatch_core::db;
  std::size_t n = 0;
  in_mount_namespace(ns_pid_, [&] {
    auto conn = db::open_db_at(fs::path(NODE_DATA_DIR) / db::db_file_name(db::DbKind::Backup));
    if (!conn) return;
    auto st = conn->prepare("SELECT COUNT(*) FROM offline_mutation_queue WHERE table_name = ?1");
    if (!st || !st->bind_text(1, table)) return;
    if (st->step().value_or(false)) n = static_cast<std::size_t>(st->column_int64(0));
  });
  return n;
}

std::set<pid_t> FleetNode::pids_named(const std::string& name) const {
  const std::string ns = ns_link(ns_pid_, "pid_for_children");
  const auto table = process_table();
  std::set<pid_t> named;
  for (const auto& p : table) {
    if (p.state != 'Z' && p.name == name) named.insert(p.pid);
  }
  // A program that starts another (rootsmith its disk tools, say) leaves a
  // child under its own name between the fork and the exec: that child is
  // not a second copy of the program.
  std::set<pid_t> out;
  for (const auto& p : table) {
    if (!named.contains(p.pid) || named.contains(p.parent)) continue;
    if (ns_link(p.pid, "pid") == ns) out.insert(p.pid);
  }
  return out;
}

pid_t FleetNode::watchdog_pid() const {
  const auto pids = pids_named("overseer");
  return pids.size() == 1 ? *pids.begin() : 0;
}

bool FleetNode::stop(std::chrono::milliseconds limit) {
  const pid_t watchdog = watchdog_pid();
  if (watchdog == 0) return false;
  ::kill(watchdog, SIGTERM);
  return run_->wait_exit(limit).has_value() && run_->output().find(TEARDOWN_COMPLETE) != std::string::npos;
}

std::vector<std::string> hub_publish_permissions(const std::string& node_id) {
  return {"telemetry.node." + node_id, "telemetry.node.disk_history", "telemetry.backup." + node_id,
          "_FLEET_REPLY." + node_id + ".>"};
}

std::vector<std::string> hub_subscribe_permissions(const std::string& node_id) {
  return {"commands.node." + node_id, "presence.>", "telemetry.watch.>", "telemetry.presence.>",
          "system.spectator.>"};
}

namespace {

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

std::string readme_hub_config(const std::vector<std::string>& nodes,
                              const std::function<std::string(const std::string&)>& password) {
  const std::string readme = read_file(fs::path(FENLATCH_SOURCE_DIR) / "README.md");
  const auto section = readme.find("### The hub's permissions for each node");
  const auto open = readme.find("```\n", section);
  const auto close = readme.find("```\n", open + 4);
  if (section == std::string::npos || open == std::string::npos || close == std::string::npos) {
    throw std::runtime_error("fleet: README.md has no hub block under its hub heading");
  }
  const std::string block = readme.substr(open + 4, close - open - 4);
  // The node's entry: from its user's line up to the line that says the
  // entry comes once per node.
  const auto entry_begin = block.rfind('\n', block.find("{ user: \"<node_id>\"")) + 1;
  const auto entry_end = block.rfind('\n', block.find("# ... one such user per node")) + 1;
  if (entry_begin == 0 || entry_end <= entry_begin) {
    throw std::runtime_error("fleet: README.md's hub block has no node entry: " + block);
  }
  const std::string entry = block.substr(entry_begin, entry_end - entry_begin);
  std::string entries;
  for (const auto& node : nodes) {
    entries += replace_all(replace_all(entry, "<node_id>", node), "<the node's password>", password(node));
  }
  return replace_all(block.substr(0, entry_begin) + entries + block.substr(entry_end), "<the cloud's password>",
                     password("cloud"));
}

ProbeLeaf::ProbeLeaf(const std::string& remote, const std::string& credentials) {
  const fs::path conf = dir_ / "leaf.conf";
  const std::string creds = credentials.empty() ? "" : ", credentials: \"" + credentials + "\"";
  // At debug level: LEAF_LINK_UP, and each step of the link (its login, its
  // permissions, why it closed) for a case that finds the link silent.
  write_file(conf, "host: 127.0.0.1\nport: -1\ndebug: true\nleafnodes {\n  remotes = [ { url: \"" + remote +
                       "\"" + creds + " } ]\n}\n");
  proc::SpawnOptions o;
  o.argv = {"nats-server", "-c", conf.string()};
  run_ = std::make_unique<ProgramRun>(std::move(o));
  constexpr const char* LISTENING = "Listening for client connections on 127.0.0.1:";
  if (!run_->ok() || !run_->wait_for_text("Server is ready", 20s)) {
    throw std::runtime_error("fleet: a probe leaf did not start: " + run_->output());
  }
  const std::string out = run_->output();
  port_ = std::stoi(out.substr(out.find(LISTENING) + std::string(LISTENING).size()));
}

ProbeLeaf::~ProbeLeaf() = default;

std::string ProbeLeaf::url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

Fleet::Fleet(std::string token, const std::vector<std::string>& leaf_users)
    : token_(std::move(token)), leaf_users_(!leaf_users.empty()) {
  if (!in_sandbox()) throw std::runtime_error("fleet: only inside the sandbox");
  run_or_throw({"ip", "link", "add", BRIDGE, "type", "bridge"});
  run_or_throw({"ip", "addr", "add", std::string(HUB_ADDRESS) + "/16", "dev", BRIDGE});
  run_or_throw({"ip", "link", "set", BRIDGE, "up"});
  // The hub's client port stays on the loopback of the test's namespace,
  // out of the nodes' reach. With users, the rest is README.md's own text,
  // whose leaf port takes links on every address of this namespace (the
  // bridge's among them).
  const std::string client_port = "host: 127.0.0.1\nport: " + std::to_string(HUB_CLIENT_PORT) + "\ndebug: true\n";
  const std::string rest = leaf_users_ ? readme_hub_config(leaf_users, leaf_password)
                                       : "leafnodes {\n  host: " + std::string(HUB_ADDRESS) +
                                             "\n  port: " + std::to_string(HUB_LEAF_PORT) + "\n}\n";
  start_hub(client_port + rest);
}

namespace {

// Runs the fleet's JWT tool (the NATS project's jwt and nkeys packages,
// installed beside the sources by scripts/setup).
void run_jwt_tool(const std::vector<std::string>& args) {
  const fs::path source(FENLATCH_SOURCE_DIR);
  proc::SpawnOptions o;
  o.argv = {"node", (source / "tests/support/tools/fleet_jwt.cjs").string()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env_overrides = {{"NODE_PATH", (source / ".tools/nats-jwt/node_modules").string()}};
  auto run = proc::run_capture(o, std::chrono::seconds(60));
  if (!run || !run->status.success()) {
    throw std::runtime_error("fleet: the JWT tool failed (has scripts/setup run?): " +
                             (run ? run->out + run->err : run.error().message));
  }
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ",") + item;
  return out;
}

}  // namespace

Fleet::Fleet(std::string token, OperatorMode) : token_(std::move(token)), operator_mode_(true) {
  if (!in_sandbox()) throw std::runtime_error("fleet: only inside the sandbox");
  run_or_throw({"ip", "link", "add", BRIDGE, "type", "bridge"});
  run_or_throw({"ip", "addr", "add", std::string(HUB_ADDRESS) + "/16", "dev", BRIDGE});
  run_or_throw({"ip", "link", "set", BRIDGE, "up"});
  // The scoped key's template: each node's lists, with the user's name for
  // the node's id.
  const std::string name = "{{name()}}";
  run_jwt_tool(
      {"account", dir_.path().string(), joined(hub_publish_permissions(name)), joined(hub_subscribe_permissions(name))});
  const std::string account = read_file(dir_ / "account.pub");
  start_hub("host: 127.0.0.1\nport: " + std::to_string(HUB_CLIENT_PORT) + "\ndebug: true\noperator: \"" +
            read_file(dir_ / "operator.jwt") + "\"\nresolver: MEMORY\nresolver_preload: {\n  " + account + ": \"" +
            read_file(dir_ / "account.jwt") + "\"\n}\nleafnodes {\n  port: " + std::to_string(HUB_LEAF_PORT) +
            "\n}\n");
  cloud_leaf_ = std::make_unique<ProbeLeaf>(leaf_url(""), make_user("cloud", Signer::AccountKey).string());
  // The recorder and the cloud's listeners subscribe through this leaf.
  if (!cloud_leaf_->wait_for_output(LEAF_LINK_UP, 20s)) {
    throw std::runtime_error("fleet: the cloud's leaf never linked to the hub: " + cloud_leaf_->output());
  }
}

fs::path Fleet::make_user(const std::string& name, Signer signer) {
  if (!operator_mode_) throw std::runtime_error("fleet: users are made in operator mode only");
  fs::path keys = dir_.path();
  if (signer == Signer::Stranger) {
    keys = dir_ / "stranger";
    if (!fs::exists(keys / "account.jwt")) {
      fs::create_directories(keys);
      run_jwt_tool({"account", keys.string(), joined(hub_publish_permissions("{{name()}}")),
                    joined(hub_subscribe_permissions("{{name()}}"))});
    }
  }
  const fs::path creds = dir_ / (name + "." + std::to_string(++users_made_) + ".creds");
  run_jwt_tool({signer == Signer::AccountKey ? "plain-user" : "user", keys.string(), name, creds.string()});
  return creds;
}

void Fleet::start_hub(const std::string& config) {
  const fs::path conf = dir_ / "hub.conf";
  write_file(conf, config);
  proc::SpawnOptions o;
  o.argv = {"nats-server", "-c", conf.string()};
  hub_ = std::make_unique<ProgramRun>(std::move(o));
  if (!hub_->ok() || !hub_->wait_for_text("Server is ready", 20s)) {
    throw std::runtime_error("fleet: the hub did not start: " + hub_->output());
  }
}

Fleet::~Fleet() {
  nodes_.clear();
  cloud_leaf_.reset();
  hub_.reset();
  proc::SpawnOptions o;
  o.argv = {"ip", "link", "del", BRIDGE};
  (void)proc::run_capture(o, std::chrono::seconds(20));
}

std::string Fleet::hub_url() const {
  if (cloud_leaf_) return cloud_leaf_->url();
  const std::string login = leaf_users_ ? "cloud:" + leaf_password("cloud") + "@" : "";
  return "nats://" + login + "127.0.0.1:" + std::to_string(HUB_CLIENT_PORT);
}

std::string Fleet::hub_url_without_login() const { return "nats://127.0.0.1:" + std::to_string(HUB_CLIENT_PORT); }

std::string Fleet::leaf_url(const std::string& login) {
  return "nats-leaf://" + login + std::string(HUB_ADDRESS) + ":" + std::to_string(HUB_LEAF_PORT);
}

const std::vector<std::string>& Fleet::settled_lines() {
  static const std::vector<std::string> lines = {
      "Listening for reliable database write requests on stream DB_WRITER",
      "rootsmith starting (Elevated System & SMARTctl Diagnostics Service)...",
      "Listening for system binary update commands on 'apply.update'...",
      "Starting autonomous telemetry loop with dynamic 4-mode governor...",
      "[Daemon] Active on NATS topic 'daemon.backup.control'"};
  return lines;
}

FleetNode& Fleet::add_node(const std::string& node_id,
                           const std::vector<std::pair<std::string, std::string>>& config,
                           const std::string& leaf_user) {
  const int index = static_cast<int>(nodes_.size()) + 1;
  // The node's leaf logs in with the user and password in the address.
  std::string login;
  if (leaf_users_) {
    const std::string user = leaf_user.empty() ? node_id : leaf_user;
    login = user + ":" + leaf_password(user) + "@";
  }
  std::string credentials;
  if (operator_mode_) credentials = read_file(make_user(leaf_user.empty() ? node_id : leaf_user));
  nodes_.push_back(std::make_unique<FleetNode>(node_id, index, token_, leaf_url(login), config, credentials));
  FleetNode& node = *nodes_.back();
  if (!node.wait_for_output("Leafnode connection created", 30s)) {
    throw std::runtime_error("fleet: node " + node_id + " never linked to the hub: " + node.output());
  }
  for (const auto& line : settled_lines()) {
    if (!node.wait_for_output(line, 60s)) {
      throw std::runtime_error("fleet: node " + node_id + " never wrote \"" + line + "\": " + node.output());
    }
  }
  // The backup worker sets its stream up after its settled line; a command
  // sent before would find no stream on the node.
  const std::string ready = "presence.fleet.ready.n" + std::to_string(index);
  BusPeer local(node.bus_url(), token_, {ready});
  if (!wait_until([&] { return local.consumer_info("BACKUP_SERVICE_STREAM", "backup-service-consumer").ok(); },
                  60s, 100ms)) {
    throw std::runtime_error("fleet: node " + node_id + " never set up its trigger consumer: " +
                             node.worker_log());
  }
  // The hub has learnt of every subscription the node made so far (the
  // stream's among them) once it passes on a ping to a subscription made
  // after them.
  BusPeer hub(hub_url(), "");
  if (!wait_until(
          [&] {
            hub.publish(ready, "ready");
            return local.wait_for_count(ready, 1, 200ms);
          },
          30s)) {
    throw std::runtime_error("fleet: the hub never reached node " + node_id);
  }
  return node;
}

}  // namespace fenlatch_test
