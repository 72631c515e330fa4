#pragma once

namespace ledgerkeep {
// Copies both write-ahead logs back into their database files, passively
// (never waiting on other connections); failures are dropped silently.
void checkpoint_databases_before_exit();
}  // namespace ledgerkeep
