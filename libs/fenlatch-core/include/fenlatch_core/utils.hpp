#pragma once
// The helpers at the bottom of the library, shared by every program: file
// descriptors, the temporary-file guard, the temporary directory, text helpers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenlatch_core/result.hpp"

namespace fenlatch_core::utils {

// Owns one file descriptor and closes it when dropped; -1 holds none.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&&) = delete;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  // Gives the descriptor up without closing it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Writes every byte of `data` to `fd`, continuing short writes and retrying
// interrupted ones; 0 on success, else the errno.
int write_all(int fd, std::string_view data);

// Removes its file (when it exists) on every way out of the owning scope.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
  TempFileGuard(TempFileGuard&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempFileGuard& operator=(TempFileGuard&&) = delete;
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  ~TempFileGuard();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Text helpers.
std::string_view trim(std::string_view text);
// Trims every character with the Unicode White_Space property (no-break and
// ideographic spaces, line and paragraph separators...) at both ends, the way
// the desktop app judges a setting blank.
std::string_view trim_unicode(std::string_view text);
bool is_valid_utf8(std::string_view bytes);
// Replaces each invalid UTF-8 sequence with U+FFFD (maximal-subpart rule).
std::string to_utf8_lossy(std::string_view bytes);
// Lower-cases text for comparison with ASCII keys. It finds exactly what full
// Unicode lower-casing would: besides A-Z, the only character that lower-cases
// into ASCII is the Kelvin sign (to "k"); the dotted capital I keeps its
// combining dot, so it never completes an ASCII word. Other bytes are kept.
std::string lowercase_for_match(std::string_view text);
// Full Unicode lower case of UTF-8 text, for comparing paths the way the
// cloud and the desktop app store them: every letter with a lower-case form
// gets it (the capital I with dot becomes "i" and a combining dot, a capital
// sigma ending a word the final sigma). Bytes that are not UTF-8 are kept.
std::string lowercase_unicode(std::string_view text);
// The lines of a text: each ends at a line feed, a carriage return right
// before it is dropped, and a last line without a line feed counts too (an
// empty text has no lines).
std::vector<std::string_view> split_lines(std::string_view text);
// A decimal 32-bit integer with an optional sign ('+' or '-'); nothing else.
std::optional<int> parse_i32(std::string_view text);
// A decimal unsigned 64-bit integer with an optional '+'; nothing else.
std::optional<std::uint64_t> parse_u64(std::string_view text);

// The system temporary directory: $TMPDIR when set and not empty, else "/tmp".
std::filesystem::path system_temp_dir();

}  // namespace fenlatch_core::utils
