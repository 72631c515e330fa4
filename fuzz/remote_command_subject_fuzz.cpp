// The node check on remote-command subjects, which any peer on the bus (over
// the leaf link, any node of the fleet) chooses: the input is this node's id
// and the subject, separated by the first newline. A command runs only on a
// subject of the form "commands.node.<one token>" whose token is neither a
// wildcard nor, when this node has an id, another node's; and the subject
// that names exactly this node is always accepted.
// Links: snapwright_lib

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "trigger_consumer.hpp"

namespace {

bool one_plain_token(std::string_view token) {
  return !token.empty() && token.find('.') == std::string_view::npos && token != "*" && token != ">";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  const std::string_view own = input.substr(0, newline);
  const std::string_view subject = input.substr(newline + 1);
  const std::string_view prefix = snapwright::REMOTE_COMMAND_PREFIX;

  const auto refusal = snapwright::remote_command_refusal(subject, own);
  if (!refusal) {
    if (subject.substr(0, prefix.size()) != prefix) std::abort();
    const std::string_view node = subject.substr(prefix.size());
    if (!one_plain_token(node)) std::abort();
    if (!own.empty() && node != own) std::abort();
  } else if (refusal->empty()) {
    std::abort();  // a refusal is logged with its reason
  }

  if (one_plain_token(own)) {
    const std::string mine = std::string(prefix) + std::string(own);
    if (snapwright::remote_command_refusal(mine, own)) std::abort();
  }
  return 0;
}
