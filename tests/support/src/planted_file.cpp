#include "fenlatch_test/planted_file.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace fenlatch_test {

const std::vector<PlantedKind>& planted_kinds() {
  static const std::vector<PlantedKind> kinds = {
      {"a named pipe", Planted::Pipe, "is a named pipe, not a plain file"},
      {"a socket", Planted::Socket, "is a socket, not a plain file"},
      {"a character device", Planted::Device, "is a device, not a plain file"},
      {"a folder", Planted::Folder, "is a folder, not a plain file"},
      {"a symbolic link", Planted::SymbolicLink, "is a symbolic link"},
      {"a hard link", Planted::HardLink, "has 2 names (a hard link)"},
  };
  return kinds;
}

std::vector<PlantedKind> planted_kinds_but_links() {
  std::vector<PlantedKind> out;
  for (const PlantedKind& k : planted_kinds()) {
    if (k.kind != Planted::SymbolicLink && k.kind != Planted::HardLink) out.push_back(k);
  }
  return out;
}

void plant(Planted kind, const fs::path& at, const fs::path& target) {
  switch (kind) {
    case Planted::Pipe:
      ASSERT_EQ(::mkfifo(at.c_str(), 0660), 0) << at << ": " << std::strerror(errno);
      break;
    case Planted::Socket: {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      ASSERT_LT(at.native().size(), sizeof addr.sun_path) << at;
      std::memcpy(addr.sun_path, at.c_str(), at.native().size());
      const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(s, 0) << std::strerror(errno);
      const int bound = ::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
      const int bind_error = errno;
      ::close(s);
      ASSERT_EQ(bound, 0) << at << ": " << std::strerror(bind_error);
      break;
    }
    case Planted::Device:
      ASSERT_EQ(::mknod(at.c_str(), S_IFCHR | 0660, ::makedev(1, 3)), 0) << at << ": " << std::strerror(errno);
      break;
    case Planted::Folder:
      ASSERT_EQ(::mkdir(at.c_str(), 0770), 0) << at << ": " << std::strerror(errno);
      break;
    case Planted::SymbolicLink:
      ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at << ": " << std::strerror(errno);
      break;
    case Planted::HardLink:
      ASSERT_EQ(::link(target.c_str(), at.c_str()), 0) << at << ": " << std::strerror(errno);
      break;
  }
}

void expect_still_planted(Planted kind, const fs::path& at) {
  struct stat st {};
  ASSERT_EQ(::lstat(at.c_str(), &st), 0) << at << ": " << std::strerror(errno);
  switch (kind) {
    case Planted::Pipe:
      EXPECT_TRUE(S_ISFIFO(st.st_mode)) << at;
      break;
    case Planted::Socket:
      EXPECT_TRUE(S_ISSOCK(st.st_mode)) << at;
      break;
    case Planted::Device:
      EXPECT_TRUE(S_ISCHR(st.st_mode)) << at;
      break;
    case Planted::Folder:
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << at;
      EXPECT_TRUE(fs::is_empty(at)) << at;
      break;
    case Planted::SymbolicLink:
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << at;
      break;
    case Planted::HardLink:
      EXPECT_TRUE(S_ISREG(st.st_mode)) << at;
      EXPECT_EQ(st.st_nlink, 2u) << at;
      break;
  }
}

void release_pipe_waiters(const fs::path& at) {
  const int fd = ::open(at.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

}  // namespace fenlatch_test
