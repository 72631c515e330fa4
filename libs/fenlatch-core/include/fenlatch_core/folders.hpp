#pragma once
// Creating folders with explicit modes without following links that someone
// else may have planted on the way.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "fenlatch_core/result.hpp"

namespace fenlatch_core::utils {

// Creates `dir` and its missing parents (parents 0o755, `dir` itself `mode`,
// both under the process umask), then sets `dir` to exactly `mode` unless it
// is a link. An error (the system's text) when `dir` is not a folder
// afterwards.
Status create_folder_with_mode(const std::filesystem::path& dir, unsigned mode);

// Sets exactly `mode` on the folder `dir`; a link at `dir` is refused rather
// than followed. An interrupted call is repeated.
bool set_folder_mode_no_follow(const std::filesystem::path& dir, unsigned mode);

// Removes everything inside the open folder `dir_fd`, never following a link
// (a link is removed, not what it names), so that a link planted inside
// cannot turn the removal to another place. The folder itself stays. Tries
// every entry; the first error is returned. Works through any depth with a
// bounded stack, a bounded number of descriptors of its own and memory no
// larger than the listings of the folders on its way (only names of folders
// are held: a few megabytes of them, and a few hundred kilobytes for each
// folder it leaves part-read when no more can stay open; such a folder is
// opened again where it was left, or, on a file system that does not keep a
// folder's places, read to its end and all its folder names held), in time
// that grows with the number of entries (each name is read once, whatever
// the tree's depth and shape); a folder inside that is moved away while the
// walk is in it ends the walk with an error. Each folder inside is removed
// only while its name still names the folder that was emptied. A folder
// inside that belongs to another user than `dir_fd`'s owner is not gone
// into and stays with all it holds (an error names it): what that user put
// in it is nothing the owner could remove.
Status remove_folder_contents(int dir_fd);

// The bytes the files below the open folder `dir_fd` hold (each entry's
// recorded length, a link's own; folders add nothing), walked like the
// removal above: no link followed, any depth with a bounded number of
// descriptors and bounded memory, a sum held at the largest value rather
// than wrapped.
// An entry that vanishes during the walk is left out; a folder that cannot
// be opened or read is an error, as is one moved while the walk is in it.
Result<std::uint64_t> folder_size(int dir_fd);

// How many times the walks above have begun reading a folder's names, all
// walks of the process together.
std::uint64_t folder_reads_for_test();

// The room the walks above list names of folders in, all levels together
// (0: the walk's own); lets a test show the bound with a small tree.
void set_folder_walk_window_for_test(std::size_t bytes);

// The most names of folders read and not yet gone into that a walk of the
// process held at once since the last call.
std::size_t most_folder_names_held_for_test();

// Empties the open folder `dir_fd` (found as `name` inside `parent_fd`),
// then removes `name` only while it still names that same folder: a folder
// put under the name meanwhile is left as it is, and an error says so.
Status remove_opened_tree(int parent_fd, const std::string& name, int dir_fd);

// Removes the folder `name` inside the open folder `parent_fd` with all it
// holds. A link at `name` is refused.
Status remove_tree_at(int parent_fd, const std::string& name);

// Clears, for as long as it lives, the flags with which an owner locks their
// own entry (the user-immutable and user-append flags): while one is set
// nobody can rename or remove the entry, root included, but root may clear
// them. Each entry that can be opened is held open, so the flags go back on
// the same entry when the guard ends, whatever name it has by then: moved
// aside, it stays as its owner left it. One that cannot be opened (a socket)
// is unlocked and locked again by name, each time only while the name still
// leads to the same entry; `moved` tells the guard its new name.
class MoveLockRelease {
 public:
  MoveLockRelease() = default;
  MoveLockRelease(const MoveLockRelease&) = delete;
  MoveLockRelease& operator=(const MoveLockRelease&) = delete;
  ~MoveLockRelease();

  // Clears those flags on the entry at `path` itself (a link is never
  // followed); false when it held none or they could not be cleared.
  bool clear(const std::filesystem::path& path);

  // What stood at `from` has been renamed to `to`.
  void moved(const std::filesystem::path& from, const std::filesystem::path& to);

 private:
  struct Cleared {
    int fd;                      // -1: unlocked by name
    unsigned flags;              // the flags it had
    std::filesystem::path name;  // by name only: where it stands
    std::uint64_t dev, ino;      // by name only: which entry it is
  };
  std::vector<Cleared> cleared_;
};

}  // namespace fenlatch_core::utils
