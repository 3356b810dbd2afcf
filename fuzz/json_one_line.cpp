// The one-line JSON writer against nlohmann's parser: what it writes is one line of
// pure ASCII that parses back to the same value. Input of an even first byte is a
// JSON document; otherwise its bytes are one string value (possibly not UTF-8, which
// the writer must refuse with a type_error).
#include "common/json_text.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using Json = nlohmann::ordered_json;
  if (size == 0) return 0;
  Json value;
  if (data[0] % 2 == 0) {
    value = Json::parse(data + 1, data + size, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return 0;
  } else {
    value = std::string(reinterpret_cast<const char*>(data + 1), size - 1);
  }
  std::string text;
  try {
    text = kelvane::common::dump_one_line(value);
  } catch (const Json::type_error&) {
    return 0;  // text that is not UTF-8
  }
  for (const unsigned char c : text) {
    if (c >= 0x80 || c == '\n') __builtin_trap();
  }
  if (Json::parse(text) != value) __builtin_trap();
  return 0;
}
