// Two checks against nlohmann's parser. The one-line JSON writer: what it writes is
// one line of pure ASCII that parses back to the same value. The quick reading of
// plain JSON: what it reads, nlohmann reads to the same value. Input of an even first
// byte is a JSON document; otherwise its bytes are one string value (possibly not
// UTF-8, which the writer must refuse with a type_error).
#include "common/json_text.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

// Equal with the types of numbers told apart (nlohmann's == takes 1 and 1u as equal)
// and the members of objects in the same order.
bool same_typed(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    auto other = b.items().begin();
    for (const auto& member : a.items()) {
      if (member.key() != other.key() || !same_typed(member.value(), other.value())) return false;
      ++other;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_typed(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using Json = nlohmann::ordered_json;
  if (size == 0) return 0;
  Json value;
  if (data[0] % 2 == 0) {
    value = Json::parse(data + 1, data + size, nullptr, /*allow_exceptions=*/false);
    // The quick reading of plain text takes only what nlohmann takes, and reads it
    // the same, types and member order included.
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (const auto plain = kelvane::common::parse_plain_json(text, 64)) {
      if (value.is_discarded() || !same_typed(*plain, value)) __builtin_trap();
    }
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
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80 || c == '\n') __builtin_trap();
  }
  if (Json::parse(text) != value) __builtin_trap();
  return 0;
}
