// What one user per node costs a fleet hub made as README.md shows it. N
// users in the hub's file (README.md's own block, its node entry once per
// node), N logins that each listen to their node's commands, one command per
// node from the cloud's user, and a reload (SIGHUP) of a file with one user
// more. The anchor, in the same run: the same hub with the same N users and
// passwords but no permissions (and no connection types). Plain client
// logins stand in for the nodes' leaf links (a leaf logs in and subscribes
// the same way), so the block's connection type is STANDARD here instead of
// LEAFNODE. Each hub is a real nats-server on the loopback, on a port of its
// choosing.
//
// With BCRYPT_N, the README's hub for BCRYPT_N nodes once more with bcrypt
// hashes (cost 11) in place of its passwords, against the same hub with
// the passwords in plain text: the server checks a bcrypt hash at each login
// and, at a reload, again for every client logged in. Every user has the
// same password there, so that one hash serves them all (the server's work
// per login is the same).
//
//   build/bin/fleet_hub_bench [N, default 1000] [BCRYPT_N, default 0: none]

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <crypt.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fenlatch_core/process.hpp"
#include "fenlatch_test/fleet.hpp"
#include "fenlatch_test/program_run.hpp"
#include "fenlatch_test/support.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

std::string node_id(int i) { return "node-" + std::to_string(i); }

// Set for the bcrypt rows: every user's password, and its hash.
std::string shared_password;
std::string shared_hash;

std::string password(const std::string& user) {
  return shared_password.empty() ? "password-of-" + user : shared_password;
}
// What the hub's file holds for `user`'s password.
std::string password_in_file(const std::string& user) { return shared_hash.empty() ? password(user) : shared_hash; }

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The hub's processor time (user and system) and resident memory, from /proc.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double rss_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// One client connection in the NATS text protocol, enough for a login, a
// subscription and counting what arrives.
class Conn {
 public:
  Conn(int port, const std::string& user) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      throw std::runtime_error("cannot connect to the hub");
    }
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    read_until("\r\n");  // the server's INFO
    send("CONNECT {\"verbose\":false,\"pedantic\":false,\"user\":\"" + user + "\",\"pass\":\"" + password(user) +
         "\"}\r\n");
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void send(const std::string& text) {
    for (std::size_t off = 0; off < text.size();) {
      const ssize_t n = ::write(fd_, text.data() + off, text.size() - off);
      if (n <= 0) throw std::runtime_error("the hub closed a connection");
      off += static_cast<std::size_t>(n);
    }
  }
  // Sends a PING and waits for its PONG: the server has handled everything
  // sent before. False when it answers with an error instead.
  bool round_trip() {
    send("PING\r\n");
    const std::string got = read_until("PONG\r\n", "-ERR");
    return got.find("-ERR") == std::string::npos;
  }
  int fd() const { return fd_; }
  // Reads what is there; counts the messages that arrived.
  void drain() {
    char buf[8192];
    const ssize_t n = ::read(fd_, buf, sizeof(buf));
    if (n <= 0) return;
    seen_.append(buf, static_cast<std::size_t>(n));
    for (auto at = seen_.find("MSG "); at != std::string::npos; at = seen_.find("MSG ")) {
      ++messages_;
      seen_.erase(0, at + 4);
    }
    // What is left may hold the start of the next "MSG ".
    if (seen_.size() > 3) seen_.erase(0, seen_.size() - 3);
  }
  int messages() const { return messages_; }

 private:
  std::string read_until(const std::string& end, const std::string& error = "") {
    std::string got;
    char c;
    while (got.find(end) == std::string::npos && (error.empty() || got.find(error) == std::string::npos)) {
      const ssize_t n = ::read(fd_, &c, 1);
      if (n <= 0) throw std::runtime_error("the hub closed a connection: " + got);
      got += c;
    }
    return got;
  }
  int fd_ = -1;
  std::string seen_;
  int messages_ = 0;
};

struct Figures {
  double file_kb = 0;
  double start_s = 0;
  double logins_s = 0;
  double login_cpu_ms = 0;  // the hub's processor time per login
  double rss_mb = 0;        // the hub's memory with every node logged in
  double commands_s = 0;    // one command per node, sent until each has arrived
  int delivered = 0;
  double reload_s = 0;
  double reload_cpu_s = 0;
};

// The README's block for `n` nodes (or, for the anchor, the same users with
// no permissions), with a free client port on the loopback.
std::string hub_config(int n, bool permissions) {
  std::vector<std::string> nodes;
  for (int i = 0; i < n; ++i) nodes.push_back(node_id(i));
  std::string block = fenlatch_test::readme_hub_config(nodes, password_in_file);
  // Plain client logins stand in for the leaf links.
  for (auto at = block.find("[\"LEAFNODE\"]"); at != std::string::npos; at = block.find("[\"LEAFNODE\"]", at)) {
    block.replace(at, 12, "[\"STANDARD\"]");
  }
  if (!permissions) {
    std::string users;
    for (const auto& node : nodes) {
      users += "      { user: \"" + node + "\", password: \"" + password_in_file(node) + "\" }\n";
    }
    users += "      { user: \"cloud\", password: \"" + password_in_file("cloud") + "\" }\n";
    block = "accounts {\n  FLEET {\n    users = [\n" + users + "    ]\n  }\n}\n";
  }
  return "host: 127.0.0.1\nport: -1\n" + block;
}

