#include "checkpoint.hpp"

#include "fenlatch_core/db.hpp"
#include "log.hpp"

namespace ledgerkeep {

void checkpoint_databases_before_exit() {
  namespace db = fenlatch_core::db;
  log().info("[Database Writer] Checkpointing SQLite WAL buffers before shutdown...");
  for (auto kind : {db::DbKind::Backup, db::DbKind::Telemetry}) {
    auto conn = db::get_db_connection_for(kind);
    if (conn) (void)conn->exec("PRAGMA wal_checkpoint(PASSIVE);");
  }
  log().info("[Database Writer] SQLite WAL checkpoint complete.");
}

}  // namespace ledgerkeep
