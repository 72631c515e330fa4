#pragma once
// Creating folders with explicit modes without following links that someone
// else may have planted on the way.

#include <filesystem>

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

}  // namespace fenlatch_core::utils
