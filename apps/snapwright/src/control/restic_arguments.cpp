#include "control/restic_arguments.hpp"

#include <algorithm>
#include <array>

#include "fenlatch_core/debug_text.hpp"
#include "fenlatch_core/restic/options.hpp"
#include "restic_executor/command.hpp"

namespace snapwright::control {

namespace {

namespace table = fenlatch_core::restic::options;
using fenlatch_core::utils::quote_debug;

constexpr std::string_view REFUSED = "Cannot execute restic: ";

constexpr std::array<std::string_view, 12> OPTION_SETTINGS = {
    "local.connections", "rest.connections", "s3.connections",     "s3.storage-class",
    "s3.region",         "s3.bucket-lookup", "s3.list-objects-v1", "b2.connections",
    "azure.connections", "gs.connections",   "gs.region",          "swift.connections",
};

// A value restic would take as given, but that reads like an option: one
// slip in how restic or this check skips values and it would be one. Written
// "--name=value" it stays unambiguous and is allowed.
bool looks_like_option(std::string_view value) {
  if (value.size() < 2 || value[0] != '-') return false;
  const char c = value[1];
  return c == '-' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Reads one argument list against one command's options (or the global
// ones alone when the list names no command).
class ArgumentCheck {
 public:
  ArgumentCheck(const std::vector<std::string>& args, std::optional<std::size_t> command_at,
                const table::Command* command)
      : args_(args), command_at_(command_at), command_(command) {}

  std::optional<std::string> first_refusal() {
    bool positional_only = false;
    for (next_ = 0; next_ < args_.size();) {
      const std::size_t at = take();
      if (at == args_.size()) break;
      const std::string_view arg = args_[at];
      if (positional_only || arg.size() < 2 || arg[0] != '-') continue;
      if (arg == "--") {
        positional_only = true;
        continue;
      }
      auto refusal = arg.starts_with("--") ? long_option(arg) : short_options(arg);
      if (refusal) return refusal;
    }
    return std::nullopt;
  }

 private:
  // The index of the next argument restic parses for options (the command's
  // own name is not among them); args_.size() at the end.
  std::size_t take() {
    if (command_at_ && next_ == *command_at_) ++next_;
    if (next_ >= args_.size()) return args_.size();
    return next_++;
  }

  const table::Option* find_long(std::string_view name) const {
    if (command_) {
      if (const auto* own = table::find_long(command_->options, name)) return own;
    }
    return table::find_long(table::global_options(), name);
  }

  const table::Option* find_short(char shorthand) const {
    if (command_) {
      if (const auto* own = table::find_short(command_->options, shorthand)) return own;
    }
    return table::find_short(table::global_options(), shorthand);
  }

  std::string unknown(std::string_view name) const {
    if (!command_) return std::string(REFUSED) + quote_debug(name) + " is not a global option of restic";
    return std::string(REFUSED) + quote_debug(name) + " is not an option of restic's \"" +
           std::string(command_->name) + "\" command";
  }

  // Judges an option's value once the option itself is allowed; `value` is
  // nothing when it must come from the next argument.
  std::optional<std::string> option_value(const table::Option& option, std::string_view shown,
                                          std::optional<std::string_view> value) {
    if (!value) {
      const std::size_t at = take();
      if (at == args_.size()) return std::string(REFUSED) + quote_debug(shown) + " needs a value";
      value = args_[at];
      if (looks_like_option(*value)) {
        return std::string(REFUSED) + "the value given to " + quote_debug(shown) +
               " looks like an option; give it as " + quote_debug(std::string(shown) + "=...") + " instead";
      }
    }
    if (option.name == "option") {
      const std::string_view key = value->substr(0, value->find('='));
      if (std::find(OPTION_SETTINGS.begin(), OPTION_SETTINGS.end(), key) == OPTION_SETTINGS.end()) {
        std::string allowed;
        for (std::string_view s : OPTION_SETTINGS) allowed += (allowed.empty() ? "" : ", ") + std::string(s);
        return std::string(REFUSED) + quote_debug(shown) + " may set only " + allowed;
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> refused(const table::Option& option, std::string_view shown) const {
    if (option.refusal.empty()) return std::nullopt;
    return std::string(REFUSED) + quote_debug(shown) + " " + std::string(option.refusal);
  }

  std::optional<std::string> long_option(std::string_view arg) {
    const std::size_t eq = arg.find('=');
    const std::string_view shown = arg.substr(0, eq);
    const table::Option* option = find_long(shown.substr(2));
    if (!option) return unknown(shown);
    if (auto refusal = refused(*option, shown)) return refusal;
    if (option->takes != table::Takes::Value) return std::nullopt;
    std::optional<std::string_view> value;
    if (eq != std::string_view::npos) value = arg.substr(eq + 1);
    return option_value(*option, shown, value);
  }

  // A cluster of one-letter options ("-vq", "-Hhost", "-o=key=value"), read
  // letter by letter until one takes the rest, or the next argument, as its
  // value.
  std::optional<std::string> short_options(std::string_view arg) {
    for (std::size_t i = 1; i < arg.size(); ++i) {
      const std::string shown = std::string("-") + arg[i];
      const table::Option* option = find_short(arg[i]);
      if (!option) return unknown(shown);
      if (auto refusal = refused(*option, shown)) return refusal;
      const std::string_view rest = arg.substr(i + 1);
      if (rest.size() >= 1 && rest[0] == '=') {
        // "-v=2" or "-o=key=value": the rest is the value, for any kind.
        if (option->takes != table::Takes::Value) return std::nullopt;
        return option_value(*option, shown, rest.substr(1));
      }
      if (option->takes != table::Takes::Value) continue;
      std::optional<std::string_view> value;
      if (!rest.empty()) value = rest;
      return option_value(*option, shown, value);
    }
    return std::nullopt;
  }

  const std::vector<std::string>& args_;
  std::optional<std::size_t> command_at_;
  const table::Command* command_;
  std::size_t next_ = 0;
};

}  // namespace

std::span<const std::string_view> allowed_option_settings() { return OPTION_SETTINGS; }

std::optional<std::string> refuse_restic_arguments(const std::vector<std::string>& args) {
  const std::optional<std::size_t> at = table::command_position(args);
  const table::Command* command = at ? table::find_command(args[*at]) : nullptr;
  // Options first, so that a refused option is named even in a list whose
  // command is missing, unknown or refused. Without a known command only the
  // global options are known; the command's name is skipped only when known.
  ArgumentCheck check(args, command ? at : std::nullopt, command);
  if (auto refusal = check.first_refusal()) return refusal;
  // The text never repeats an unknown name: it may be anything the caller
  // sent, a password put in the wrong place among them.
  if (!command) return std::string(REFUSED) + "the arguments name no restic command this worker runs";
  if (!command->refusal.empty()) {
    return std::string(REFUSED) + "the command \"" + std::string(command->name) + "\" " +
           std::string(command->refusal);
  }
  return std::nullopt;
}

std::vector<std::string> with_no_lock(std::vector<std::string> args) {
  const auto end_of_options = std::find(args.begin(), args.end(), "--");
  if (std::find(args.begin(), end_of_options, "--no-lock") == end_of_options) args.insert(end_of_options, "--no-lock");
  return args;
}

std::string describe_restic_arguments(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i != 0) out += ", ";
    out += quote_debug(restic_executor::mask_address_credentials(args[i]));
  }
  out += "]";
  return out;
}

}  // namespace snapwright::control
