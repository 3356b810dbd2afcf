// Keeping the password and the session token out of log lines: the client's log and
// the local gateway's request log.
//
// Two means; the client applies both to every line it logs:
// - by member name: the value of every member named "session" or "passwd" is hidden,
//   in parsed values at any depth and in text that is JSON or a cut piece of it;
// - by value: the known password and token are masked wherever they occur, in any
//   form a writer may give them (raw, JSON string escapes in either hex case,
//   percent-encoding), mixed forms included.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvane::common {

/// What stands in the log for a hidden secret.
inline constexpr std::string_view kHidden = "<hidden>";

/// A secret shorter than this many bytes is masked only where it stands as a whole
/// quoted string: anywhere else it is as likely to be ordinary text (a digit of an
/// address, a port, a word), and masking it there would both mangle the line and show
/// the reader what the secret is.
inline constexpr std::size_t kShortSecretBytes = 8;

/// Replaces the value of every member named "session" or "passwd", at any depth, by
/// "<hidden>" (null values stay null); true when one was replaced.
bool hide_secret_members(nlohmann::ordered_json& value);

/// The same on text: after each quoted member name "session" or "passwd" followed by
/// a colon, the value (a string, even one cut off by the end of the text, or a bare
/// number or word) becomes "<hidden>". Other text is left as it is.
void hide_secret_members_in_text(std::string& text);

/// Replaces every occurrence of `secret` in `text`, in any of the forms above, by
/// "<hidden>". An empty secret masks nothing.
void mask_secret(std::string& text, std::string_view secret);

}  // namespace kelvane::common
