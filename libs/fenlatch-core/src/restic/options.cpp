#include "fenlatch_core/restic/options.hpp"

#include <algorithm>
#include <array>

namespace fenlatch_core::restic::options {

namespace {

// What each refused option or command would let a caller do through a
// program that often runs with raised rights.
constexpr std::string_view RUNS_PROGRAM = "would make restic run another program";
constexpr std::string_view OTHER_REPOSITORY = "is not allowed; the repository comes from the request";
constexpr std::string_view READS_FILE =
    "is not allowed: it would make restic read a file the caller names, with the worker's rights";
constexpr std::string_view UNCHECKED_TLS =
    "is not allowed: it would send the storage keys over a connection no certificate vouches for";
constexpr std::string_view OWN_CACHE = "is not allowed: restic keeps its cache in the worker's own cache folder";
constexpr std::string_view NO_INPUT = "is not allowed: the worker has no input for restic to back up";

constexpr Takes N = Takes::Nothing;
constexpr Takes V = Takes::Value;

constexpr Option HELP{"help", 'h', N, {}};

constexpr std::array GLOBAL = {
    Option{"cacert", 0, V, READS_FILE},
    Option{"cache-dir", 0, V, OWN_CACHE},
    Option{"cleanup-cache", 0, N, {}},
    Option{"compression", 0, V, {}},
    Option{"insecure-tls", 0, N, UNCHECKED_TLS},
    Option{"json", 0, N, {}},
    Option{"key-hint", 0, V, {}},
    Option{"limit-download", 0, V, {}},
    Option{"limit-upload", 0, V, {}},
    Option{"no-cache", 0, N, {}},
    Option{"no-lock", 0, N, {}},
    // Its value is judged by the worker: some settings start a program.
    Option{"option", 'o', V, {}},
    Option{"pack-size", 0, V, {}},
    Option{"password-command", 0, V, RUNS_PROGRAM},
    Option{"password-file", 'p', V, READS_FILE},
    Option{"quiet", 'q', N, {}},
    Option{"repo", 'r', V, OTHER_REPOSITORY},
    Option{"repository-file", 0, V, OTHER_REPOSITORY},
    Option{"tls-client-cert", 0, V, READS_FILE},
    Option{"verbose", 'v', Takes::Count, {}},
};

constexpr std::array BACKUP = {
    Option{"dry-run", 'n', N, {}},
    Option{"exclude", 'e', V, {}},
    Option{"exclude-caches", 0, N, {}},
    Option{"exclude-file", 0, V, READS_FILE},
    // Names a file restic looks for inside the folders it backs up.
    Option{"exclude-if-present", 0, V, {}},
    Option{"exclude-larger-than", 0, V, {}},
    Option{"files-from", 0, V, READS_FILE},
    Option{"files-from-raw", 0, V, READS_FILE},
    Option{"files-from-verbatim", 0, V, READS_FILE},
    Option{"force", 'f', N, {}},
    HELP,
    Option{"host", 'H', V, {}},
    Option{"iexclude", 0, V, {}},
    Option{"iexclude-file", 0, V, READS_FILE},
    Option{"ignore-ctime", 0, N, {}},
    Option{"ignore-inode", 0, N, {}},
    Option{"one-file-system", 'x', N, {}},
    Option{"parent", 0, V, {}},
    Option{"stdin", 0, N, NO_INPUT},
    Option{"stdin-filename", 0, V, {}},
    Option{"tag", 0, V, {}},
    Option{"time", 0, V, {}},
    Option{"with-atime", 0, N, {}},
};

constexpr std::array CACHE = {
    Option{"cleanup", 0, N, {}},
    HELP,
    Option{"max-age", 0, V, {}},
    Option{"no-size", 0, N, {}},
};

constexpr std::array HELP_ONLY = {HELP};

constexpr std::array CHECK = {
    HELP,
    Option{"read-data", 0, N, {}},
    Option{"read-data-subset", 0, V, {}},
    Option{"with-cache", 0, N, {}},
};

constexpr std::array COPY = {
    Option{"from-key-hint", 0, V, {}},
    Option{"from-password-command", 0, V, RUNS_PROGRAM},
    Option{"from-password-file", 0, V, READS_FILE},
    Option{"from-repo", 0, V, OTHER_REPOSITORY},
    Option{"from-repository-file", 0, V, OTHER_REPOSITORY},
    HELP,
    Option{"host", 'H', V, {}},
    Option{"path", 0, V, {}},
    Option{"tag", 0, V, {}},
};

constexpr std::array DIFF = {HELP, Option{"metadata", 0, N, {}}};

constexpr std::array DUMP = {
    Option{"archive", 'a', V, {}},
    HELP,
    Option{"host", 'H', V, {}},
    Option{"path", 0, V, {}},
    Option{"tag", 0, V, {}},
};

constexpr std::array FIND = {
    Option{"blob", 0, N, {}},
    HELP,
    Option{"host", 'H', V, {}},
    Option{"ignore-case", 'i', N, {}},
    Option{"long", 'l', N, {}},
    Option{"newest", 'N', V, {}},
    Option{"oldest", 'O', V, {}},
    Option{"pack", 0, N, {}},
    Option{"path", 0, V, {}},
    Option{"show-pack-id", 0, N, {}},
    Option{"snapshot", 's', V, {}},
    Option{"tag", 0, V, {}},
    Option{"tree", 0, N, {}},
};

constexpr std::array FORGET = {
    Option{"keep-last", 'l', V, {}},
    Option{"keep-hourly", 'H', V, {}},
    Option{"keep-daily", 'd', V, {}},
    Option{"keep-weekly", 'w', V, {}},
    Option{"keep-monthly", 'm', V, {}},
    Option{"keep-yearly", 'y', V, {}},
    Option{"keep-within", 0, V, {}},
    Option{"keep-within-hourly", 0, V, {}},
    Option{"keep-within-daily", 0, V, {}},
    Option{"keep-within-weekly", 0, V, {}},
    Option{"keep-within-monthly", 0, V, {}},
    Option{"keep-within-yearly", 0, V, {}},
    Option{"keep-tag", 0, V, {}},
    Option{"host", 0, V, {}},
    Option{"tag", 0, V, {}},
    Option{"path", 0, V, {}},
    Option{"compact", 'c', N, {}},
    Option{"group-by", 'g', V, {}},
    Option{"dry-run", 'n', N, {}},
    Option{"prune", 0, N, {}},
    Option{"max-unused", 0, V, {}},
    Option{"max-repack-size", 0, V, {}},
    Option{"repack-cacheable-only", 0, N, {}},
    Option{"repack-small", 0, N, {}},
    Option{"repack-uncompressed", 0, N, {}},
    HELP,
};

constexpr std::array GENERATE = {
    Option{"bash-completion", 0, V, {}},
    Option{"fish-completion", 0, V, {}},
    HELP,
    Option{"man", 0, V, {}},
    Option{"zsh-completion", 0, V, {}},
};

constexpr std::array INIT = {
    // Needs "--from-repo", refused below, to do anything.
    Option{"copy-chunker-params", 0, N, {}},
    Option{"from-key-hint", 0, V, {}},
    Option{"from-password-command", 0, V, RUNS_PROGRAM},
    Option{"from-password-file", 0, V, READS_FILE},
    Option{"from-repo", 0, V, OTHER_REPOSITORY},
    Option{"from-repository-file", 0, V, OTHER_REPOSITORY},
    HELP,
    Option{"repository-version", 0, V, {}},
};

constexpr std::array KEY = {
    HELP,
    Option{"host", 0, V, {}},
    Option{"new-password-file", 0, V, READS_FILE},
    Option{"user", 0, V, {}},
};

constexpr std::array LS = {
    HELP,
    Option{"host", 'H', V, {}},
    Option{"long", 'l', N, {}},
    Option{"path", 0, V, {}},
    Option{"recursive", 0, N, {}},
    Option{"tag", 0, V, {}},
};

constexpr std::array MIGRATE = {Option{"force", 'f', N, {}}, HELP};

constexpr std::array MOUNT = {
    Option{"allow-other", 0, N, {}},
    HELP,
    Option{"host", 'H', V, {}},
    Option{"no-default-permissions", 0, N, {}},
    Option{"owner-root", 0, N, {}},
    Option{"path", 0, V, {}},
    Option{"path-template", 0, V, {}},
    Option{"tag", 0, V, {}},
    Option{"time-template", 0, V, {}},
};

constexpr std::array PRUNE = {
    Option{"dry-run", 'n', N, {}},
    HELP,
    Option{"max-repack-size", 0, V, {}},
    Option{"max-unused", 0, V, {}},
    Option{"repack-cacheable-only", 0, N, {}},
    Option{"repack-small", 0, N, {}},
    Option{"repack-uncompressed", 0, N, {}},
    Option{"unsafe-recover-no-free-space", 0, V, {}},
};

constexpr std::array REBUILD_INDEX = {HELP, Option{"read-all-packs", 0, N, {}}};

constexpr std::array RESTORE = {
    Option{"exclude", 'e', V, {}},
    HELP,
    Option{"host", 'H', V, {}},
    Option{"iexclude", 0, V, {}},
    Option{"iinclude", 0, V, {}},
    Option{"include", 'i', V, {}},
    Option{"path", 0, V, {}},
    Option{"tag", 0, V, {}},
    // Restoring into a folder the user picks is what restore is for.
    Option{"target", 't', V, {}},
    Option{"verify", 0, N, {}},
};

constexpr std::array SELF_UPDATE = {HELP, Option{"output", 0, V, {}}};

constexpr std::array SNAPSHOTS = {
    Option{"compact", 'c', N, {}},
    Option{"group-by", 'g', V, {}},
    HELP,
    Option{"host", 'H', V, {}},
    Option{"latest", 0, V, {}},
    Option{"path", 0, V, {}},
    Option{"tag", 0, V, {}},
};

constexpr std::array STATS = {
    HELP,
    Option{"host", 'H', V, {}},
    Option{"mode", 0, V, {}},
    Option{"path", 0, V, {}},
    Option{"tag", 0, V, {}},
};

constexpr std::array TAG = {
    Option{"add", 0, V, {}},
    HELP,
    Option{"host", 'H', V, {}},
    Option{"path", 0, V, {}},
    Option{"remove", 0, V, {}},
    Option{"set", 0, V, {}},
    Option{"tag", 0, V, {}},
};

constexpr std::array UNLOCK = {HELP, Option{"remove-all", 0, N, {}}};

constexpr std::array COMMANDS = {
    Command{"backup", BACKUP, {}},
    Command{"cache", CACHE, {}},
    Command{"cat", HELP_ONLY, {}},
    Command{"check", CHECK, {}},
    Command{"copy", COPY, "is not allowed: it reads a second repository, whose password only a program or a file could give"},
    Command{"diff", DIFF, {}},
    Command{"dump", DUMP, {}},
    Command{"find", FIND, {}},
    Command{"forget", FORGET, {}},
    Command{"generate", GENERATE, "is not allowed: it writes files at a path the caller names, with the worker's rights"},
    Command{"init", INIT, {}},
    Command{"key", KEY, {}},
    Command{"list", HELP_ONLY, {}},
    Command{"ls", LS, {}},
    Command{"migrate", MIGRATE, {}},
    Command{"mount", MOUNT,
            "is not allowed: it would serve the repository as a file system with the worker's rights"},
    Command{"prune", PRUNE, {}},
    Command{"rebuild-index", REBUILD_INDEX, {}},
    Command{"recover", HELP_ONLY, {}},
    Command{"restore", RESTORE, {}},
    Command{"self-update", SELF_UPDATE, "is not allowed: it would replace restic's own program file"},
    Command{"snapshots", SNAPSHOTS, {}},
    Command{"stats", STATS, {}},
    Command{"tag", TAG, {}},
    Command{"unlock", UNLOCK, {}},
    Command{"version", HELP_ONLY, {}},
};

// Whether restic's lookup lets `option` (one of the global options, or
// nothing for a name it does not know) stand alone rather than take the next
// argument. "--help" is not known at that point: restic adds it to a command
// only once the command is found, so "-h" and "--help" take a value there.
bool lookup_switch(const Option* option) { return option != nullptr && option->takes != Takes::Value; }

}  // namespace

std::span<const Option> global_options() { return GLOBAL; }

std::span<const Command> commands() { return COMMANDS; }

const Command* find_command(std::string_view name) {
  const auto it = std::find_if(COMMANDS.begin(), COMMANDS.end(), [&](const Command& c) { return c.name == name; });
  return it == COMMANDS.end() ? nullptr : &*it;
}

const Option* find_long(std::span<const Option> options, std::string_view name) {
  const auto it = std::find_if(options.begin(), options.end(), [&](const Option& o) { return o.name == name; });
  return it == options.end() ? nullptr : &*it;
}

const Option* find_short(std::span<const Option> options, char shorthand) {
  if (shorthand == 0) return nullptr;
  const auto it =
      std::find_if(options.begin(), options.end(), [&](const Option& o) { return o.shorthand == shorthand; });
  return it == options.end() ? nullptr : &*it;
}

std::optional<std::size_t> command_position(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--") return std::nullopt;
    const bool inline_value = arg.find('=') != std::string_view::npos;
    const bool long_taking =
        arg.starts_with("--") && !inline_value && !lookup_switch(find_long(GLOBAL, arg.substr(2)));
    const bool short_taking = arg.size() == 2 && arg[0] == '-' && !inline_value && !lookup_switch(find_short(GLOBAL, arg[1]));
    if (long_taking || short_taking) {
      // With at most one argument left, the lookup stops: that argument is
      // the option's value and no command is named.
      if (args.size() - i - 1 <= 1) return std::nullopt;
      ++i;
      continue;
    }
    if (!arg.empty() && !arg.starts_with("-")) return i;
  }
  return std::nullopt;
}

}  // namespace fenlatch_core::restic::options
