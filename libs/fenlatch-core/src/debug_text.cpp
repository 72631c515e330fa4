#include "fenlatch_core/debug_text.hpp"

#include <algorithm>
#include <cstdio>

#include "fenlatch_core/utils.hpp"

namespace fenlatch_core::utils {

namespace {

void append_hex(std::string& out, const char* fmt, unsigned value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, fmt, value);
  out += buf;
}

void escape_valid(std::string& out, std::string_view chunk) {
  for (const char ch : chunk) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          append_hex(out, "\\u{%x}", c);
        } else {
          out += ch;
        }
    }
  }
}

}  // namespace

std::string quote_debug(std::string_view text) {
  std::string out = "\"";
  if (is_valid_utf8(text)) {
    escape_valid(out, text);
  } else {
    // Walk the valid runs; each byte of an invalid sequence is shown alone.
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = start;
      while (end < text.size()) {
        std::size_t len = 1;
        const auto b = static_cast<unsigned char>(text[end]);
        if (b >= 0xF0) {
          len = 4;
        } else if (b >= 0xE0) {
          len = 3;
        } else if (b >= 0xC0) {
          len = 2;
        }
        if (end + len > text.size() || !is_valid_utf8(text.substr(end, len))) break;
        end += len;
      }
      escape_valid(out, text.substr(start, end - start));
      if (end < text.size()) {
        append_hex(out, "\\x%02X", static_cast<unsigned char>(text[end]));
        ++end;
      }
      start = end;
    }
  }
  out += '"';
  return out;
}

std::string mask_url_credentials(std::string_view text) {
  constexpr std::string_view SEPARATOR = "://";
  constexpr std::string_view AUTHORITY_END = "/?#\"' \t\r\n\\";
  std::string out;
  std::size_t copied = 0;
  for (std::size_t scheme_end = text.find(SEPARATOR); scheme_end != std::string_view::npos;
       scheme_end = text.find(SEPARATOR, scheme_end + SEPARATOR.size())) {
    const std::size_t auth_start = scheme_end + SEPARATOR.size();
    const std::size_t auth_end = std::min(text.find_first_of(AUTHORITY_END, auth_start), text.size());
    const std::string_view authority = text.substr(auth_start, auth_end - auth_start);
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) continue;
    const std::string_view user_info = authority.substr(0, at);
    const std::size_t colon = user_info.find(':');
    out.append(text.substr(copied, auth_start - copied));
    if (colon == std::string_view::npos) {
      out += "***";
    } else {
      out.append(user_info.substr(0, colon));
      out += ":***";
    }
    copied = auth_start + at;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

namespace {
// The same masking as the log file's lines: a line printed for a supervisor
// or a user carries engine output and addresses just as a log line does.
void write_masked_line(std::string_view line, std::FILE* stream) {
  std::string out = mask_url_credentials(line);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stream);
  std::fflush(stream);
}
}  // namespace

void print_line(std::string_view line) { write_masked_line(line, stdout); }

void print_error_line(std::string_view line) { write_masked_line(line, stderr); }

}  // namespace fenlatch_core::utils
