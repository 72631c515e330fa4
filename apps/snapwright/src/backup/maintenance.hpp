#pragma once
// Post-backup upkeep of the local vault after a scheduled job that ran
// through: at most once per configured interval of days, "forget" with the
// fixed retention rule and "--prune", then "check". While it runs the slot
// reads "scheduled-maintenance", so no new job can start in the middle of it
// and no stop request can reach it.

#include <asio.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "fenlatch_core/active_job_slot.hpp"
#include "fenlatch_core/result.hpp"
#include "fenlatch_core/sqlite.hpp"

namespace snapwright::backup {

inline constexpr const char* MAINTENANCE_JOB_ID = "scheduled-maintenance";
inline constexpr const char* LAST_MAINTENANCE_KEY = "last_successful_maintenance";
inline constexpr std::int64_t DEFAULT_MAINTENANCE_INTERVAL_DAYS = 7;

// "ui_settings" "maintenanceIntervalDays" as a signed 64-bit JSON integer;
// the default 7 for anything else (no row, not JSON, a float, a text).
std::int64_t read_maintenance_interval_days(fenlatch_core::db::Connection& conn);

// Whether maintenance is due at `now` (Unix seconds) given the interval and
// the stored "last_successful_maintenance" text (none or unreadable: 0).
// Interval 0 is always due, a negative one never.
bool maintenance_due(std::int64_t interval_days, const std::optional<std::string>& last_text, std::uint64_t now);

// The forget/prune and check runs on `vault_path`; the error is the message
// that the failure line carries. A run that meets a lock left behind by a
// restic that died is tried once more after "unlock", as a backup is.
asio::awaitable<fenlatch_core::Status> run_maintenance_body(std::string vault_path, std::string vault_password);

// The whole step: eligible only for ids beginning with "scheduled-" that were
// not stopped early; due per the interval; runs only while `job_claim`, the
// finished job's hold, still holds the slot (a job started meanwhile keeps
// it, and maintenance is skipped); records the decision time in
// "last_successful_maintenance" on success only. Reports nothing.
asio::awaitable<void> run_scheduled_maintenance(std::string job_id, std::string vault_path,
                                                std::string vault_password,
                                                fenlatch_core::jobs::ActiveJobSlotHandle slot,
                                                fenlatch_core::jobs::JobClaim job_claim, bool stopped_early);

}  // namespace snapwright::backup
