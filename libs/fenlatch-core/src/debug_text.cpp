#include "fenlatch_core/debug_text.hpp"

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

}  // namespace fenlatch_core::utils
