// The INI reader on any bytes: it returns a document or throws ini::Error, never
// anything else, never crashes or hangs; what it read can always be written, in pieces
// as update_config writes it.
#include "common/ini/ini.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const auto doc = kelvane::ini::Document::parse(text, "fuzz.ini");
    // Written as update_config writes, in pieces (of 1 to 64 bytes here).
    std::size_t written = 0;
    doc.write([&written](std::string_view piece) { written += piece.size(); }, 1 + size % 64);
    if (written == 0 && !doc.sections().empty()) __builtin_trap();
  } catch (const kelvane::ini::Error&) {
    // A refused file is an ordinary outcome.
  }
  return 0;
}
