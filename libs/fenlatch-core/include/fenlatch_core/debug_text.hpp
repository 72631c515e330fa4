#pragma once
// Texts shown in log lines and replies: a quoted, escaped form, so that a
// path with a quote, a control character or bytes that are not UTF-8 stays
// readable and on one line; web addresses with their credentials masked; and
// the plain status lines printed with the same masking.

#include <string>
#include <string_view>

namespace fenlatch_core::utils {

// `text` between double quotes: quotes and backslashes escaped, \t \r \n \0
// as such, other control characters as \u{..}, bytes that are not UTF-8 as
// \xNN.
std::string quote_debug(std::string_view text);

// `text` with the user information of every web address in it masked: in
// "scheme://user:password@host" the password becomes "***", a user part
// without a password (often a token) becomes "***" as a whole. The address
// part ends at "/", "?", "#", a blank, a quote or a backslash, so an "@" in
// a path or query is left alone. Text without "://" comes back unchanged.
std::string mask_url_credentials(std::string_view text);

// Writes one line and its newline to standard output in a single call and
// flushes it: the plain status lines a supervisor or a user reads as they come.
// Credentials written into web addresses are masked exactly as in the log
// file's lines (mask_url_credentials), so an engine line printed here shows
// no more than its copy in the log.
void print_line(std::string_view line);
// The same for standard error.
void print_error_line(std::string_view line);

}  // namespace fenlatch_core::utils
