// Masking works on the text as a reader of the log would decode it: a byte of the
// text may stand for itself or, as the start of an escape, for the bytes the escape
// stands for. A match of the secret is any way of reading a stretch of the text that
// gives exactly the secret's bytes.
#include "common/secret_masking.hpp"

#include <array>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace kelvane::common {
namespace {

bool is_secret_member(std::string_view key) { return key == "session" || key == "passwd"; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at `at` as a number, or -1.
long hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return -1;
  long value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const int digit = hex_digit(text[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// One way of reading the text at a position: the bytes it stands for and how many
// bytes of text it spans.
struct Reading {
  std::array<char, 4> bytes{};
  std::size_t count = 0;
  std::size_t span = 0;
};

Reading utf8_reading(unsigned long code_point, std::size_t span) {
  Reading r;
  r.span = span;
  if (code_point < 0x80) {
    r.bytes[0] = static_cast<char>(code_point);
    r.count = 1;
  } else if (code_point < 0x800) {
    r.bytes[0] = static_cast<char>(0xC0 | (code_point >> 6));
    r.bytes[1] = static_cast<char>(0x80 | (code_point & 0x3F));
    r.count = 2;
  } else if (code_point < 0x10000) {
    r.bytes[0] = static_cast<char>(0xE0 | (code_point >> 12));
    r.bytes[1] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    r.bytes[2] = static_cast<char>(0x80 | (code_point & 0x3F));
    r.count = 3;
  } else {
    r.bytes[0] = static_cast<char>(0xF0 | (code_point >> 18));
    r.bytes[1] = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    r.bytes[2] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    r.bytes[3] = static_cast<char>(0x80 | (code_point & 0x3F));
    r.count = 4;
  }
  return r;
}

// The readings at `at`: the byte itself, and at most one escape: a JSON string
// escape (\" \\ \/ \b \f \n \r \t, \uXXXX in either hex case, a surrogate pair as one
// character), a percent escape, or "+" for a space as form encoding writes it.
std::size_t readings_at(std::string_view text, std::size_t at, std::array<Reading, 2>& out) {
  const char c = text[at];
  out[0] = Reading{{c}, 1, 1};
  if (c == '\\' && at + 1 < text.size()) {
    const char e = text[at + 1];
    char meant = 0;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        meant = e;
        break;
      case 'b':
        meant = '\b';
        break;
      case 'f':
        meant = '\f';
        break;
      case 'n':
        meant = '\n';
        break;
      case 'r':
        meant = '\r';
        break;
      case 't':
        meant = '\t';
        break;
      default:
        break;
    }
    if (meant != 0) {
      out[1] = Reading{{meant}, 1, 2};
      return 2;
    }
    if (e != 'u') return 1;
    const long high = hex4(text, at + 2);
    if (high < 0 || (high >= 0xDC00 && high < 0xE000)) return 1;
    if (high < 0xD800 || high >= 0xDC00) {
      out[1] = utf8_reading(static_cast<unsigned long>(high), 6);
      return 2;
    }
    if (at + 12 > text.size() || text[at + 6] != '\\' || text[at + 7] != 'u') return 1;
    const long low = hex4(text, at + 8);
    if (low < 0xDC00 || low >= 0xE000) return 1;
    out[1] = utf8_reading(
        0x10000 + ((static_cast<unsigned long>(high) - 0xD800) << 10) + (static_cast<unsigned long>(low) - 0xDC00), 12);
    return 2;
  }
  if (c == '%' && at + 2 < text.size()) {
    const int high = hex_digit(text[at + 1]);
    const int low = hex_digit(text[at + 2]);
    if (high < 0 || low < 0) return 1;
    out[1] = Reading{{static_cast<char>(high * 16 + low)}, 1, 3};
    return 2;
  }
  if (c == '+') {
    out[1] = Reading{{' '}, 1, 1};
    return 2;
  }
  return 1;
}

// Where a reading of the text from `start` that gives exactly `secret` ends, or none.
// With `quoted`, only a reading that a double quote follows counts.
std::optional<std::size_t> match_end(std::string_view text, std::size_t start, std::string_view secret, bool quoted) {
  std::array<Reading, 2> readings;
  // Almost every position fails at its first byte: decide that without allocating.
  const std::size_t first = readings_at(text, start, readings);
  bool may_start = false;
  for (std::size_t i = 0; i < first; ++i) may_start = may_start || readings[i].bytes[0] == secret[0];
  if (!may_start) return std::nullopt;
  // (secret bytes matched, text position); few ever survive the first bytes.
  std::vector<std::pair<std::size_t, std::size_t>> pending{{0, start}};
  std::vector<std::pair<std::size_t, std::size_t>> seen;
  while (!pending.empty()) {
    const auto [matched, at] = pending.back();
    pending.pop_back();
    if (matched == secret.size()) {
      if (!quoted || (at < text.size() && text[at] == '"')) return at;
      continue;
    }
    if (at >= text.size()) continue;
    const std::size_t count = readings_at(text, at, readings);
    for (std::size_t i = 0; i < count; ++i) {
      const Reading& r = readings[i];
      if (matched + r.count > secret.size() || std::memcmp(secret.data() + matched, r.bytes.data(), r.count) != 0) {
        continue;
      }
      const std::pair<std::size_t, std::size_t> next{matched + r.count, at + r.span};
      bool known = false;
      for (const auto& state : seen) known = known || state == next;
      if (known) continue;
      seen.push_back(next);
      pending.push_back(next);
    }
  }
  return std::nullopt;
}

// The index of the quote that closes the string opened at `open`, or npos.
std::size_t string_end(std::string_view text, std::size_t open) {
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i;
    }
  }
  return std::string_view::npos;
}

std::size_t skip_blanks(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n')) {
    ++at;
  }
  return at;
}

}  // namespace

