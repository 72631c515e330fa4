#pragma once
// Self-update: an "apply.update" command names a download address and the
// SHA-256 of a new program file. The other agents are asked to stop, the file
// is downloaded (HTTPS only, size- and time-limited), its digest checked, and
// it replaces this program's file on disk. The running process keeps its
// code; the new file takes effect at the next start.

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fenlatch_core/bus.hpp"
#include "fenlatch_core/result.hpp"

namespace patchwarden {

inline constexpr const char* UPDATE_SUBJECT = "apply.update";
// A program file is a few megabytes; the whole download is held in memory.
inline constexpr std::size_t MAX_UPDATE_BYTES = 256u * 1024u * 1024u;
// Long enough for a slow link, short enough that a server that never
// finishes cannot hold the update consumer for ever.
inline constexpr std::chrono::milliseconds UPDATE_DOWNLOAD_LIMIT{10 * 60 * 1000};
// The time the other agents get to write what they hold before the download.
inline constexpr std::chrono::milliseconds UPDATE_SETTLE_WAIT{3000};

struct DownloadLimits {
  std::size_t max_bytes = MAX_UPDATE_BYTES;
  std::chrono::milliseconds time_limit = UPDATE_DOWNLOAD_LIMIT;
};

struct UpdateSettings {
  // The program file to replace.
  std::filesystem::path target;
  // Marks this process's own "update_pending" broadcast.
  std::string sender_id;
  std::chrono::milliseconds settle_wait = UPDATE_SETTLE_WAIT;
  DownloadLimits limits;
};

// The running program's file, as the system reports it at start; the relative
// path "patchwarden" when it cannot be told. Read once at start: after an
// update the running file is no longer on disk under its name.
std::filesystem::path own_program_file();

// The path with its extension replaced by "old" (".old" appended when the
// name has none).
std::filesystem::path backup_path_for(const std::filesystem::path& target);

// The lower-case hexadecimal SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

// Tries each address in order and gives the first complete 2xx body; each
// failure is logged. Only "https://" addresses are fetched.
asio::awaitable<fenlatch_core::Result<std::string>> download_from_mirrors(std::vector<std::string> mirrors,
                                                                          DownloadLimits limits);

// Replaces the file at `target` with `bytes`: the new file is written beside
// it under a temporary name, given the old file's permission bits (0755 when
// there is none), flushed to disk and renamed over the target, so that the
// target is at every moment either the complete old file or the complete new
// one. A leftover backup file of the target is removed afterwards.
fenlatch_core::Status install_program_file(const std::filesystem::path& target, std::string_view bytes);

// Handles one message of the update consumer to its end, ACK or NAK included.
asio::awaitable<void> apply_update_command(fenlatch_core::bus::Client client,
                                           const fenlatch_core::bus::Message& msg,
                                           const UpdateSettings& settings);

}  // namespace patchwarden
