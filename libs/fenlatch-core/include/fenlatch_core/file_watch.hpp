#pragma once
// Tells a task when files of one folder change: written, made, replaced or
// removed. A program that must act when another program writes a database
// (the desktop app storing the node's id) learns of it at once instead of
// at its next look. Only the watched names wake it: writes to the folder's
// other files are not even seen. When the system drops events (its queue
// for the watch overflowed), the drop is reported as a change, since any of
// them may have been one, and the watch goes on.

#include <asio.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fenlatch_core/result.hpp"

namespace fenlatch_core::file_watch {

enum class Wait {
  // A watched name changed since the last wait ended (all the changes that
  // came before this wait ended count as this one).
  Changed,
  // Nothing changed within the wait's limit.
  Quiet,
  // The watch no longer works: its folder was removed or replaced. It stays
  // failed; open a new one.
  Failed,
};

class FolderWatch {
 public:
  // Watches the files named `names` in `folder`; changes to any other entry
  // of the folder are not reported. Fails when the folder cannot be watched
  // (missing, not a folder, the system's watch limit reached).
  static Result<std::unique_ptr<FolderWatch>> open(const asio::any_io_executor& executor,
                                                   const std::filesystem::path& folder,
                                                   std::vector<std::string> names);
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Waits up to `limit` for a change. Used by one task at a time.
  asio::awaitable<Wait> wait(std::chrono::steady_clock::duration limit);
  // Whether anything changed since the last wait or poll, without waiting.
  // Changes left unread meanwhile cost nothing: the system folds repeated
  // writes to one file into one event.
  Wait poll();

  struct State;

 private:
  explicit FolderWatch(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace fenlatch_core::file_watch
