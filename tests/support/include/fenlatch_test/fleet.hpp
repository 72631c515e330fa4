#pragma once
// Several whole suites on one machine, as the nodes of a fleet: each node runs
// the watchdog from the build tree (and so every real agent and its own
// nats-server) in namespaces of its own (mount, network, process ids), with
// its own "/Library", temporary folder and bus port 127.0.0.1:34222, and its
// leaf link pointed at one real nats-server hub. The hub runs in the test's
// own sandbox, on a bridge that holds one veth pair per node; only addresses
// inside these namespaces are used. A node's files are read through
// /proc/<pid>/root, its bus through a forwarded loopback port of the test's
// namespace. Only for *_sandbox_test.cpp cases (root, a private sandbox).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fenlatch_core/db.hpp"
#include "fenlatch_test/program_run.hpp"
#include "fenlatch_test/support.hpp"

namespace fenlatch_test {

class PortForward;

class FleetNode {
 public:
  // Starts the node's namespaces, writes `config` into its Backup database
  // (and its id into both databases), links it to the hub's bridge as host
  // 10.77.<index>.1 and starts its watchdog; see Fleet::add_node for the
  // waits.
  // With `leaf_credentials` (a credentials file's text), the node's leaf
  // logs in with that file (FENLATCH_NATS_LEAF_CREDS).
  FleetNode(std::string node_id, int index, const std::string& token, const std::string& leaf_url,
            const std::vector<std::pair<std::string, std::string>>& config,
            const std::string& leaf_credentials = {});
  ~FleetNode();
  FleetNode(const FleetNode&) = delete;
  FleetNode& operator=(const FleetNode&) = delete;

  const std::string& node_id() const { return node_id_; }
  // The watchdog's output (with the agents' and its bus server's, which
  // share its streams).
  std::string output() { return run_->output(); }
  bool wait_for_output(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return run_->wait_for_text(text, limit);
  }
  // The node's local bus, reached from the test's namespace.
  std::string bus_url() const;
  // A path inside the node's own file system view.
  std::filesystem::path path(const std::filesystem::path& inside) const;
  // The backup worker's log file.
  std::string worker_log() const;
  // A local_config value of one of the node's databases, or nothing.
  std::optional<std::string> config(fenlatch_core::db::DbKind kind, const std::string& key) const;

  // Rows of the backup worker's cloud outbox for `table` (what it would
  // have written to the cloud, which the nodes cannot reach).
  std::size_t outbox_rows(const std::string& table) const;

  // Live processes of the node named `name` (the kernel's short name).
  std::set<pid_t> pids_named(const std::string& name) const;
  // The watchdog's process id as the test sees it (0 when it is gone).
  pid_t watchdog_pid() const;
  // SIGTERM to the watchdog; true once it has exited with its teardown
  // line within `limit`.
  bool stop(std::chrono::milliseconds limit = std::chrono::seconds(15));

 private:
  void link(int index);
  void write_config(const std::vector<std::pair<std::string, std::string>>& config);
  std::string node_id_;
  std::unique_ptr<ProgramRun> run_;
  pid_t ns_pid_ = 0;  // the namespaces' first process (unshare)
  std::unique_ptr<PortForward> bus_;
};

// What a hub that keeps the fleet's nodes apart lets one node's leaf user
// do: publish only that node's frames, its disk history, its progress copies
// and the answers under its own reply prefix; be sent only its own commands
// and the viewers' presence pings.
std::vector<std::string> hub_publish_permissions(const std::string& node_id);
std::vector<std::string> hub_subscribe_permissions(const std::string& node_id);

// The hub's configuration as README.md gives it (the fenced block of its
// hub section, read at run time), with its node entry once for each of
// `nodes` and the passwords `password` gives each user ("cloud" for the
// cloud's own).
std::string readme_hub_config(const std::vector<std::string>& nodes,
                              const std::function<std::string(const std::string&)>& password);

// What a leaf server logs (at debug level) once its link to the hub has
// finished its handshake: the first ping on the link, whose timer starts
// only after the leaf sent the hub the interest of its clients.
// "Leafnode connection created" comes earlier, at the link's TCP connect,
// and nats-server 2.9.10 loses a subscription made on the leaf while the
// handshake ends (it takes the subscriptions it sends, then makes the map
// later ones are added to, and drops what comes in between): a client that
// must be heard through the link subscribes after this line.
inline constexpr const char* LEAF_LINK_UP = "Leafnode Ping Timer";

// A bare nats-server in the test's own namespace, linked to the hub as a
// leaf with `remote` (and `credentials`, when not empty): what anyone who
// reaches the hub's leaf port can run. Its clients connect to url() without
// a login. It logs at debug level (LEAF_LINK_UP, and what a case that finds
// the link silent prints).
class ProbeLeaf {
 public:
  explicit ProbeLeaf(const std::string& remote, const std::string& credentials = {});
  ~ProbeLeaf();
  ProbeLeaf(const ProbeLeaf&) = delete;
  ProbeLeaf& operator=(const ProbeLeaf&) = delete;
  std::string url() const;
  std::string output() { return run_->output(); }
  bool wait_for_output(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return run_->wait_for_text(text, limit);
  }

