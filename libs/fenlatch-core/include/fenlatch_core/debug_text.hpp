#pragma once
// Texts shown in log lines in a quoted, escaped form, so that a path with a
// quote, a control character or bytes that are not UTF-8 stays readable and
// on one line.

#include <string>
#include <string_view>

namespace fenlatch_core::utils {

// `text` between double quotes: quotes and backslashes escaped, \t \r \n \0
// as such, other control characters as \u{..}, bytes that are not UTF-8 as
// \xNN.
std::string quote_debug(std::string_view text);

}  // namespace fenlatch_core::utils
