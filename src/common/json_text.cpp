#include "common/json_text.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <utility>
#include <vector>

namespace kelvane::common {

std::string dump_indented_sorted(const nlohmann::json& value) {
  // nlohmann::json keeps objects in a std::map, so members come out sorted by key.
  return value.dump(4, ' ', true);
}

namespace {

// Bytes that a JSON string in ASCII holds as they are: neither the quote, the
// backslash, a control character, the delete character (nlohmann's ASCII-only writer
// escapes it) nor a byte outside ASCII. Scanning text against a table costs one load
// and one test per byte.
constexpr std::array<bool, 256> kPlainStringBytes = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x7f; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

bool plain_byte(char c) { return kPlainStringBytes[static_cast<unsigned char>(c)]; }

// A JSON string as nlohmann's writer gives it with ASCII-only escapes. Text wholly in
// ASCII (keys and almost every value) is escaped here, without nlohmann's writer and
// its allocations; at the first byte outside ASCII what was written of the string is
// taken back and the whole string goes through that writer, which also throws
// type_error 316 on invalid UTF-8.
void write_string(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t start = out.size();
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (plain_byte(text[i])) continue;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      out.resize(start);
      out += nlohmann::ordered_json(std::string(text)).dump(-1, ' ', true);
      return;
    }
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out.append(text.substr(run));
  out += '"';
}

void write_one_line(const nlohmann::ordered_json& value, std::string& out) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::object: {
      out += '{';
      bool first = true;
      // The object's own members: items() would build an index text for every one.
      for (const auto& [key, member] : value.get_ref<const nlohmann::ordered_json::object_t&>()) {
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
  out.reserve(128);  // a request's text, written without growing
  write_one_line(value, out);
  return out;
}

void append_one_line(const nlohmann::ordered_json& value, std::string& out) { write_one_line(value, out); }

void append_json_string(std::string_view text, std::string& out) { write_string(text, out); }

nlohmann::ordered_json parse_json(std::string_view text, bool allow_exceptions) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    if (!allow_exceptions) return nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
    throw std::invalid_argument("JSON text must not start with a UTF-8 byte-order mark");
  }
  // nlohmann takes a NUL byte after a value for the end of the input and ignores what
  // follows it; no JSON text holds one (inside strings it must be escaped).
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    if (!allow_exceptions) return nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
    throw std::invalid_argument("JSON text must not hold a NUL byte (byte " + std::to_string(nul + 1) + ")");
  }
  return nlohmann::ordered_json::parse(text, nullptr, allow_exceptions);
}

}  // namespace kelvane::common

namespace kelvane::common {

namespace {

// Recursive descent over plain JSON; every "return false" hands the text back to the
// caller's full parser.
//
// The members of an object and the elements of a list are gathered on two stacks
// shared by every level and moved into the value once it closes, into storage
// reserved for exactly that many: an ordered_json object grown member by member would
// copy every member, deep, at each growth (its pairs have a const key, so they cannot
// be moved), and each insert would look for the key among the members before it.
class PlainParser {
 public:
  using Json = nlohmann::ordered_json;

  PlainParser(std::string_view text, std::size_t max_depth)
      : p_(text.data()), end_(p_ + text.size()), max_depth_(max_depth) {
    members_.reserve(16);
    elements_.reserve(8);
  }

  bool document(Json& out) {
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
    for (;;) {
      while (p_ != end_ && plain_byte(*p_)) ++p_;
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, p_);
        ++p_;
        return true;
      }
      if (c == 0x7f) {  // kept as it is, like any other ASCII byte
        ++p_;
        continue;
      }
      if (c != '\\') return false;  // a control character or a byte outside ASCII
      out.append(run, p_);
      if (++p_ == end_) return false;
      switch (*p_) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        default:
          return false;  // \u escapes and errors
      }
      run = ++p_;
    }
  }

  bool number(Json& out) {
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

  // Past the opening bracket of a list or object; false when `close` follows at once
  // (it is consumed too), true when an element or a member follows.
  bool open(char close) {
    ++p_;
    skip_space();
    if (p_ != end_ && *p_ == close) {
      ++p_;
      return false;
    }
    return true;
  }

  // After an element or a member: past a comma (`more` true) or past `close` (`more`
  // false); false for anything else.
  bool next(char close, bool& more) {
    skip_space();
    if (p_ == end_ || (*p_ != ',' && *p_ != close)) return false;
    more = *p_ == ',';
    ++p_;
    skip_space();
    return true;
  }

  bool object(Json& out, std::size_t depth) {
    const std::size_t first = members_.size();  // this object's members start here
    for (bool more = open('}'); more;) {
      if (p_ == end_ || *p_ != '"') return false;
      std::string key;
      if (!string(key)) return false;
      skip_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_space();
      Json member;
      if (!value(member, depth + 1)) return false;
      // A later duplicate replaces the earlier value in its place, as nlohmann does.
      auto same = members_.begin() + static_cast<std::ptrdiff_t>(first);
      while (same != members_.end() && same->first != key) ++same;
      if (same == members_.end()) {
        members_.emplace_back(std::move(key), std::move(member));
      } else {
        same->second = std::move(member);
      }
      if (!next('}', more)) return false;
    }
    out = Json::object();
    auto& map = out.get_ref<Json::object_t&>();
    map.reserve(members_.size() - first);
    for (auto it = members_.begin() + static_cast<std::ptrdiff_t>(first); it != members_.end(); ++it) {
      map.emplace_back(std::move(it->first), std::move(it->second));
    }
    members_.resize(first);
    return true;
  }

  bool array(Json& out, std::size_t depth) {
    const std::size_t first = elements_.size();  // this list's elements start here
    for (bool more = open(']'); more;) {
      Json element;
      if (!value(element, depth + 1)) return false;
      elements_.push_back(std::move(element));
      if (!next(']', more)) return false;
    }
    out = Json::array();
    auto& list = out.get_ref<Json::array_t&>();
    list.reserve(elements_.size() - first);
    std::move(elements_.begin() + static_cast<std::ptrdiff_t>(first), elements_.end(), std::back_inserter(list));
    elements_.resize(first);
    return true;
  }

  bool value(Json& out, std::size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return depth <= max_depth_ && object(out, depth);
      case '[':
        return depth <= max_depth_ && array(out, depth);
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
  std::vector<std::pair<std::string, Json>> members_;  // open objects' members, innermost last
  std::vector<Json> elements_;                         // open lists' elements, innermost last
};

}  // namespace

std::optional<nlohmann::ordered_json> parse_plain_json(std::string_view text, std::size_t max_depth) {
  nlohmann::ordered_json out;
  if (!PlainParser(text, max_depth).document(out)) return std::nullopt;
  return out;
}

}  // namespace kelvane::common
