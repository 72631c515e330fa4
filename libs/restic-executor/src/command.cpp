#include "restic_executor/command.hpp"

#include "restic_executor/cache_dir.hpp"

#include "fenlatch_core/debug_text.hpp"

namespace restic_executor {

EngineCommand new_restic_command(const ResticCommandParams& p) {
  EngineCommand cmd;
  const auto cache_dir = resolve_engine_cache_dir(p.cache_base, "restic");
  cmd.argv = {std::string(p.executable), "-r", std::string(p.repository)};
  if (p.no_lock) cmd.argv.emplace_back("--no-lock");
  cmd.env_overrides[ENV_RESTIC_PASSWORD] = std::string(p.password);
  cmd.env_overrides[RESTIC_CACHE_DIR_ENV] = cache_dir.string();
  if (!p.access_key_id.empty()) cmd.env_overrides[ENV_AWS_ACCESS_KEY_ID] = std::string(p.access_key_id);
  if (!p.secret_access_key.empty()) {
    cmd.env_overrides[ENV_AWS_SECRET_ACCESS_KEY] = std::string(p.secret_access_key);
  }
  if (!p.region.empty()) cmd.env_overrides[ENV_AWS_DEFAULT_REGION] = std::string(p.region);
  // restic stays in the worker's process group: whoever stops the whole
  // worker by its group (the watchdog's SIGKILL to a frozen worker, a
  // terminal's Ctrl+C) stops restic with it, so no restic lives on holding
  // the repository lock. The worker's own cancel signals restic directly.
  cmd.new_process_group = false;
  return cmd;
}

}  // namespace restic_executor

namespace restic_executor {

std::string mask_address_credentials(std::string_view arg) {
  return fenlatch_core::utils::mask_url_credentials(arg);
}

std::string describe_engine_command(const EngineCommand& command) {
  std::string text;
  for (const auto& arg : command.argv) {
    if (!text.empty()) text += ' ';
    text += fenlatch_core::utils::quote_debug(mask_address_credentials(arg));
  }
  if (!command.env_overrides.empty()) {
    text += " (environment:";
    for (const auto& [name, value] : command.env_overrides) {
      (void)value;
      text += ' ';
      text += name;
    }
    text += ')';
  }
  return text;
}

}  // namespace restic_executor
