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
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fenlatch_core/bus.hpp"
#include "fenlatch_core/crypto.hpp"
#include "fenlatch_core/handled_commands.hpp"
#include "fenlatch_core/result.hpp"
#include "fenlatch_core/subjects.hpp"

namespace patchwarden {

inline constexpr const char* UPDATE_SUBJECT = fenlatch_core::subjects::UPDATE_APPLY;
// A program file is a few megabytes. The download goes to disk as it
// arrives, never whole into memory.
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
  // Where an update request acknowledged as done is recorded first, so that
  // no later delivery of it runs again; none: acknowledged only.
  std::shared_ptr<const fenlatch_core::bus::HandledCommands> handled;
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

// A downloaded program file on disk, written while it arrived, with the
// SHA-256 taken on the way. It waits beside the target under a temporary
// name when that folder takes it, else as an unnamed file in the temporary
// folder; either way it is removed when dropped unless installed.
class StagedDownload {
 public:
  static fenlatch_core::Result<StagedDownload> create(const std::filesystem::path& target);
  StagedDownload(StagedDownload&& other) noexcept;
  StagedDownload& operator=(StagedDownload&&) = delete;
  StagedDownload(const StagedDownload&) = delete;
  StagedDownload& operator=(const StagedDownload&) = delete;
  ~StagedDownload();

  // Empties the file for another attempt.
  fenlatch_core::Status restart();
  // Appends one piece of the body; false when the disk refuses it.
  bool append(std::string_view piece);
  // The lower-case hexadecimal SHA-256 of everything appended; once.
  std::string finish_digest();
  std::uint64_t size() const { return size_; }
  // The errno of the write that failed, 0 when none did.
  int write_error() const { return write_error_; }

 private:
  friend fenlatch_core::Status install_program_file(const std::filesystem::path& target, StagedDownload& staged);
  StagedDownload(int fd, std::filesystem::path named);
  int fd_ = -1;
  std::filesystem::path named_;  // beside the target; empty: an unnamed file
  std::uint64_t size_ = 0;
  int write_error_ = 0;
  std::unique_ptr<fenlatch_core::crypto::Sha256Stream> digest_;
};

// Whether `name` is one this program gives a partial download of `target`
// beside it: "." and the target's file name, ".update-", six letters or
// digits.
bool is_partial_download_name(const std::filesystem::path& target, std::string_view name);

// Removes every partial download of this process that is on disk, and makes
// no new one from then on: the stop's clean-up, run just before the exit.
void remove_partial_downloads_for_stop();

// Removes the partial downloads that an earlier process left beside
// `target` (killed in the middle of a download): plain files of ours whose
// names match, nothing else. The paths removed.
std::vector<std::filesystem::path> remove_stale_partial_downloads(const std::filesystem::path& target);

// Tries each address in order and keeps the first complete 2xx body in
// `into`; each failure is logged. Only "https://" addresses are fetched.
asio::awaitable<fenlatch_core::Status> download_from_mirrors(std::vector<std::string> mirrors, DownloadLimits limits,
                                                             StagedDownload& into);

// Replaces the file at `target` with the staged download: the new file,
// beside the target under a temporary name, gets the old file's permission
// bits (0755 when there is none), is flushed to disk and renamed over the
// target, so that the target is at every moment either the complete old file
// or the complete new one. A leftover backup file of the target is removed
// afterwards.
fenlatch_core::Status install_program_file(const std::filesystem::path& target, StagedDownload& staged);

// Handles one message of the update consumer to its end, ACK or NAK included.
asio::awaitable<void> apply_update_command(fenlatch_core::bus::Client client,
                                           const fenlatch_core::bus::Message& msg,
                                           const UpdateSettings& settings);

}  // namespace patchwarden
