#include "control/restic_arguments.hpp"

#include <algorithm>
#include <string_view>

#include "fenlatch_core/debug_text.hpp"
#include "restic_executor/command.hpp"

namespace snapwright::control {

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

bool key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

// Whether `arg` (lower case) holds, anywhere in it (alone, after "-o" or
// "--option=", glued to a cluster of short options), an extended-option
// setting "<backend>.<name>=..." whose name starts a program or gives one its
// arguments, or any setting of the transports that run a program.
bool names_program_setting(std::string_view arg) {
  if (arg.find("sftp.") != std::string_view::npos || arg.find("rclone.") != std::string_view::npos) return true;
  for (std::size_t eq = arg.find('='); eq != std::string_view::npos; eq = arg.find('=', eq + 1)) {
    std::size_t begin = eq;
    while (begin > 0 && key_char(arg[begin - 1])) --begin;
    const std::string_view key = arg.substr(begin, eq - begin);
    const auto dot = key.find('.');
    if (dot == std::string_view::npos) continue;
    const std::string_view name = key.substr(dot + 1);
    for (std::string_view word : {"command", "program", "args"}) {
      if (name.find(word) != std::string_view::npos) return true;
    }
  }
  return false;
}

// The name of a long option ("--name" or "--name=value"), lower case as
// given; empty for anything else.
std::string_view long_option_name(std::string_view arg) {
  if (!arg.starts_with("--") || arg.size() == 2) return {};
  return arg.substr(0, arg.find('='));
}

}  // namespace

std::optional<std::string> refuse_restic_arguments(const std::vector<std::string>& args) {
  // The texts name what was refused, never the value that came with it: a
  // password command or a setting may carry a secret, and the refusal is
  // logged.
  for (const std::string& raw : args) {
    const std::string arg = ascii_lower(raw);
    const std::string_view option = long_option_name(arg);
    if (option.ends_with("password-command")) {
      return "Cannot execute restic: " + fenlatch_core::utils::quote_debug(option) +
             " would make restic run another program";
    }
    if (option.ends_with("repository-file")) {
      return "Cannot execute restic: " + fenlatch_core::utils::quote_debug(option) +
             " is not allowed; the repository comes from the request";
    }
    if (arg == "self-update" || arg == "generate") {
      return "Cannot execute restic: the subcommand \"" + arg + "\" is not allowed";
    }
    if (names_program_setting(arg)) {
      return std::string(
          "Cannot execute restic: an option setting that names a command, a program or its arguments, or an sftp "
          "or rclone setting, would make restic run another program");
    }
    // A repository on these transports is reached through a program restic
    // starts; a repository file could name one without showing it here.
    if (arg.find("sftp:") != std::string::npos || arg.find("rclone:") != std::string::npos) {
      return std::string("Cannot execute restic: a repository on sftp or rclone would make restic run another program");
    }
  }
  return std::nullopt;
}

std::string describe_restic_arguments(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i != 0) out += ", ";
    out += fenlatch_core::utils::quote_debug(restic_executor::mask_address_credentials(args[i]));
  }
  out += "]";
  return out;
}

}  // namespace snapwright::control
