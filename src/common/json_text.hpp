// The two JSON text forms that the system writes, and how it reads JSON text.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace kelvane::common {

/// Indented by 4 spaces, members sorted by key, every character outside ASCII as a
/// \uXXXX escape (surrogate pairs beyond the Basic Multilingual Plane).
std::string dump_indented_sorted(const nlohmann::json& value);

/// One line, members in insertion order, ", " between members and list elements,
/// ": " after each key, every character outside ASCII as a \uXXXX escape. Throws
/// nlohmann::json::type_error for text that is not valid UTF-8.
std::string dump_one_line(const nlohmann::ordered_json& value);

/// The same text appended to `out` (on a throw `out` may hold part of it), for text
/// written around it.
void append_one_line(const nlohmann::ordered_json& value, std::string& out);

/// `text` appended to `out` as a JSON string of that form (throws as above).
void append_json_string(std::string_view text, std::string& out);

/// Parses JSON text as nlohmann::ordered_json::parse does, except that a UTF-8
/// byte-order mark at the start is refused, as the platform's other JSON readers
/// refuse it (nlohmann would skip it), and so is a NUL byte anywhere (nlohmann would
/// stop reading at one after a value): std::invalid_argument is thrown, or, with
/// `allow_exceptions` false, a discarded value is returned as for any other bad text.
nlohmann::ordered_json parse_json(std::string_view text, bool allow_exceptions = true);

/// A quick reading of JSON text of the plain shape that answers have: objects, lists,
/// strings of ASCII with the short escapes, integers, true, false and null, nested at
/// most `max_depth` deep. For such text the result equals nlohmann's parse (later
/// duplicate keys replace earlier values in place; non-negative integers are
/// unsigned). Anything else (a fraction or exponent, a \u escape, a byte outside
/// ASCII, an integer beyond 64 bits, deeper nesting, any error) gives nullopt, and the
/// caller parses with nlohmann, which also reports the errors.
std::optional<nlohmann::ordered_json> parse_plain_json(std::string_view text, std::size_t max_depth);

}  // namespace kelvane::common
