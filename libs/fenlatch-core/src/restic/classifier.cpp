#include "fenlatch_core/restic/classifier.hpp"

#include <algorithm>
#include <array>

#include "fenlatch_core/restic/options.hpp"

namespace fenlatch_core::restic::classifier {

namespace {

constexpr std::array<std::string_view, 10> READ_ONLY = {"ls",   "cat",   "find",  "dump",    "list",
                                                        "diff", "stats", "check", "version", "snapshots"};

constexpr std::array<std::string_view, 14> WRITING = {"tag",    "key",    "raw",     "init",    "copy",
                                                      "prune",  "backup", "forget",  "unlock",  "repair",
                                                      "restore", "migrate", "rewrite", "rebuild-index"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

}  // namespace

bool is_read_only_restic_subcommand(std::string_view name) { return contains(READ_ONLY, name); }

bool determine_is_read_only_restic_command(const std::vector<std::string>& args) {
  // The command restic will run, found the way restic finds it: an option's
  // value is skipped exactly when restic skips it, so no writing command can
  // hide behind an argument taken for a value here but not there.
  if (const auto position = options::command_position(args)) {
    // An empty argument before the command: restic skips it, but counting
    // the list as writing is always safe.
    for (std::size_t i = 0; i < *position; ++i) {
      if (args[i].empty()) return false;
    }
    return is_read_only_restic_subcommand(args[*position]);
  }
  bool read_only_seen = false;
  for (const auto& arg : args) {
    if (contains(WRITING, arg)) return false;
    if (is_read_only_restic_subcommand(arg)) read_only_seen = true;
  }
  return read_only_seen;
}

}  // namespace fenlatch_core::restic::classifier
