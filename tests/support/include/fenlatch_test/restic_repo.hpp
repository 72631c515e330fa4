#pragma once
// A real restic repository in a folder of the test's, driven by the installed
// restic: make it, back a tree up into it, list and restore snapshots; and a
// byte-for-byte comparison of two trees, for the restore checks that every
// backup test ends with.

#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "fenlatch_core/process.hpp"
#include "fenlatch_core/result.hpp"
#include "fenlatch_core/vault_stats.hpp"

namespace fenlatch_test {

// The installed restic (RESTIC_BIN ignored); empty when there is none.
std::string installed_restic();

class ResticRepo {
 public:
  // `repository` as restic takes it after "-r"; `env` adds to restic's
  // environment (object-store keys, SSL_CERT_FILE).
  ResticRepo(std::string repository, std::string password, std::filesystem::path cache_dir,
             std::map<std::string, std::string> env = {});

  // restic -r <repository> <args>, with the password and cache folder in its
  // environment; a 120 s limit.
  fenlatch_core::Result<fenlatch_core::process::Captured> run(const std::vector<std::string>& args) const;
  // The same, failing the calling test (ADD_FAILURE) when restic does not
  // exit 0; returns standard output.
  std::string must(const std::vector<std::string>& args) const;

  void init() const { must({"init"}); }
  // Snapshot ids, oldest first.
  std::vector<std::string> snapshot_ids() const;
  // "restic restore <id> --target <target>"; the source's absolute path is
  // recreated below `target`.
  void restore(const std::string& snapshot, const std::filesystem::path& target) const;

  // restic's own figures of the repository, each from a "stats" run of its
  // own: all snapshots, the latest one, and the raw data ("--mode
  // raw-data"); the savings worked out from them.
  fenlatch_core::vault::SecureVaultStats figures() const;

  // The ids of the locks restic can read now: listed under locks/ and
  // decrypted by "cat lock". restic creates a lock's file before it writes
  // the lock into it, and its "unlock" passes over a lock it cannot read, so
  // a file under locks/ is not yet a lock that holds the repository.
  std::vector<std::string> readable_lock_ids() const;

  const std::string& repository() const { return repository_; }
  const std::string& password() const { return password_; }

 private:
  std::string engine_;
  std::string repository_;
  std::string password_;
  std::filesystem::path cache_dir_;
  std::map<std::string, std::string> env_;
};

// Empty when the trees under `a` and `b` hold the same names, kinds, file
// bytes and link targets; otherwise the first difference, for the failure
// message.
std::string compare_trees(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace fenlatch_test
