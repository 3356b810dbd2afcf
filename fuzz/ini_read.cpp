// The INI reader on any bytes: it returns a document or throws ini::Error, never
// anything else, never crashes or hangs; what it read can always be written.
#include "common/ini/ini.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const auto doc = kelvane::ini::Document::parse(text, "fuzz.ini");
    (void)doc.write();
  } catch (const kelvane::ini::Error&) {
    // A refused file is an ordinary outcome.
  }
  return 0;
}
