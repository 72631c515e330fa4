#pragma once
// What a program that may run with raised rights agrees to start from a
// search: only a file that nobody but root or the agent's own owner could
// have put there or changed. A file planted by another user, or one that any
// group member or other user may rewrite, would otherwise run with the
// agent's rights.

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fenlatch_core/result.hpp"
#include "fenlatch_core/utils.hpp"

namespace fenlatch_core::utils {

enum class ExecuteBit { Required, NotRequired };

// The owner of the running program's file (root when it cannot be told):
// whoever installed the agent may also install what it runs or reads.
uid_t program_file_owner();

// The ownership and write rule alone, on a file's status as stat or fstat
// gives it: owned by root or by `program_owner`, and neither its group nor
// others may write it. The error says which condition failed.
Status check_trusted_file_status(const struct stat& st, uid_t program_owner);

// Success when `path` (links followed) is a regular file owned by root or by
// the owner of the running program's file, not writable by its group or by
// others and, when required, executable by someone. The error says which
// condition failed.
Status check_trusted_program_file(const std::filesystem::path& path, ExecuteBit execute = ExecuteBit::Required);

// A program file opened once and checked on the open file: started through
// `process::SpawnOptions::program_fd`, it is exactly the file that passed the
// check, whatever happens to its name (a link swapped, a file renamed over
// it) in between.
struct CheckedProgram {
  std::filesystem::path path;  // as it was named, for messages
  UniqueFd file;
  // The folder the file really lies in, held by descriptor, and the file's
  // own name there, when that name named the checked file itself right
  // after the check (empty otherwise). A start by this name, while it still
  // names the checked file, shows the program under its own name in the
  // process table; a start from the open file alone shows the descriptor's
  // number there. The folder rule leaves the name to root and the file's
  // owner alone.
  UniqueFd folder;
  std::string name;
};

// Opens `path` (links followed) and checks the open file by the rule of
// `check_trusted_program_file`, and every folder above the file's real
// location by the ownership and write rule (a folder with the sticky bit may
// be shared). The error says which condition failed.
Result<CheckedProgram> open_trusted_program(const std::filesystem::path& path,
                                            ExecuteBit execute = ExecuteBit::Required);

// Keeps `program`'s open file for the rest of the process, replacing one
// held for the same name: from now on every start that names `program.path`
// as its program (`process::spawn` with that argv[0]) runs this very file,
// whatever the name comes to name after the check. For a program that is
// found by one part of the agent and started by many others.
void hold_checked_program(CheckedProgram program);

// The checked program held for `path` (exactly as it was named), or null.
std::shared_ptr<const CheckedProgram> held_program(const std::filesystem::path& path);

// The folders where an installation tree may keep a bundled program:
// `relative` below `start`, below its parent, and so on up to the root, in
// that order (nearest first).
std::vector<std::filesystem::path> install_tree_candidates(const std::filesystem::path& start,
                                                           const std::filesystem::path& relative);

}  // namespace fenlatch_core::utils
