#pragma once
// The commands and options of restic 0.14 as its help lists them, each with
// whether it takes a value, and what a control request may pass of them.
//
// One table serves two readers that must agree with restic itself: the
// worker's check of a caller's argument list (what it runs) and the
// read-only classifier (whether a list may run without the repository
// lock). Both need to know which options consume the next argument, since
// restic finds its command by skipping option values.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fenlatch_core::restic::options {

enum class Takes {
  Nothing,  // a switch: "--json", or "--json=false"
  Count,    // "-v", "-vv" or "--verbose=2": never consumes the next argument
  Value,    // "--host h", "--host=h", "-Hh" or "-H=h"
};

struct Option {
  std::string_view name;  // the long name, without "--"
  char shorthand = 0;     // the one-letter name, 0 when there is none
  Takes takes = Takes::Nothing;
  // Why a caller may not pass it, as the rest of a sentence whose subject is
  // the option ("would make restic run another program"); empty when it may.
  std::string_view refusal;
};

struct Command {
  std::string_view name;
  std::span<const Option> options;  // the command's own, "--help" among them
  // Why a caller may not run it, as the rest of a sentence whose subject is
  // the command; empty when it may.
  std::string_view refusal;
};

// The options every command accepts.
std::span<const Option> global_options();

// Every command restic 0.14 lists in its help.
std::span<const Command> commands();

const Command* find_command(std::string_view name);
const Option* find_long(std::span<const Option> options, std::string_view name);
const Option* find_short(std::span<const Option> options, char shorthand);

// The position of the argument restic takes as its command, found the way
// its command lookup does before any option is parsed: only the global
// options are known then ("--help" and "-h" are not); a long option without "=" that is not a known
// switch, and a two-character short option that is not a known switch,
// consume the next argument (when one more follows it); "--" ends the
// search; empty arguments and other arguments beginning with "-" are
// skipped. Nothing when no argument is left for a command.
std::optional<std::size_t> command_position(const std::vector<std::string>& args);

}  // namespace fenlatch_core::restic::options
