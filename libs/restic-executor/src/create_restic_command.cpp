#include "restic_executor/create_restic_command.hpp"

#include "fenlatch_core/restic/s3.hpp"
#include "fenlatch_core/restic/uri.hpp"
#include "fenlatch_core/utils.hpp"

namespace fenlatch_core::restic::command {

restic_executor::EngineCommand create_restic_command(const std::filesystem::path& engine,
                                                     std::string_view repository, std::string_view password) {
  const auto creds = s3::S3Credentials::load_from_ui_settings();
  const std::string address = uri::FormattedResticUri::parse(repository);
  const std::string program = utils::is_valid_utf8(engine.native()) ? engine.native() : std::string();
  std::optional<std::string_view> cache_base;
  if (creds.cache_path) cache_base = *creds.cache_path;
  return restic_executor::new_restic_command({program, address, password, creds.access_key_id,
                                              creds.secret_access_key, creds.region, cache_base, false});
}

}  // namespace fenlatch_core::restic::command
