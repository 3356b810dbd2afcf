#include "answer_limits.hpp"

namespace kelvane::extn {

bool nested_too_deep(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxAnswerDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

Json parse_without_excerpt(std::string_view text, const std::string& source) {
  // nlohmann ends the text at a NUL byte after a value and takes what came before it;
  // JSON text never holds one.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    throw Json::parse_error::create(101, nul + 1, source + " is not JSON: it holds a NUL byte", nullptr);
  }
  try {
    return Json::parse(text);
  } catch (const Json::parse_error& e) {
    throw Json::parse_error::create(e.id, e.byte, source + " is not JSON", nullptr);
  } catch (const Json::out_of_range& e) {
    // A number beyond what a double holds (1e400): nlohmann's text quotes it.
    throw Json::out_of_range::create(e.id, source + " holds a number that is out of range", nullptr);
  }
}

}  // namespace kelvane::extn
