// The UTF-8 check against its plain reference: on any bytes, the check that skips
// ASCII eight bytes at a time finds the same first bad byte, and the same answer to
// "all ASCII", as the one that goes a byte at a time.
#include "common/unicode.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Every start offset up to 8, so that runs of ASCII meet the skip at every alignment.
  for (std::size_t from = 0; from < 8 && from <= size; ++from) {
    const std::string_view part = text.substr(from);
    bool ascii = false;
    bool plain_ascii = false;
    const std::size_t bad = kelvane::unicode::invalid_utf8_at(part, &ascii);
    const std::size_t plain_bad = kelvane::unicode::detail::invalid_utf8_at_plain(part, &plain_ascii);
    if (bad != plain_bad) __builtin_trap();
    if (bad == std::string_view::npos && ascii != plain_ascii) __builtin_trap();
  }
  return 0;
}
