#include "common/utf8_check.hpp"

#include "common/unicode.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelvane::unicode {

namespace {

// The ASCII start of from[0, n) in 64-byte blocks, each block also stored at `to`
// when `copy` is set.
template <bool copy>
std::size_t ascii_blocks(char* to, const char* from, std::size_t n) noexcept {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 64 <= n; i += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 48));
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) break;
    if constexpr (copy) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), a);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i + 16), b);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i + 32), c);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i + 48), d);
    }
  }
#else
  (void)to;
  (void)from;
  (void)n;
#endif
  return i;
}

}  // namespace

std::size_t ascii_prefix(const char* p, std::size_t n) noexcept { return ascii_blocks<false>(nullptr, p, n); }

std::size_t copy_finding_ascii_prefix(char* to, const char* from, std::size_t n) noexcept {
  const std::size_t ascii = ascii_blocks<true>(to, from, n);
  if (ascii < n) std::memcpy(to + ascii, from + ascii, n - ascii);
  return ascii;
}

Utf8Check check_utf8(std::string_view text, std::size_t ascii) noexcept {
  if (ascii >= text.size()) return {std::string_view::npos, true};
  bool all_ascii = true;
  const std::size_t bad = invalid_utf8_at(text.substr(ascii), &all_ascii);
  return {bad == std::string_view::npos ? bad : ascii + bad, all_ascii};
}

}  // namespace kelvane::unicode
