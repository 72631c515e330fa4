#include "pass_config.hpp"

#include <optional>

#include "fenlatch_core/auth.hpp"
#include "fenlatch_core/db.hpp"
#include "log.hpp"

namespace fleetwatch {

namespace db = fenlatch_core::db;

namespace {

// A key's text; missing and unreadable alike read as empty.
std::string value_or_empty(db::Connection& conn, std::string_view key) {
  auto v = db::get_config_val(conn, key);
  return v && *v ? **v : std::string();
}

CloudCredentials read_cloud() {
  CloudCredentials c;
  auto conn = db::get_db_connection_for(db::DbKind::Backup);
  if (!conn) return c;
  c.base_url = value_or_empty(*conn, "supabase_url");
  c.anon_key = value_or_empty(*conn, "supabase_anon_key");
  c.access_token = value_or_empty(*conn, "session_token");
  if (fenlatch_core::auth::is_token_expired_or_near(c.access_token)) {
    // The desktop app keeps its own, possibly fresher, session.
    const std::string desktop = value_or_empty(*conn, "tidemark_session_token");
    if (!desktop.empty() && !fenlatch_core::auth::is_token_expired_or_near(desktop)) c.access_token = desktop;
  }
  return c;
}

}  // namespace

bool is_usable_node_id(std::string_view node_id) {
  if (node_id.empty()) return false;
  for (const unsigned char c : node_id) {
    if (c == '.' || c == '*' || c == '>' || c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

PassConfig read_pass_config(const std::string& hostname) {
  PassConfig pc;
  pc.cloud = read_cloud();

  auto tele = db::get_db_connection_for(db::DbKind::Telemetry);
  if (!tele) {
    log().error("Could not open Telemetry DB: {}", tele.error().message);
    pc.display_name = hostname;
  } else {
    pc.node_id = value_or_empty(*tele, "node_id");
    pc.tenant_id = value_or_empty(*tele, "tenant_id");
    auto pet = db::get_config_val(*tele, "device_pet_name");
    pc.display_name = pet && *pet ? **pet : hostname;
    if (pc.node_id.empty() || pc.tenant_id.empty()) {
      // The desktop app may have written the identity only to the Backup
      // database; copy what it holds so later passes find it here.
      if (auto backup = db::get_db_connection_for(db::DbKind::Backup)) {
        for (auto [key, slot] : {std::pair<const char*, std::string*>{"node_id", &pc.node_id},
                                 std::pair<const char*, std::string*>{"tenant_id", &pc.tenant_id}}) {
          if (!slot->empty()) continue;
          *slot = value_or_empty(*backup, key);
          if (!slot->empty()) (void)db::set_config_val(*tele, key, *slot);
        }
      }
    }
  }
  log().debug("[Telemetry Config] Node ID: '{}', Tenant ID: '{}', Supabase URL: '{}', Token Len: {}", pc.node_id,
              pc.tenant_id, pc.cloud.base_url, pc.cloud.access_token.size());
  return pc;
}

}  // namespace fleetwatch
