#include "fenlatch_test/restic_repo.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "fenlatch_core/engine_discovery.hpp"
#include "fenlatch_test/support.hpp"
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace fenlatch_test {

std::string installed_restic() {
  ScopedEnv no_override("RESTIC_BIN", nullptr);
  auto found = fenlatch_core::utils::resolve_restic_executable();
  return found ? found->string() : std::string();
}

ResticRepo::ResticRepo(std::string repository, std::string password, fs::path cache_dir,
                       std::map<std::string, std::string> env)
    : engine_(installed_restic()),
      repository_(std::move(repository)),
      password_(std::move(password)),
      cache_dir_(std::move(cache_dir)),
      env_(std::move(env)) {}

fenlatch_core::Result<fenlatch_core::process::Captured> ResticRepo::run(const std::vector<std::string>& args) const {
  if (engine_.empty()) return fenlatch_core::Error("restic is not installed (scripts/setup installs it)");
  fenlatch_core::process::SpawnOptions o;
  o.argv = {engine_, "-r", repository_};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env_overrides = env_;
  o.env_overrides["RESTIC_PASSWORD"] = password_;
  o.env_overrides["RESTIC_CACHE_DIR"] = cache_dir_.string();
  return fenlatch_core::process::run_capture(o, std::chrono::seconds(120));
}

std::string ResticRepo::must(const std::vector<std::string>& args) const {
  auto r = run(args);
  if (!r) {
    ADD_FAILURE() << "restic " << (args.empty() ? "" : args.front()) << ": " << r.error().message;
    return {};
  }
  if (!r->status.success()) {
    ADD_FAILURE() << "restic " << (args.empty() ? "" : args.front()) << " failed: " << r->err;
  }
  return r->out;
}

std::vector<std::string> ResticRepo::snapshot_ids() const {
  const std::string out = must({"snapshots", "--json"});
  std::vector<std::pair<std::string, std::string>> found;  // time, id
  auto doc = nlohmann::json::parse(out, nullptr, false);
  if (!doc.is_array()) {
    ADD_FAILURE() << "restic snapshots --json gave: " << out;
    return {};
  }
  for (const auto& s : doc) found.emplace_back(s.value("time", ""), s.value("id", ""));
  std::sort(found.begin(), found.end());
  std::vector<std::string> ids;
  for (auto& [time, id] : found) ids.push_back(id);
  return ids;
}

fenlatch_core::vault::SecureVaultStats ResticRepo::figures() const {
  auto total_size = [this](const std::vector<std::string>& args) -> std::uint64_t {
    const std::string out = must(args);
    const auto doc = nlohmann::json::parse(out, nullptr, false);
    if (!doc.is_object() || !doc.contains("total_size")) {
      ADD_FAILURE() << "restic stats gave: " << out;
      return 0;
    }
    return doc["total_size"].get<std::uint64_t>();
  };
  fenlatch_core::vault::SecureVaultStats s;
  s.total_restore_size = total_size({"stats", "--json"});
  s.latest_restore_size = total_size({"stats", "latest", "--json"});
  s.total_raw_size = total_size({"stats", "--mode", "raw-data", "--json"});
  s.recompute_savings();
  return s;
}

std::vector<std::string> ResticRepo::readable_lock_ids() const {
  std::vector<std::string> readable;
  auto listed = run({"list", "locks", "--no-lock"});
  if (!listed || !listed->status.success()) return readable;
  std::istringstream ids(listed->out);
  for (std::string id; std::getline(ids, id);) {
    if (id.empty()) continue;
    auto shown = run({"cat", "lock", id, "--no-lock"});
    if (shown && shown->status.success()) readable.push_back(id);
  }
  return readable;
}

void ResticRepo::restore(const std::string& snapshot, const fs::path& target) const {
  must({"restore", snapshot, "--target", target.string()});
}

namespace {

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.insert(it->path().filename().string());
  }
  return names;
}

std::string compare_entry(const fs::path& a, const fs::path& b) {
  const auto sa = fs::symlink_status(a);
  const auto sb = fs::symlink_status(b);
  if (sa.type() != sb.type()) return "kind differs at " + b.string();
  if (fs::is_symlink(sa)) {
    return fs::read_symlink(a) == fs::read_symlink(b) ? "" : "link target differs at " + b.string();
  }
  if (fs::is_regular_file(sa)) {
    return read_file(a) == read_file(b) ? "" : "content differs at " + b.string();
  }
  if (fs::is_directory(sa)) {
    const auto na = names_in(a);
    const auto nb = names_in(b);
    if (na != nb) return "entries differ in " + b.string();
    for (const auto& n : na) {
      std::string d = compare_entry(a / n, b / n);
      if (!d.empty()) return d;
    }
  }
  return "";
}

}  // namespace

std::string compare_trees(const fs::path& a, const fs::path& b) { return compare_entry(a, b); }

}  // namespace fenlatch_test
