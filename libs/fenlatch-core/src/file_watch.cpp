#include "fenlatch_core/file_watch.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#if defined(__APPLE__)
#include <sys/event.h>
#include <sys/stat.h>

#include <map>
#else
#include <sys/inotify.h>

#include <map>
#endif

namespace fenlatch_core::file_watch {

namespace {

Error system_error(const std::string& what, int err) { return Error(what + ": " + os_error_text(err), err); }

}  // namespace

#if defined(__APPLE__)

// kqueue reports writes to a file only on a descriptor of that file, and to
// a folder only that its entries changed: the folder is watched for names
// that come and go, and each watched name that exists is held open and
// watched itself (opened anew when the folder's entries change).
struct FolderWatch::State {
  State(const asio::any_io_executor& ex, int kq) : queue(ex, kq) {}
  ~State() {
    for (auto& [name, file] : files) ::close(file.fd);
    if (folder_fd >= 0) ::close(folder_fd);
  }
  struct File {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  asio::posix::stream_descriptor queue;
  std::filesystem::path folder;
  std::vector<std::string> names;
  int folder_fd = -1;
  std::map<std::string, File> files;
  bool failed = false;

  bool add(int fd, unsigned flags) {
    struct kevent change;
    EV_SET(&change, fd, EVFILT_VNODE, EV_ADD | EV_CLEAR, flags, 0, nullptr);
    return ::kevent(queue.native_handle(), &change, 1, nullptr, 0, nullptr) == 0;
  }

  // Opens the names that appeared or were replaced; true when any watched
  // name appeared, went or now names another file.
  bool rescan() {
    bool changed = false;
    for (const std::string& name : names) {
      struct stat st {};
      const bool exists = ::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      auto it = files.find(name);
      if (it != files.end() && exists && it->second.dev == st.st_dev && it->second.ino == st.st_ino) continue;
      if (it != files.end()) {
        ::close(it->second.fd);
        files.erase(it);
        changed = true;
      }
      if (!exists) continue;
      changed = true;
      const int fd = ::openat(folder_fd, name.c_str(), O_EVTONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      if (!add(fd, NOTE_WRITE | NOTE_EXTEND | NOTE_DELETE | NOTE_RENAME)) {
        ::close(fd);
        continue;
      }
      files[name] = File{fd, st.st_dev, st.st_ino};
    }
    return changed;
  }

  // Takes every queued event.
  Wait drain() {
    bool changed = false;
    std::array<struct kevent, 32> events{};
    const struct timespec now {};
    for (;;) {
      const int n = ::kevent(queue.native_handle(), nullptr, 0, events.data(), static_cast<int>(events.size()), &now);
      if (n < 0) {
        if (errno == EINTR) continue;
        failed = true;
        break;
      }
      for (int i = 0; i < n; ++i) {
        const auto& ev = events[static_cast<std::size_t>(i)];
        if (static_cast<int>(ev.ident) == folder_fd) {
          if ((ev.fflags & (NOTE_DELETE | NOTE_RENAME | NOTE_REVOKE)) != 0) failed = true;
          if ((ev.fflags & NOTE_WRITE) != 0 && rescan()) changed = true;
        } else {
          changed = true;
          if ((ev.fflags & (NOTE_DELETE | NOTE_RENAME)) != 0) (void)rescan();
        }
      }
      if (n < static_cast<int>(events.size())) break;
    }
    if (failed) return Wait::Failed;
    return changed ? Wait::Changed : Wait::Quiet;
  }
};

Result<std::unique_ptr<FolderWatch>> FolderWatch::open(const asio::any_io_executor& executor,
                                                       const std::filesystem::path& folder,
                                                       std::vector<std::string> names) {
  const int kq = ::kqueue();
  if (kq < 0) return system_error("Cannot watch " + folder.string(), errno);
  (void)::fcntl(kq, F_SETFD, FD_CLOEXEC);
  auto state = std::make_unique<State>(executor, kq);
  state->folder = folder;
  state->names = std::move(names);
  state->folder_fd = ::open(folder.c_str(), O_EVTONLY | O_DIRECTORY | O_CLOEXEC);
  if (state->folder_fd < 0) return system_error("Cannot watch " + folder.string(), errno);
  if (!state->add(state->folder_fd, NOTE_WRITE | NOTE_DELETE | NOTE_RENAME | NOTE_REVOKE)) {
    return system_error("Cannot watch " + folder.string(), errno);
  }
  (void)state->rescan();
  return std::unique_ptr<FolderWatch>(new FolderWatch(std::move(state)));
}

#else

// The folder is watched for names that come and go, each watched name that
// exists for writes to it: writes to the folder's other files (another
// database beside this one) then never wake the watch.
struct FolderWatch::State {
  State(const asio::any_io_executor& ex, int fd) : queue(ex, fd) {}
  asio::posix::stream_descriptor queue;
  std::filesystem::path folder;
  std::vector<std::string> names;
  int folder_wd = -1;
  // The watch of each watched file, by the system's number for it.
  std::map<int, std::string> files;
  bool failed = false;

