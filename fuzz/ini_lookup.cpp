// Lookup with interpolation: the first line of the input is a value to set, the rest
// an INI document. Setting refuses or accepts; reading every section through lookup
// expands or throws ini::Error; nothing else, however deep or cyclic the references.
#include "common/ini/ini.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kelvane::ini::Document;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string_view value = input.substr(0, newline);
  const std::string_view text = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  Document doc;
  try {
    doc = Document::parse(text, "fuzz.ini");
  } catch (const kelvane::ini::Error&) {
    return 0;
  }
  std::vector<std::string> names = doc.sections();
  names.emplace_back(kelvane::ini::kDefaultSection);
  for (const std::string& name : names) {
    try {
      doc.set(name, "fuzzed", value);
    } catch (const kelvane::ini::Error&) {
    }
    try {
      for (const auto& [key, expanded] : doc.items(name)) {
        const auto one = doc.get(name, key);
        if (!one || *one != expanded) __builtin_trap();  // get and items must agree
      }
    } catch (const kelvane::ini::Error&) {
    }
  }
  return 0;
}