 private:
  TempDir dir_;
  std::unique_ptr<ProgramRun> run_;
  int port_ = 0;
};

class Fleet {
 public:
  // A hub in operator mode: trusts one operator, whose one account (the
  // fleet's, preloaded in the hub's configuration) signs its node users
  // with a scoped key: its template gives each user the permissions
  // hub_*_permissions name for the user's name, on leaf links only. Each
  // node's user and credentials file is made as the node is added, with no
  // change to the hub. The cloud's clients reach the hub through a leaf
  // server of their own that logs in as the account's cloud user.
  struct OperatorMode {};

  // The bridge and the hub; the nodes come with add_node. With no leaf
  // users the hub takes any leaf link and lets it say anything; with some,
  // the hub is README.md's (see readme_hub_config): a leaf link logs in as
  // one of them (each named by the node id its permissions are for) and is
  // held to its permissions, and the hub's own clients log in as the
  // cloud's user.
  explicit Fleet(std::string token, const std::vector<std::string>& leaf_users = {});
  Fleet(std::string token, OperatorMode);
  ~Fleet();
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  // Starts a node whose local_config holds `node_id` (in both databases; an
  // empty one writes none: a node not registered yet) and `config` (Backup
  // database), and waits until its bus server is up
  // and linked to the hub and every agent has set itself up on the bus.
  // The node logs in as `leaf_user` when the hub has users (the node's id
  // when empty); in operator mode, with a credentials file of a user of
  // that name made for it.
  FleetNode& add_node(const std::string& node_id,
                      const std::vector<std::pair<std::string, std::string>>& config = {},
                      const std::string& leaf_user = {});
  // The password of a leaf user of the hub.
  static std::string leaf_password(const std::string& user) { return "password-of-" + user; }
  // Clients of the hub connect here (the cloud's side: its login, when the
  // hub has users).
  std::string hub_url() const;
  // The hub's client port with no login, and its leaf port with `login`
  // ("user:password@", or nothing) as a leaf's remote names it.
  std::string hub_url_without_login() const;
  static std::string leaf_url(const std::string& login);
  std::string hub_log() { return hub_->output(); }
  // The hub's process id.
  pid_t hub_pid() const { return hub_->pid(); }
  // In operator mode: a credentials file of a new user named `name`,
  // signed by the fleet account's scoped key (a node's user), by its own
  // key with no limits (the cloud's), or by an account of an operator the
  // hub does not trust.
  enum class Signer { ScopedKey, AccountKey, Stranger };
  std::filesystem::path make_user(const std::string& name, Signer signer = Signer::ScopedKey);

  // The lines every agent writes once set up on the bus.
  static const std::vector<std::string>& settled_lines();

 private:
  void start_hub(const std::string& config);
  std::string token_;
  bool leaf_users_ = false;
  bool operator_mode_ = false;
  int users_made_ = 0;
  TempDir dir_;
  std::unique_ptr<ProgramRun> hub_;
  std::unique_ptr<ProbeLeaf> cloud_leaf_;  // operator mode: the cloud's way in
  std::vector<std::unique_ptr<FleetNode>> nodes_;
};

}  // namespace fenlatch_test