  // Watches the file now at `name` for writes (a file put in its place gets
  // a watch of its own); a name that does not exist is skipped.
  void watch_file(const std::string& name) {
    const int wd = ::inotify_add_watch(queue.native_handle(), (folder / name).c_str(), IN_MODIFY | IN_DONT_FOLLOW);
    if (wd >= 0) files[wd] = name;
  }

  // Takes every queued event.
  Wait drain() {
    bool changed = false;
    alignas(struct inotify_event) std::array<char, 16 * 1024> buffer{};
    for (;;) {
      const ssize_t n = ::read(queue.native_handle(), buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) failed = true;
        break;
      }
      if (n == 0) break;
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
        struct inotify_event ev;
        std::memcpy(&ev, buffer.data() + at, sizeof ev);
        const char* name = buffer.data() + at + sizeof ev;
        at += static_cast<ssize_t>(sizeof ev + ev.len);
        // Events were dropped: any of them may have been ours, a file made
        // among them too.
        if ((ev.mask & IN_Q_OVERFLOW) != 0) {
          changed = true;
          for (const std::string& watched : names) watch_file(watched);
          continue;
        }
        if (ev.wd != folder_wd) {
          auto file = files.find(ev.wd);
          if (file == files.end()) continue;
          // The file is gone (its removal or replacement is the folder's
          // event): its watch with it.
          if ((ev.mask & IN_IGNORED) != 0) {
            files.erase(file);
          } else if ((ev.mask & IN_MODIFY) != 0) {
            changed = true;
          }
          continue;
        }
        // The folder itself went away or was moved: what its path names
        // now is not what is watched.
        if ((ev.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) {
          failed = true;
          continue;
        }
        if (ev.len == 0) continue;
        const std::string entry(name, ::strnlen(name, ev.len));
        if (std::find(names.begin(), names.end(), entry) == names.end()) continue;
        changed = true;
        if ((ev.mask & (IN_CREATE | IN_MOVED_TO)) != 0) watch_file(entry);
      }
    }
    if (failed) return Wait::Failed;
    return changed ? Wait::Changed : Wait::Quiet;
  }
};

Result<std::unique_ptr<FolderWatch>> FolderWatch::open(const asio::any_io_executor& executor,
                                                       const std::filesystem::path& folder,
                                                       std::vector<std::string> names) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return system_error("Cannot watch " + folder.string(), errno);
  auto state = std::make_unique<State>(executor, fd);
  state->folder = folder;
  state->names = std::move(names);
  // New names, names moved in or out, removals: every way a name of the
  // folder can come to stand for another file. Writes are watched on the
  // files themselves. (Not the closing of a file opened for writing: a
  // database's readers open it so, and every reader's close would count as
  // a change.)
  constexpr std::uint32_t MASK =
      IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
  state->folder_wd = ::inotify_add_watch(fd, folder.c_str(), MASK);
  if (state->folder_wd < 0) return system_error("Cannot watch " + folder.string(), errno);
  // After the folder's watch: a file made in between is its event.
  for (const std::string& name : state->names) state->watch_file(name);
  return std::unique_ptr<FolderWatch>(new FolderWatch(std::move(state)));
}

#endif

FolderWatch::FolderWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}
FolderWatch::~FolderWatch() = default;

Wait FolderWatch::poll() {
  State& st = *state_;
  if (st.failed) return Wait::Failed;
  return st.drain();
}

asio::awaitable<Wait> FolderWatch::wait(std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  State& st = *state_;
  if (st.failed) co_return Wait::Failed;
  const Wait queued = st.drain();
  if (queued != Wait::Quiet) co_return queued;
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  for (;;) {
    auto readable = st.queue.async_wait(asio::posix::descriptor_base::wait_read,
                                        asio::experimental::as_tuple(asio::use_awaitable));
    auto expired = timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    auto first = co_await (std::move(readable) || std::move(expired));
    if (first.index() == 1) co_return Wait::Quiet;
    auto [ec] = std::get<0>(first);
    if (ec) {
      st.failed = true;
      co_return Wait::Failed;
    }
    // Changes of other entries of the folder wake the wait too; it goes on
    // until one of ours or the limit.
    const Wait drained = st.drain();
    if (drained != Wait::Quiet) co_return drained;
  }
}

}  // namespace fenlatch_core::file_watch
