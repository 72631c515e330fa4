#include "fenlatch_core/restic/classifier.hpp"

#include <algorithm>
#include <array>

namespace fenlatch_core::restic::classifier {

namespace {

// Global options that consume the next argument as their value.
constexpr std::array<std::string_view, 26> VALUE_OPTIONS = {
    "-r",          "-p",           "-o",           "-h",          "-t",
    "-l",          "--tag",        "--repo",       "--host",      "--path",
    "--time",      "--stow",       "--cacert",     "--option",    "--target",
    "--key-hint",  "--keystore",   "--cache-dir",  "--pack-size", "--limit-upload",
    "--password-file", "--tls-client-key", "--limit-download", "--repository-file", "--tls-client-cert",
    "--password-command"};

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
  bool next_is_value = false;
  for (const auto& arg : args) {
    if (next_is_value) {
      next_is_value = false;
      continue;
    }
    if (arg.empty() || arg.front() != '-') return is_read_only_restic_subcommand(arg);
    if (arg.find('=') != std::string::npos) continue;
    next_is_value = contains(VALUE_OPTIONS, arg);
  }
  bool read_only_seen = false;
  for (const auto& arg : args) {
    if (contains(WRITING, arg)) return false;
    if (is_read_only_restic_subcommand(arg)) read_only_seen = true;
  }
  return read_only_seen;
}

}  // namespace fenlatch_core::restic::classifier
