#include "common/json_text.hpp"

#include <stdexcept>

namespace kelvane::common {

std::string dump_indented_sorted(const nlohmann::json& value) {
  // nlohmann::json keeps objects in a std::map, so members come out sorted by key.
  return value.dump(4, ' ', true);
}

namespace {

void write_one_line(const nlohmann::ordered_json& value, std::string& out) {
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) out += ", ";
      first = false;
      // The key goes through nlohmann's own string escaping so it matches values.
      out += nlohmann::ordered_json(key).dump(-1, ' ', true);
      out += ": ";
      write_one_line(member, out);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ", ";
      first = false;
      write_one_line(element, out);
    }
    out += ']';
  } else {
    // Scalars: nlohmann's writer gives the escapes and number forms; it throws
    // type_error 316 on invalid UTF-8.
    out += value.dump(-1, ' ', true);
  }
}

}  // namespace

std::string dump_one_line(const nlohmann::ordered_json& value) {
  std::string out;
  write_one_line(value, out);
  return out;
}

nlohmann::ordered_json parse_json(std::string_view text, bool allow_exceptions) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    if (!allow_exceptions) return nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
    throw std::invalid_argument("JSON text must not start with a UTF-8 byte-order mark");
  }
  return nlohmann::ordered_json::parse(text, nullptr, allow_exceptions);
}

}  // namespace kelvane::common
