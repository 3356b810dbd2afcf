#include "common/unicode.hpp"

#include "common/lazy_library.hpp"

// Only ICU's declarations: the library itself is loaded at run time, by the soname
// and the versioned symbol names of the release these headers belong to.
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utypes.h>
#include <unicode/uvernum.h>

#include <climits>
#include <cstdint>
#include <cstring>

#define KELVANE_TEXT_OF(x) #x
#define KELVANE_EXPANDED_TEXT_OF(x) KELVANE_TEXT_OF(x)

#ifndef KELVANE_ICU_SONAME
#define KELVANE_ICU_SONAME "libicuuc.so." KELVANE_EXPANDED_TEXT_OF(U_ICU_VERSION_MAJOR_NUM)
#endif

namespace kelvane::unicode {

namespace {

// ICU's functions, bound once; `error` says why loading failed (empty when it did not).
struct Icu {
  decltype(&ucasemap_open) casemap_open = nullptr;
  decltype(&ucasemap_utf8ToLower) utf8_to_lower = nullptr;
  decltype(&u_charDigitValue) char_digit_value = nullptr;
  decltype(&u_errorName) error_name = nullptr;
  UCaseMap* root_casemap = nullptr;  // root locale: no language-specific rules
  std::string error;
};

Icu load_icu() {
  // Kept loaded, and the case map kept open, for the life of the process.
  static common::LazyLibrary lib(KELVANE_ICU_SONAME);
  Icu icu;
  try {
    // The macros of the headers expand each name to its versioned symbol.
    lib.bind(icu.casemap_open, KELVANE_EXPANDED_TEXT_OF(ucasemap_open));
    lib.bind(icu.utf8_to_lower, KELVANE_EXPANDED_TEXT_OF(ucasemap_utf8ToLower));
    lib.bind(icu.char_digit_value, KELVANE_EXPANDED_TEXT_OF(u_charDigitValue));
    lib.bind(icu.error_name, KELVANE_EXPANDED_TEXT_OF(u_errorName));
  } catch (const std::runtime_error& e) {
    icu.error = e.what();
    return icu;
  }
  UErrorCode status = U_ZERO_ERROR;
  icu.root_casemap = icu.casemap_open("", 0, &status);
  if (U_FAILURE(status) || icu.root_casemap == nullptr) {
    icu.error = std::string("cannot open ICU's root case map: ") + icu.error_name(status);
  }
  return icu;
}

const Icu& icu() {
  static const Icu loaded = load_icu();
  if (!loaded.error.empty()) throw Unavailable("Unicode data unavailable: " + loaded.error);
  return loaded;
}

}  // namespace

namespace detail {

// The non-ASCII white space, encoded: C2 85, C2 A0, E1 9A 80, E2 80 80-8A, E2 80 A8,
// E2 80 A9, E2 80 AF, E2 81 9F, E3 80 80.
namespace {
bool is_space2(unsigned char b0, unsigned char b1) noexcept { return b0 == 0xc2 && (b1 == 0x85 || b1 == 0xa0); }
bool is_space3(unsigned char b0, unsigned char b1, unsigned char b2) noexcept {
  switch (b0) {
    case 0xe1:
      return b1 == 0x9a && b2 == 0x80;
    case 0xe2:
      if (b1 == 0x80) return b2 <= 0x8a || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf;
      return b1 == 0x81 && b2 == 0x9f;
    case 0xe3:
      return b1 == 0x80 && b2 == 0x80;
    default:
      return false;
  }
}
bool is_continuation(unsigned char b) noexcept { return (b & 0xc0) == 0x80; }
}  // namespace

std::size_t non_ascii_space_at_front(std::string_view s) noexcept {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 == 0xc2) return s.size() >= 2 && is_space2(b0, static_cast<unsigned char>(s[1])) ? 2 : 0;
  if (b0 < 0xe1 || b0 > 0xe3 || s.size() < 3) return 0;
  return is_space3(b0, static_cast<unsigned char>(s[1]), static_cast<unsigned char>(s[2])) ? 3 : 0;
}

std::size_t non_ascii_space_at_back(std::string_view s) noexcept {
  const std::size_t n = s.size();
  const auto last = static_cast<unsigned char>(s[n - 1]);
  if (!is_continuation(last) || n < 2) return 0;
  const auto b1 = static_cast<unsigned char>(s[n - 2]);
  if (!is_continuation(b1)) return is_space2(b1, last) ? 2 : 0;
  if (n < 3) return 0;
  return is_space3(static_cast<unsigned char>(s[n - 3]), b1, last) ? 3 : 0;
}

}  // namespace detail

