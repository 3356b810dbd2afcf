// What the client accepts from the gateway, and the parse that keeps to it.
//
// Real answers are a few hundred bytes, nested five levels deep. The limits are far
// above that and far below what could hurt the platform's processes, which the
// library shares: parsed values are copied, searched and written out recursively, so
// unbounded nesting would overflow the stack of the calling thread, and an unbounded
// body would be held whole in memory.
#pragma once

#include <kelvane/extn/client.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvane::extn {

/// Arrays and objects nested deeper than this are refused (the top level counts 1).
inline constexpr std::size_t kMaxAnswerDepth = 64;

/// An answer body longer than this is not read further (4 MiB).
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{4} << 20;

/// True when `text` nests arrays and objects deeper than kMaxAnswerDepth. Brackets
/// inside JSON strings do not count; for JSON text the result is exact, for other text
/// it errs only on text that would not parse anyway.
bool nested_too_deep(std::string_view text);

/// Parses `text` as JSON with nlohmann's parser (the caller tries the quick reading of
/// plain text, common::parse_plain_json, first). A parse error (a NUL byte anywhere
/// included) is raised as Json::parse_error with a message naming `source` and the
/// byte at which parsing stopped, a number beyond a double's range as
/// Json::out_of_range naming `source`; neither quotes bytes of the input (an answer
/// cut short may end inside the password or the session token).
Json parse_without_excerpt(std::string_view text, const std::string& source);

}  // namespace kelvane::extn
