#include "config/storage_target.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <system_error>

#include "fenlatch_core/crypto.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_core/log.hpp"
#include "fenlatch_core/restic/s3.hpp"
#include "fenlatch_core/restic/uri.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_core/tcp.hpp"

namespace snapwright::config {

namespace {

using fenlatch_core::Error;
using fenlatch_core::Result;
namespace db = fenlatch_core::db;
namespace fs = std::filesystem;
namespace process = fenlatch_core::process;
namespace s3 = fenlatch_core::restic::s3;
namespace uri = fenlatch_core::restic::uri;
using namespace asio::experimental::awaitable_operators;

constexpr fenlatch_core::log::Target STORAGE_TARGET_LOG{"snapwright::config::storage_target"};

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

std::string_view strip_slashes(std::string_view text) {
  while (text.starts_with('/')) text.remove_prefix(1);
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

std::chrono::milliseconds g_precheck_limit = ENDPOINT_PRECHECK_LIMIT;

// Whether a connection to the endpoint can be opened within the limit
// (resolution and every address tried count against it together).
asio::awaitable<bool> endpoint_answers(std::string host, std::uint16_t port) {
  const auto executor = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + g_precheck_limit;
  auto addresses = co_await fenlatch_core::tcp::resolve_within(std::move(host), std::to_string(port),
                                                               g_precheck_limit);
  if (!addresses) co_return false;
  asio::ip::tcp::socket socket(executor);
  asio::steady_timer timer(executor, deadline);
  auto attempt = asio::async_connect(socket, *addresses, asio::experimental::as_tuple(asio::use_awaitable));
  auto expired = timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  const auto first = co_await (std::move(attempt) || std::move(expired));
  std::error_code ignored;
  socket.close(ignored);
  co_return first.index() == 0 && !std::get<0>(std::get<0>(first));
}

process::SpawnOptions engine_command(const BackupTarget& target, const fs::path& restic,
                                     std::vector<std::string> args, bool with_keys) {
  process::SpawnOptions cmd;
  cmd.argv = {restic.string(), "-r", uri::FormattedResticUri::parse(target.repository)};
  for (auto& a : args) cmd.argv.push_back(std::move(a));
  cmd.env_overrides["RESTIC_PASSWORD"] = target.repository_password;
  if (with_keys) {
    if (!target.access_key_id.empty()) cmd.env_overrides["AWS_ACCESS_KEY_ID"] = target.access_key_id;
    if (!target.secret_access_key.empty()) cmd.env_overrides["AWS_SECRET_ACCESS_KEY"] = target.secret_access_key;
    if (!target.region.empty()) cmd.env_overrides["AWS_DEFAULT_REGION"] = target.region;
  }
  return cmd;
}

std::string render(const Result<process::ExitStatus>& outcome) {
  return outcome.ok() ? outcome->describe() : outcome.error().message;
}

// Keys for the user's own storage that the job did not bring: local_config
// first (each value there wins), then the settings object for what is still
// missing. The settings object keeps its keys encrypted; they are decrypted
// here, so restic never receives the stored cipher text as a key.
void fill_missing_keys(BackupTarget& target) {
  auto conn = db::get_db_connection_for(db::DbKind::Backup);
  if (!conn) return;
  auto take = [&conn](const char* key, std::string& field) {
    auto value = db::get_config_val(*conn, key);
    if (value && *value && !(*value)->empty()) field = std::move(**value);
  };
  take("s3_access_key", target.access_key_id);
  take("s3_secret_key", target.secret_access_key);
  take("s3_region", target.region);
  if (!target.access_key_id.empty() && !target.secret_access_key.empty()) return;
  auto settings = db::get_config_val(*conn, "ui_settings");
  if (!settings || !*settings) return;
  const auto from_app = s3::S3Credentials::from_ui_settings_text(**settings);
  if (target.access_key_id.empty()) target.access_key_id = from_app.access_key_id;
  if (target.secret_access_key.empty()) target.secret_access_key = from_app.secret_access_key;
  if (target.region.empty()) target.region = from_app.region;
}

}  // namespace

Result<std::string> bucket_endpoint_host_part(std::string_view endpoint_url) {
  std::string_view host = endpoint_url;
  while (host.starts_with("s3:")) host.remove_prefix(3);
  while (host.ends_with('/')) host.remove_suffix(1);
  const bool web = (host.starts_with("https://") && host.size() > 8) || (host.starts_with("http://") && host.size() > 7);
  if (!web) {
    return Error("Cloud storage endpoint is not an http(s) address: " + std::string(endpoint_url));
  }
  return std::string(host);
}

std::string bucket_prefix(const CloudVaultContext& context) {
  const bool per_user = context.cryptographic_scope == "user" && context.user_id && !context.user_id->empty();
  return replace_all(context.default_prefix.value_or(""), "{tenant_id}",
                     per_user ? *context.user_id : context.tenant_id);
}

void set_endpoint_precheck_limit_for_test(std::chrono::milliseconds limit) { g_precheck_limit = limit; }

asio::awaitable<Result<BackupTarget>> resolve_backup_target(TargetInputs in, EngineRunner run_engine,
                                                            JobLogAppender job_log) {
  // Both repositories the job may hand restic are judged before any engine
  // starts.
  const std::string no_mirror;
  const std::string* addresses[] = {&in.vault_path, in.cloud_mirror_enabled ? &in.cloud_mirror_path : &no_mirror};
  for (const std::string* address : addresses) {
    if (auto refusal = uri::refuse_repository_address(*address)) {
      job_log("[init] ERROR: " + *refusal);
      co_return Error(*refusal);
    }
  }
  BackupTarget target;
  target.repository = in.vault_path;
  target.repository_password = in.job_password;
  target.mirror_active = in.cloud_mirror_enabled && !in.cloud_mirror_path.empty();
  // Any backend restic reaches over the network (sftp:, rest:, b2: ...) is
  // remote: created as a local folder it would become a stray directory
  // while restic still went to the network.
  target.is_remote = uri::names_network_backend(in.vault_path);

  const CloudVaultContext* ctx = in.context ? &*in.context : nullptr;
  if (ctx != nullptr && ctx->endpoint_url && ctx->endpoint_url->find("mock") == std::string::npos &&
      ctx->endpoint_url->find("localhost") == std::string::npos) {
    auto host_part = bucket_endpoint_host_part(*ctx->endpoint_url);
    if (!host_part) co_return host_part.error();
    target.is_remote = true;
    const std::string bucket = ctx->bucket_name.value_or("");
    if (ctx->region) target.region = *ctx->region;
    auto decrypt = [ctx, &target] {
      if (ctx->access_key_id) target.access_key_id = fenlatch_core::crypto::decrypt_credential(*ctx->access_key_id);
      if (ctx->secret_access_key) {
        target.secret_access_key = fenlatch_core::crypto::decrypt_credential(*ctx->secret_access_key);
      }
      if (ctx->repository_password) {
        std::string password = fenlatch_core::crypto::decrypt_credential(*ctx->repository_password);
        if (!password.empty()) target.repository_password = std::move(password);
      }
    };
    co_await fenlatch_core::runtime::run_blocking(decrypt);

    const std::string prefix = bucket_prefix(*ctx);
    const std::string_view path = strip_slashes(prefix);
    target.repository = *host_part + "/" + bucket;
    if (!path.empty()) target.repository += "/" + std::string(path);
    STORAGE_TARGET_LOG.info("[Daemon] BYOS S3 Cloud Vault target resolved: {}", target.repository);
    if (target.mirror_active)
      STORAGE_TARGET_LOG.info("[Daemon] Cloud mirroring is active. Local target: {}", in.cloud_mirror_path);

    if (const auto endpoint = s3::parse_s3_endpoint(*host_part)) {
      STORAGE_TARGET_LOG.info("[Daemon] Performing pre-check connection to S3 endpoint: {}:{}...",
                              endpoint->host, endpoint->port);
      auto check = endpoint_answers(endpoint->host, endpoint->port);
      const bool online = co_await std::move(check);
      if (!online) co_return Error("Storage destination offline/unreachable");
      STORAGE_TARGET_LOG.info("[Daemon] Pre-check to S3 endpoint succeeded. Storage is online.");
    }
  }
  if (uri::names_network_backend(target.repository)) target.is_remote = true;

  bool exists = false;
  // The folder of a local repository; "local:" is restic's scheme, never a
  // folder of its own.
  const std::string local_folder = uri::local_folder(target.repository);
  if (target.is_remote) {
    if (target.access_key_id.empty() || target.secret_access_key.empty()) {
      auto fill = [&target] { fill_missing_keys(target); };
      co_await fenlatch_core::runtime::run_blocking(fill);
    }
    auto probe = run_engine(engine_command(target, in.restic_path, {"snapshots", "--json"}, true));
    const auto outcome = co_await std::move(probe);
    exists = outcome.ok() && outcome->success();
    if (outcome.ok() && !exists) job_log("[pre-check] S3 snapshots probe returned non-zero exit; attempting init");
  } else {
    // A blank path would make restic, and the "config" check, look at the
    // working folder.
    if (uri::FormattedResticUri::parse(target.repository).empty()) {
      const std::string message = "Failed to initialize Local Vault: no vault folder is set";
      job_log("[init] ERROR: " + message);
      co_return Error(message);
    }
    std::error_code ec;
    exists = fs::exists(fs::symlink_status(fs::path(local_folder) / "config", ec));
  }
  if (exists) co_return target;

  if (!target.is_remote) {
    std::error_code ec;
    fs::create_directories(local_folder, ec);
    if (ec)
      STORAGE_TARGET_LOG.warn("[Daemon] Failed to ensure local vault directory {}: {}", target.repository,
                              ec.message());
    STORAGE_TARGET_LOG.warn("[Daemon] Local Backup Add-on Vault not found at {}. Initializing...",
                            target.repository);
    auto init = run_engine(engine_command(target, in.restic_path, {"init"}, false));
    const auto outcome = co_await std::move(init);
    if (outcome.ok() && outcome->success()) {
      STORAGE_TARGET_LOG.info("[Daemon] Local Backup Add-on Vault successfully initialized at {}",
                              target.repository);
      target.initialised = true;
      co_return target;
    }
    const std::string message = "Failed to initialize Local Vault: " + render(outcome);
    job_log("[init] ERROR: " + message);
    co_return Error(message);
  }

  STORAGE_TARGET_LOG.warn("[Daemon] S3 BYOS Dudivo Duvoz not initialized at {}. Initializing...",
                          target.repository);
  auto init = run_engine(engine_command(target, in.restic_path, {"init"}, true));
  const auto outcome = co_await std::move(init);
  if (outcome.ok() && outcome->success()) {
    STORAGE_TARGET_LOG.info("[Daemon] S3 BYOS Dudivo Duvoz successfully initialized at {}",
                            target.repository);
    target.initialised = true;
    co_return target;
  }
  const std::string message = "Failed to initialize S3 Dudivo Duvoz: " + render(outcome);
  job_log("[init] ERROR: " + message);
  co_return Error(message);
}

}  // namespace snapwright::config

