// Text read as an integer the way the platform's reference (Python's int() on text)
// reads it, for values that peers send as text where a number is meant.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvane::common {

/// The integer that `text` holds, in canonical form (ASCII digits without leading
/// zeros, "-" for a negative number, "0" for zero), or nullopt when `text` holds no
/// integer. Accepted, as Python's int() accepts them: white space around the number
/// (space, \t, \n, \v, \f, \r and the non-ASCII white space of str.isspace()), one "+"
/// or "-" right before the digits, single underscores between digits, decimal digits
/// of any script (general category Nd), at most 4300 digits. Anything else (text that
/// is not valid UTF-8 included) is refused. Throws unicode::Unavailable when a
/// non-ASCII character must be looked up and ICU cannot be loaded.
std::optional<std::string> canonical_integer(std::string_view text);

}  // namespace kelvane::common