Figures measure(int n, bool permissions) {
  Figures f;
  fenlatch_test::TempDir dir;
  const fs::path conf = dir / "hub.conf";
  const std::string config = hub_config(n, permissions);
  fenlatch_test::write_file(conf, config);
  f.file_kb = static_cast<double>(config.size()) / 1024.0;

  fenlatch_core::process::SpawnOptions o;
  o.argv = {"nats-server", "-c", conf.string()};
  const auto started = Clock::now();
  fenlatch_test::ProgramRun hub(std::move(o));
  if (!hub.ok() || !hub.wait_for_text("Server is ready", 600s)) throw std::runtime_error("the hub did not start");
  f.start_s = seconds(Clock::now() - started);
  const std::string out = hub.output();
  constexpr const char* LISTENING = "Listening for client connections on 127.0.0.1:";
  const int port = std::stoi(out.substr(out.find(LISTENING) + std::string(LISTENING).size()));

  // Every node logs in and listens to its own commands.
  std::vector<std::unique_ptr<Conn>> nodes;
  const double cpu_before = cpu_seconds(hub.pid());
  const auto logins = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto c = std::make_unique<Conn>(port, node_id(i));
    c->send("SUB commands.node." + node_id(i) + " 1\r\n");
    if (!c->round_trip()) throw std::runtime_error("the hub refused " + node_id(i));
    nodes.push_back(std::move(c));
  }
  f.logins_s = seconds(Clock::now() - logins);
  f.login_cpu_ms = (cpu_seconds(hub.pid()) - cpu_before) * 1000.0 / n;
  f.rss_mb = rss_mb(hub.pid());

  // One command per node from the cloud, until each has arrived (bounded).
  Conn cloud(port, "cloud");
  if (!cloud.round_trip()) throw std::runtime_error("the hub refused the cloud");
  const std::string command = "{\"StartBackup\":{\"jobId\":\"bench\",\"paths\":[\"/x\"]}}";
  const auto commands = Clock::now();
  std::string batch;
  for (int i = 0; i < n; ++i) {
    batch += "PUB commands.node." + node_id(i) + " " + std::to_string(command.size()) + "\r\n" + command + "\r\n";
  }
  cloud.send(batch);
  std::vector<pollfd> fds;
  for (const auto& c : nodes) fds.push_back({c->fd(), POLLIN, 0});
  const auto deadline = commands + 300s;
  for (f.delivered = 0; f.delivered < n && Clock::now() < deadline;) {
    if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
    f.delivered = 0;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents & POLLIN) nodes[i]->drain();
      f.delivered += std::min(nodes[i]->messages(), 1);
    }
  }
  f.commands_s = seconds(Clock::now() - commands);

  // One user more, and a reload with every node still logged in.
  std::string more = hub_config(n + 1, permissions);
  fenlatch_test::write_file(conf, more);
  const double cpu_reload = cpu_seconds(hub.pid());
  const auto reload = Clock::now();
  hub.signal(SIGHUP);
  if (!hub.wait_for_text("Reloaded server configuration", 3600s)) throw std::runtime_error("the hub did not reload");
  f.reload_s = seconds(Clock::now() - reload);
  f.reload_cpu_s = cpu_seconds(hub.pid()) - cpu_reload;
  return f;
}

void print(const char* title, int n, const Figures& anchor, const Figures& measured) {
  const auto row = [](const char* what, double a, double r, const char* unit) {
    std::printf("%-40s %12.3f %12.3f %s   ratio %.2f\n", what, a, r, unit, a > 0 ? r / a : 0.0);
  };
  std::printf("%s, %d node users\n", title, n);
  row("configuration file", anchor.file_kb, measured.file_kb, "KiB");
  row("start to ready", anchor.start_s, measured.start_s, "s");
  row("all logins (each with its subscription)", anchor.logins_s, measured.logins_s, "s");
  row("hub CPU per login", anchor.login_cpu_ms, measured.login_cpu_ms, "ms");
  row("hub memory, all logged in", anchor.rss_mb, measured.rss_mb, "MiB");
  row("one command per node, all arrived", anchor.commands_s, measured.commands_s, "s");
  row("reload with one user more (wall)", anchor.reload_s, measured.reload_s, "s");
  row("reload with one user more (hub CPU)", anchor.reload_cpu_s, measured.reload_cpu_s, "s");
  std::printf("commands arrived: %d and %d of %d\n\n", anchor.delivered, measured.delivered, n);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int bcrypt_n = argc > 2 ? std::atoi(argv[2]) : 0;
  if (n < 1 || n > 15000 || bcrypt_n < 0 || bcrypt_n > 15000) {
    std::fprintf(stderr, "usage: fleet_hub_bench [N from 1 to 15000] [BCRYPT_N from 0 to 15000]\n");
    return 2;
  }
  // Every login is a descriptor of this process.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < static_cast<rlim_t>(std::max(n, bcrypt_n)) + 64) {
    std::fprintf(stderr, "fleet_hub_bench: the logins need more open files than %llu\n",
                 static_cast<unsigned long long>(lim.rlim_cur));
    return 2;
  }
  try {
    const Figures anchor = measure(n, false);
    const Figures readme = measure(n, true);
    print("anchor (users without permissions) vs README's block", n, anchor, readme);
    bool all = anchor.delivered == n && readme.delivered == n;
    if (bcrypt_n > 0) {
      shared_password = "password-of-every-node";
      const Figures plain = measure(bcrypt_n, true);
      char* salt = crypt_gensalt_ra("$2b$", 11, nullptr, 0);
      const char* hash = salt == nullptr ? nullptr : crypt(shared_password.c_str(), salt);
      std::free(salt);
      if (hash == nullptr || hash[0] != '$') throw std::runtime_error("cannot make a bcrypt hash");
      shared_hash = hash;
      const Figures hashed = measure(bcrypt_n, true);
      print("README's block: anchor (plain passwords) vs bcrypt hashes", bcrypt_n, plain, hashed);
      all = all && plain.delivered == bcrypt_n && hashed.delivered == bcrypt_n;
    }
    return all ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fleet_hub_bench: %s\n", e.what());
    return 1;
  }
}
