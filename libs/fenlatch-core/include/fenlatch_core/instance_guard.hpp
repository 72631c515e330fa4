#pragma once
// One running copy per program: the lock folder under the temporary
// directory, kept ours and closed to other users, the lock file each program
// holds in it, and the unguessable names used to step around entries others
// may have planted.

#include <filesystem>
#include <string>
#include <string_view>

#include "fenlatch_core/result.hpp"
#include "fenlatch_core/utils.hpp"

namespace fenlatch_core::instance_guard {

// Holds an exclusive lock on "<tmp>/fenlatch/<name>.pid", which names our
// process id, for as long as the guard lives; refuses while another process
// holds it. The lock folder is made ours and closed to other users first.
class SingleInstanceGuard {
 public:
  static Result<SingleInstanceGuard> acquire(std::string_view name);

  SingleInstanceGuard(SingleInstanceGuard&& other) noexcept;
  SingleInstanceGuard& operator=(SingleInstanceGuard&& other) noexcept;
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;
  ~SingleInstanceGuard();

  const std::filesystem::path& lock_path() const { return path_; }

 private:
  SingleInstanceGuard(std::filesystem::path path, utils::UniqueFd fd);
  void release() noexcept;
  std::filesystem::path path_;
  int fd_ = -1;  // the locked lock file
};

// The lock directory: the system temporary directory, "/" when it does not
// end with one, then "fenlatch".
std::filesystem::path lock_dir();

// The lock directory, made ours and closed to other users: anything else in
// its place (a folder of another user or one others may write, a link, a
// file, a hard link to anybody's file) is moved aside, intact, and a fresh
// folder put there in one step, so that nobody re-creating theirs in a loop
// keeps us out. The error names why it cannot be had.
Result<std::filesystem::path> private_lock_dir();

// 32 lower-case hexadecimal digits from the system's random source: a name
// part that nobody can plant in advance.
std::string unguessable_hex();

// Moves `entry` aside to "<beside>.<tag>-<unguessable_hex()>", never onto an
// entry already there (a taken name only means another fresh one); the new
// name, or the errno of the move.
Result<std::filesystem::path> move_aside(const std::filesystem::path& entry, const std::filesystem::path& beside,
                                         std::string_view tag);

}  // namespace fenlatch_core::instance_guard