namespace {

// Length of the valid UTF-8 sequence that starts with the byte p[i] >= 0x80 in
// p[0, n), or 0 when it is broken (overlong forms, surrogates and code points beyond
// U+10FFFF included).
std::size_t sequence_length(const unsigned char* p, std::size_t i, std::size_t n) noexcept {
  const unsigned char c = p[i];
  std::size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > n) return 0;
  if (p[i + 1] < lo || p[i + 1] > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (p[i + k] < 0x80 || p[i + k] > 0xBF) return 0;
  }
  return len;
}

}  // namespace

std::size_t invalid_utf8_at(std::string_view text, bool* ascii) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  if (ascii) *ascii = true;
  while (i < n) {
    // Most text is ASCII: skip it 32 bytes at a time, then eight at a time (see
    // detail::invalid_utf8_at_plain for the same check a byte at a time).
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    if (i + 32 <= n) {
      std::uint64_t words[4];
      std::memcpy(words, p + i, sizeof words);
      if (((words[0] | words[1] | words[2] | words[3]) & kHighBits) == 0) {
        i += 32;
        continue;
      }
    }
    if (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, sizeof word);
      if ((word & kHighBits) == 0) {
        i += 8;
        continue;
      }
    }
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    if (ascii) *ascii = false;
    const std::size_t len = sequence_length(p, i, n);
    if (len == 0) return i;
    i += len;
  }
  return std::string_view::npos;
}

namespace detail {

std::size_t invalid_utf8_at_plain(std::string_view text, bool* ascii) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  if (ascii) *ascii = true;
  for (std::size_t i = 0; i < n;) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    if (ascii) *ascii = false;
    const std::size_t len = sequence_length(p, i, n);
    if (len == 0) return i;
    i += len;
  }
  return std::string_view::npos;
}

}  // namespace detail

std::string to_lower(std::string_view text) {
  std::string out(text);
  bool ascii = true;
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
    c = ascii_lower(c);
  }
  if (ascii) return out;
  if (!is_valid_utf8(text)) throw std::invalid_argument("text to lower-case is not valid UTF-8");
  // A character's lower case takes at most three times its bytes ("İ", two bytes,
  // becomes three); ICU says how much it needs when a guess is short all the same.
  if (text.size() > INT32_MAX / 4) throw std::length_error("text to lower-case is too long");
  const Icu& lib = icu();
  const auto source_length = static_cast<int32_t>(text.size());
  out.resize(3 * text.size());
  for (;;) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t needed = lib.utf8_to_lower(lib.root_casemap, out.data(), static_cast<int32_t>(out.size()),
                                             text.data(), source_length, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && static_cast<std::size_t>(needed) > out.size()) {
      out.resize(static_cast<std::size_t>(needed));
      continue;
    }
    if (U_FAILURE(status)) throw Unavailable(std::string("ICU cannot lower-case text: ") + lib.error_name(status));
    out.resize(static_cast<std::size_t>(needed));
    return out;
  }
}

int decimal_digit_value(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9' ? static_cast<int>(c - '0') : -1;
  if (c > 0x10ffff) return -1;
  const int32_t value = icu().char_digit_value(static_cast<UChar32>(c));
  return value >= 0 && value <= 9 ? value : -1;
}

char32_t decode_front(std::string_view s, std::size_t& length) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  if (p[0] < 0x80) {
    length = 1;
    return p[0];
  }
  if (p[0] < 0xe0) {
    length = 2;
    return (static_cast<char32_t>(p[0] & 0x1f) << 6) | (p[1] & 0x3f);
  }
  if (p[0] < 0xf0) {
    length = 3;
    return (static_cast<char32_t>(p[0] & 0x0f) << 12) | (static_cast<char32_t>(p[1] & 0x3f) << 6) | (p[2] & 0x3f);
  }
  length = 4;
  return (static_cast<char32_t>(p[0] & 0x07) << 18) | (static_cast<char32_t>(p[1] & 0x3f) << 12) |
         (static_cast<char32_t>(p[2] & 0x3f) << 6) | (p[3] & 0x3f);
}

}  // namespace kelvane::unicode
