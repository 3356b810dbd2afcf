#include "common/json_text.hpp"

#include <charconv>
#include <cstdint>
#include <stdexcept>

namespace kelvane::common {

std::string dump_indented_sorted(const nlohmann::json& value) {
  // nlohmann::json keeps objects in a std::map, so members come out sorted by key.
  return value.dump(4, ' ', true);
}

namespace {

// A JSON string as nlohmann's writer gives it with ASCII-only escapes. Text wholly in
// ASCII (keys and almost every value) is escaped here, without nlohmann's writer and
// its allocations; anything else goes through that writer, which also throws
// type_error 316 on invalid UTF-8.
void write_string(const std::string& text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  bool ascii = true;
  for (const char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (!ascii) {
    out += nlohmann::ordered_json(text).dump(-1, ' ', true);
    return;
  }
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c != 0x7f) continue;
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out.append(text, run, text.size() - run);
  out += '"';
}

void write_one_line(const nlohmann::ordered_json& value, std::string& out) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ", ";
        first = false;
        write_string(key, out);
        out += ": ";
        write_one_line(member, out);
      }
      out += '}';
      return;
    }
    case nlohmann::ordered_json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ", ";
        first = false;
        write_one_line(element, out);
      }
      out += ']';
      return;
    }
    case nlohmann::ordered_json::value_t::string:
      write_string(value.get_ref<const std::string&>(), out);
      return;
    case nlohmann::ordered_json::value_t::number_integer:
    case nlohmann::ordered_json::value_t::number_unsigned: {
      char digits[24];
      const auto end = value.is_number_unsigned()
                           ? std::to_chars(digits, digits + sizeof digits, value.get<std::uint64_t>()).ptr
                           : std::to_chars(digits, digits + sizeof digits, value.get<std::int64_t>()).ptr;
      out.append(digits, end);
      return;
    }
    case nlohmann::ordered_json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case nlohmann::ordered_json::value_t::null:
      out += "null";
      return;
    default:
      // Floating-point numbers (and binary values): nlohmann's writer gives the forms.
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

namespace kelvane::common {

namespace {

// Recursive descent over plain JSON; every "return false" hands the text back to the
// caller's full parser.
class PlainParser {
 public:
  PlainParser(std::string_view text, std::size_t max_depth) : p_(text.data()), end_(p_ + text.size()), max_depth_(max_depth) {}

  bool document(nlohmann::ordered_json& out) {
    skip_space();
    if (!value(out, 1)) return false;
    skip_space();
    return p_ == end_;
  }

 private:
  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  bool string(std::string& out) {
    ++p_;  // the opening quote
    const char* run = p_;
    while (p_ != end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, p_);
        ++p_;
        return true;
      }
      if (c < 0x20 || c >= 0x80) return false;
      if (c != '\\') {
        ++p_;
        continue;
      }
      out.append(run, p_);
      if (++p_ == end_) return false;
      switch (*p_) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        default: return false;  // \u escapes and errors
      }
      run = ++p_;
    }
    return false;
  }

  bool number(nlohmann::ordered_json& out) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    if (*p_ == '0' && p_ + 1 != end_ && p_[1] >= '0' && p_[1] <= '9') return false;  // a leading zero
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    if (negative) {
      std::int64_t n = 0;
      const auto [ptr, ec] = std::from_chars(start, p_, n);
      if (ec != std::errc() || ptr != p_) return false;
      out = n;
    } else {
      std::uint64_t n = 0;
      const auto [ptr, ec] = std::from_chars(start, p_, n);
      if (ec != std::errc() || ptr != p_) return false;
      out = n;
    }
    return true;
  }

  bool value(nlohmann::ordered_json& out, std::size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': {
        if (depth > max_depth_) return false;
        ++p_;
        out = nlohmann::ordered_json::object();
        skip_space();
        if (p_ != end_ && *p_ == '}') {
          ++p_;
          return true;
        }
        for (;;) {
          if (p_ == end_ || *p_ != '"') return false;
          std::string key;
          if (!string(key)) return false;
          skip_space();
          if (p_ == end_ || *p_ != ':') return false;
          ++p_;
          skip_space();
          nlohmann::ordered_json member;
          if (!value(member, depth + 1)) return false;
          out[key] = std::move(member);
          skip_space();
          if (p_ == end_) return false;
          if (*p_ == '}') {
            ++p_;
            return true;
          }
          if (*p_ != ',') return false;
          ++p_;
          skip_space();
        }
      }
      case '[': {
        if (depth > max_depth_) return false;
        ++p_;
        out = nlohmann::ordered_json::array();
        skip_space();
        if (p_ != end_ && *p_ == ']') {
          ++p_;
          return true;
        }
        for (;;) {
          nlohmann::ordered_json element;
          if (!value(element, depth + 1)) return false;
          out.push_back(std::move(element));
          skip_space();
          if (p_ == end_) return false;
          if (*p_ == ']') {
            ++p_;
            return true;
          }
          if (*p_ != ',') return false;
          ++p_;
          skip_space();
        }
      }
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't':
        out = true;
        return literal("true");
      case 'f':
        out = false;
        return literal("false");
      case 'n':
        out = nullptr;
        return literal("null");
      default:
        return number(out);
    }
  }

  const char* p_;
  const char* end_;
  std::size_t max_depth_;
};

}  // namespace

std::optional<nlohmann::ordered_json> parse_plain_json(std::string_view text, std::size_t max_depth) {
  nlohmann::ordered_json out;
  if (!PlainParser(text, max_depth).document(out)) return std::nullopt;
  return out;
}

}  // namespace kelvane::common
