// The two JSON text forms that the system writes.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace kelvane::common {

/// Indented by 4 spaces, members sorted by key, every character outside ASCII as a
/// \uXXXX escape (surrogate pairs beyond the Basic Multilingual Plane).
std::string dump_indented_sorted(const nlohmann::json& value);

/// One line, members in insertion order, ", " between members and list elements,
/// ": " after each key, every character outside ASCII as a \uXXXX escape. Throws
/// nlohmann::json::type_error for text that is not valid UTF-8.
std::string dump_one_line(const nlohmann::ordered_json& value);

}  // namespace kelvane::common
