#pragma once
// Creating folders with explicit modes without following links that someone
// else may have planted on the way.

#include <filesystem>
#include <string>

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
// bounded stack and at most a few descriptors of its own; a folder inside
// that is moved away while the walk is in it ends the walk with an error.
// Each folder inside is removed only while its name still names the folder
// that was emptied.
Status remove_folder_contents(int dir_fd);

// Empties the open folder `dir_fd` (found as `name` inside `parent_fd`),
// then removes `name` only while it still names that same folder: a folder
// put under the name meanwhile is left as it is, and an error says so.
Status remove_opened_tree(int parent_fd, const std::string& name, int dir_fd);

// Removes the folder `name` inside the open folder `parent_fd` with all it
// holds. A link at `name` is refused.
Status remove_tree_at(int parent_fd, const std::string& name);

}  // namespace fenlatch_core::utils