bool hide_secret_members(nlohmann::ordered_json& value) {
  bool hidden = false;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (is_secret_member(it.key()) && !it.value().is_null()) {
        it.value() = kHidden;
        hidden = true;
      } else {
        hidden = hide_secret_members(it.value()) || hidden;
      }
    }
  } else if (value.is_array()) {
    for (nlohmann::ordered_json& element : value) hidden = hide_secret_members(element) || hidden;
  }
  return hidden;
}

void hide_secret_members_in_text(std::string& text) {
  const std::string_view view = text;
  std::string out;
  std::size_t copied = 0;
  std::size_t at = 0;
  while (at < view.size()) {
    if (view[at] != '"') {
      ++at;
      continue;
    }
    const std::size_t close = string_end(view, at);
    if (close == std::string_view::npos) break;
    const std::string_view name = view.substr(at + 1, close - at - 1);
    at = close + 1;
    if (!is_secret_member(name)) continue;
    std::size_t value = skip_blanks(view, at);
    if (value >= view.size() || view[value] != ':') continue;
    value = skip_blanks(view, value + 1);
    if (value >= view.size()) break;
    std::size_t end = value;
    if (view[value] == '"') {
      const std::size_t value_close = string_end(view, value);
      end = value_close == std::string_view::npos ? view.size() : value_close + 1;
    } else {
      while (end < view.size() && view[end] != '\0' && std::strchr(",}] \t\r\n", view[end]) == nullptr) {
        ++end;
      }
      const std::string_view word = view.substr(value, end - value);
      // A null stays, as in parsed values; an object or a list is left to the parse.
      if (word.empty() || word == "null" || view[value] == '{' || view[value] == '[') continue;
    }
    out.append(view.substr(copied, value - copied));
    out += '"';
    out += kHidden;
    out += '"';
    copied = end;
    at = end;
  }
  if (copied == 0) return;
  out.append(view.substr(copied));
  text = std::move(out);
}

void mask_secret(std::string& text, std::string_view secret) {
  if (secret.empty()) return;
  const bool quoted = secret.size() < kShortSecretBytes;
  const std::string_view view = text;
  std::string out;
  std::size_t copied = 0;
  bool masked = false;
  for (std::size_t at = 0; at < view.size();) {
    if (quoted && (at == 0 || view[at - 1] != '"')) {
      ++at;
      continue;
    }
    const std::optional<std::size_t> end = match_end(view, at, secret, quoted);
    if (!end) {
      ++at;
      continue;
    }
    out.append(view.substr(copied, at - copied));
    out += kHidden;
    copied = *end;
    at = *end;
    masked = true;
  }
  if (!masked) return;
  out.append(view.substr(copied));
  text = std::move(out);
}

}  // namespace kelvane::common
