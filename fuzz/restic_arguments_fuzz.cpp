// The argument list of "execute_restic" as it arrives over the bus, one
// argument per NUL-separated piece: judging it never fails; a refusal always
// carries its fixed prefix and is never shaped by a value or an argument
// that is not an option (the same list with those replaced is refused in the
// same words, so no value reaches the log); a list that passes names a
// command the table allows, found the way restic finds it, and uses only
// options the table allows for that command, with only the allowed extended
// settings; and every list has a log form.
// Links: snapwright_lib

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "control/restic_arguments.hpp"
#include "fenlatch_core/restic/options.hpp"

namespace {

namespace table = fenlatch_core::restic::options;

bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

const table::Option* allowed_long(const table::Command& command, std::string_view name) {
  const table::Option* o = table::find_long(command.options, name);
  if (!o) o = table::find_long(table::global_options(), name);
  return o && o->refusal.empty() ? o : nullptr;
}

const table::Option* allowed_short(const table::Command& command, char c) {
  const table::Option* o = table::find_short(command.options, c);
  if (!o) o = table::find_short(table::global_options(), c);
  return o && o->refusal.empty() ? o : nullptr;
}

bool allowed_setting(std::string_view value) {
  const auto settings = snapwright::control::allowed_option_settings();
  return std::find(settings.begin(), settings.end(), value.substr(0, value.find('='))) != settings.end();
}

// A list that passed: its command and every option in it are allowed.
void check_passed(const std::vector<std::string>& args) {
  const auto at = table::command_position(args);
  if (!at) std::abort();
  const table::Command* command = table::find_command(args[*at]);
  if (!command || !command->refusal.empty()) std::abort();
  // No value that passes begins like an option, so up to the end of options
  // every argument that does is one.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--") break;
    if (arg.starts_with("--")) {
      const std::string_view name = arg.substr(2, arg.find('=') == std::string_view::npos ? arg.npos : arg.find('=') - 2);
      if (!allowed_long(*command, name)) std::abort();
      if (name == "option") {
        if (arg.find('=') != std::string_view::npos) {
          if (!allowed_setting(arg.substr(arg.find('=') + 1))) std::abort();
        } else if (i + 1 >= args.size() || !allowed_setting(args[i + 1])) {
          std::abort();
        }
      }
    } else if (arg.size() >= 2 && arg[0] == '-' && letter(arg[1])) {
      if (!allowed_short(*command, arg[1])) std::abort();
      if (arg == "-o" && (i + 1 >= args.size() || !allowed_setting(args[i + 1]))) std::abort();
    }
  }
}

// Whether args[i] may be the value of an extended-setting option, whose key
// decides the answer.
bool may_be_setting(const std::vector<std::string>& args, std::size_t i) {
  if (i == 0) return false;
  const std::string_view prev = args[i - 1];
  return prev == "--option" || (prev.size() >= 2 && prev[0] == '-' && prev[1] != '-' && prev.back() == 'o');
}

// A read-only list as it is run: "--no-lock" stands among the options,
// before the end of options, and every argument the caller gave keeps its
// place around it, names behind "--" included.
void check_no_lock(const std::vector<std::string>& args) {
  const std::vector<std::string> run = snapwright::control::with_no_lock(args);
  const auto end = std::find(run.begin(), run.end(), "--");
  if (std::find(run.begin(), end, "--no-lock") == end) std::abort();
  std::vector<std::string> rest = run;
  if (run.size() != args.size()) {
    if (run.size() != args.size() + 1) std::abort();
    rest.erase(std::find(rest.begin(), rest.begin() + (end - run.begin()), "--no-lock"));
  }
  if (rest != args) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (std::size_t start = 0; start <= bytes.size();) {
    const std::size_t end = std::min(bytes.find('\0', start), bytes.size());
    args.emplace_back(bytes.substr(start, end - start));
    start = end + 1;
  }

  const auto refusal = snapwright::control::refuse_restic_arguments(args);
  if (refusal && refusal->rfind("Cannot execute restic: ", 0) != 0) std::abort();
  if (!refusal) {
    check_passed(args);
    check_no_lock(args);
  }

  // Values and arguments that are not options never shape the answer: the
  // list with each replaced (the command's name and empty arguments, which
  // restic's lookup treats apart, and extended settings, whose key counts,
  // kept) gets the same answer.
  const auto at = fenlatch_core::restic::options::command_position(args);
  std::vector<std::string> replaced = args;
  for (std::size_t i = 0; i < replaced.size(); ++i) {
    std::string& arg = replaced[i];
    if ((at && i == *at) || arg.empty()) continue;
    if (arg[0] != '-') {
      if (!may_be_setting(args, i)) arg = "\x7f";
    } else if (arg.starts_with("--") && arg.find('=') != std::string::npos && !arg.starts_with("--option=")) {
      arg.resize(arg.find('=') + 1);
      arg += "\x7f";
    }
  }
  if (snapwright::control::refuse_restic_arguments(replaced) != refusal) std::abort();

  const std::string shown = snapwright::control::describe_restic_arguments(args);
  if (shown.empty() || shown.front() != '[' || shown.back() != ']') std::abort();
  return 0;
}
