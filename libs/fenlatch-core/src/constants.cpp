#include "fenlatch_core/constants.hpp"

#include "fenlatch_core/utils.hpp"

namespace fenlatch_core::constants {

std::string get_default_secure_vault_path() {
  return utils::to_utf8_lossy((utils::system_temp_dir() / "fenlatch-local-vault").string());
}

}  // namespace fenlatch_core::constants
