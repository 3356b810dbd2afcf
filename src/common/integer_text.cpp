#include "common/integer_text.hpp"

#include "common/unicode.hpp"

#include <cstddef>

namespace kelvane::common {

namespace {

// Python's default limit on the digits of an integer read from text.
constexpr std::size_t kMaxDigits = 4300;

// Python turns every non-ASCII white-space character into a space and then skips only
// the ASCII blanks: the separators 0x1c-0x1f, white space to str.isspace(), are not
// skipped around a number.
bool is_number_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return unicode::is_space(c);
}

}  // namespace

std::optional<std::string> canonical_integer(std::string_view text) {
  if (!unicode::is_valid_utf8(text)) return std::nullopt;
  std::size_t length = 0;
  const auto next = [&text, &length] { return unicode::decode_front(text, length); };

  while (!text.empty() && is_number_space(next())) text.remove_prefix(length);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  std::string digits;
  std::size_t count = 0;
  bool after_underscore = false;
  while (!text.empty()) {
    const char32_t c = next();
    if (c == '_') {
      if (count == 0 || after_underscore) return std::nullopt;  // leading or doubled
      after_underscore = true;
    } else {
      if (is_number_space(c)) break;
      const int value = unicode::decimal_digit_value(c);
      if (value < 0) break;
      if (++count > kMaxDigits) return std::nullopt;
      after_underscore = false;
      if (value != 0 || !digits.empty()) digits += static_cast<char>('0' + value);
    }
    text.remove_prefix(length);
  }
  if (count == 0 || after_underscore) return std::nullopt;
  while (!text.empty() && is_number_space(next())) text.remove_prefix(length);
  if (!text.empty()) return std::nullopt;
  if (digits.empty()) return std::string("0");
  return negative ? "-" + digits : digits;
}

}  // namespace kelvane::common
