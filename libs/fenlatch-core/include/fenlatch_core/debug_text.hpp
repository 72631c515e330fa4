#pragma once
// Texts shown in log lines and replies: a quoted, escaped form, so that a
// path with a quote, a control character or bytes that are not UTF-8 stays
// readable and on one line; and web addresses with their credentials masked.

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

}  // namespace fenlatch_core::utils
