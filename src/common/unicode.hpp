// The Unicode rules of the platform's reference readers (its Python code): white space
// as str.isspace() has it, lower-casing as str.lower() does it, decimal digits as int()
// reads them, and UTF-8 validation.
//
// Lower-casing and digit values of non-ASCII characters come from ICU, which is loaded
// (by its soname, once per process) the first time such a character is met: ASCII
// text never loads it.
#pragma once

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvane::unicode {

/// ICU could not be loaded, or lacks a function this unit needs.
class Unavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Offset of the first byte that breaks UTF-8 (overlong forms, surrogates and code
/// points beyond U+10FFFF included), or npos for valid text.
/// For valid text, `ascii` (when given) receives whether the text is all ASCII.
/// Runs of ASCII are skipped eight bytes at a time: every configuration file is read
/// through it (bench/README.md has the figures).
std::size_t invalid_utf8_at(std::string_view text, bool* ascii = nullptr) noexcept;

namespace detail {
/// invalid_utf8_at() a byte at a time: the reference that fuzz/utf8_check.cpp compares
/// it with.
std::size_t invalid_utf8_at_plain(std::string_view text, bool* ascii = nullptr) noexcept;
}  // namespace detail
inline bool is_valid_utf8(std::string_view text) noexcept { return invalid_utf8_at(text) == std::string_view::npos; }

/// `c` lower-cased when it is an ASCII capital letter, else unchanged. No locale takes
/// part (std::tolower() follows the process's, which the host sets).
constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

/// `text` with its ASCII capital letters lower-cased; every other byte is kept.
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

/// True for the characters that Python's str.isspace() accepts: the ASCII blanks and
/// controls 0x09-0x0d and 0x1c-0x20, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
/// U+2029, U+202F, U+205F and U+3000.
constexpr bool is_space(char32_t c) noexcept {
  if (c < 0x80) return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20);
  return c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 ||
         c == 0x202f || c == 0x205f || c == 0x3000;
}

namespace detail {
inline constexpr auto kAsciiSpace = [] {
  std::array<bool, 128> table{};
  for (char32_t c = 0; c < 128; ++c) table[c] = is_space(c);
  return table;
}();
// The non-ASCII cases of space_at_front() and space_at_back(), kept out of line so
// that the ASCII path inlines into its callers.
std::size_t non_ascii_space_at_front(std::string_view s) noexcept;
std::size_t non_ascii_space_at_back(std::string_view s) noexcept;
}  // namespace detail

/// Length in bytes of the white-space character that starts `s`, or 0. `s` is valid
/// UTF-8 (or at least holds whole characters at its start).
inline std::size_t space_at_front(std::string_view s) noexcept {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s.front());
  if (b0 < 0x80) [[likely]]
    return detail::kAsciiSpace[b0] ? 1 : 0;
  return detail::non_ascii_space_at_front(s);
}

/// Length in bytes of the white-space character that ends `s`, or 0. `s` is valid
/// UTF-8 (or at least holds whole characters at its end).
inline std::size_t space_at_back(std::string_view s) noexcept {
  if (s.empty()) return 0;
  const auto last = static_cast<unsigned char>(s.back());
  if (last < 0x80) [[likely]]
    return detail::kAsciiSpace[last] ? 1 : 0;
  return detail::non_ascii_space_at_back(s);
}

inline std::string_view strip_left(std::string_view s) noexcept {
  while (const std::size_t n = space_at_front(s)) s.remove_prefix(n);
  return s;
}
inline std::string_view strip_right(std::string_view s) noexcept {
  while (const std::size_t n = space_at_back(s)) s.remove_suffix(n);
  return s;
}
inline std::string_view strip(std::string_view s) noexcept { return strip_right(strip_left(s)); }

/// Number of characters (code points) in valid UTF-8 `s`.
inline std::size_t length_in_characters(std::string_view s) noexcept {
  std::size_t count = 0;
  for (const char c : s) count += (static_cast<unsigned char>(c) & 0xc0) == 0x80 ? 0 : 1;
  return count;
}

/// `text` lower-cased as Python's str.lower() does it: the full mapping with the
/// special cases ("İ" becomes "i̇", two characters) and the final sigma in context
/// ("ΣΑΣ" becomes "σας"), no language-specific rules. Throws std::invalid_argument for
/// text that is not valid UTF-8 and Unavailable when ICU cannot be loaded; ASCII text
/// is folded here without ICU.
std::string to_lower(std::string_view text);

/// The value 0 to 9 of a decimal digit (general category Nd, in any script), or -1.
/// Throws Unavailable when `c` is not ASCII and ICU cannot be loaded.
int decimal_digit_value(char32_t c);

/// The character at the start of valid UTF-8 `s` (not empty); `length` receives its
/// length in bytes.
char32_t decode_front(std::string_view s, std::size_t& length) noexcept;

}  // namespace kelvane::unicode
