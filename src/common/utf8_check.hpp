// Checking text for UTF-8 quickly: most text is ASCII, so its ASCII start is found
// (or copied) a block at a time and only what follows goes through the full check.
#pragma once

#include <cstddef>
#include <string_view>

namespace kelvane::unicode {

/// Bytes at the start of p[0, n) that are ASCII for certain: a multiple of the block
/// checked at once (64 bytes), or 0 without SSE2.
std::size_t ascii_prefix(const char* p, std::size_t n) noexcept;

/// Copies from[0, n) to `to`, returning ascii_prefix(from, n): one pass over the text
/// instead of a copy and a scan.
std::size_t copy_finding_ascii_prefix(char* to, const char* from, std::size_t n) noexcept;

/// The result of check_utf8().
struct Utf8Check {
  std::size_t bad;  ///< offset of the first byte that breaks UTF-8, or npos
  bool ascii;       ///< for valid text: whether it is all ASCII
};

/// invalid_utf8_at() of `text`, whose first `ascii` bytes are known to be ASCII: the
/// check starts there (an ASCII byte ends any sequence, so that is exact).
Utf8Check check_utf8(std::string_view text, std::size_t ascii) noexcept;

}  // namespace kelvane::unicode
