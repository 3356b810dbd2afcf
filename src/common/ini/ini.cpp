#include "common/ini/ini.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kelvane::ini {

namespace {

constexpr int kMaxInterpolationDepth = 10;

// Whitespace as the dialect strips it: the ASCII blanks and controls that count as
// space (including the separators 0x1c..0x1f). Non-ASCII space is not stripped.
bool is_space(char c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\r': case '\v': case '\f':
    case '\x1c': case '\x1d': case '\x1e': case '\x1f':
      return true;
    default:
      return false;
  }
}

std::string_view strip_right(std::string_view s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view strip(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return strip_right(s);
}

std::string quoted(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '\'';
  out += name;
  out += '\'';
  return out;
}

// Offset of the first byte that breaks UTF-8 (overlong forms, surrogates and code
// points beyond U+10FFFF included), or npos for valid text.
std::size_t invalid_utf8_at(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    if (i + len > n) return i;
    if (p[i + 1] < lo || p[i + 1] > hi) return i;
    for (std::size_t k = 2; k < len; ++k) {
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return i;
    }
    i += len;
  }
  return std::string_view::npos;
}

std::size_t line_of_offset(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
    } else if (text[i] == '\r') {
      ++line;
      if (i + 1 < offset && text[i + 1] == '\n') ++i;
    }
  }
  return line;
}

// Length of a reference "%(name)s" at the start of `s`, or 0 when none stands there.
std::size_t reference_length(std::string_view s) {
  if (s.size() < 5 || s[0] != '%' || s[1] != '(') return 0;
  const auto close = s.find(')', 2);
  if (close == std::string_view::npos || close == 2) return 0;
  if (close + 1 >= s.size() || s[close + 1] != 's') return 0;
  return close + 2;
}

}  // namespace

std::string fold_key(std::string_view key) {
  std::string folded(key);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

// ---- section storage ----

const std::string* Document::SectionData::value_of(std::string_view key) const {
  const auto it = index.find(key);
  return it == index.end() ? nullptr : &entries[it->second].second;
}

std::size_t Document::SectionData::put(std::string key, std::string value) {
  const auto it = index.find(key);
  if (it != index.end()) {
    entries[it->second].second = std::move(value);
    return it->second;
  }
  const std::size_t position = entries.size();
  index.emplace(key, position);
  entries.emplace_back(std::move(key), std::move(value));
  return position;
}

Document::SectionData* Document::find(std::string_view name) {
  if (name == kDefaultSection) return &defaults_;
  const auto it = section_index_.find(name);
  return it == section_index_.end() ? nullptr : &sections_[it->second];
}

const Document::SectionData* Document::find(std::string_view name) const {
  if (name == kDefaultSection) return &defaults_;
  const auto it = section_index_.find(name);
  return it == section_index_.end() ? nullptr : &sections_[it->second];
}

Document::SectionData& Document::append_section(std::string_view name) {
  section_index_.emplace(std::string(name), sections_.size());
  sections_.push_back(SectionData{std::string(name), {}, {}});
  return sections_.back();
}

void Document::fail(const std::string& what) const { throw Error(source_ + ": " + what); }

// ---- reading ----

Document Document::parse(std::string_view text, std::string_view source) {
  Document doc;
  doc.source_ = std::string(source);
  const auto where = [&doc](std::size_t line) { return doc.source_ + ":" + std::to_string(line) + ": "; };

  if (const auto bad = invalid_utf8_at(text); bad != std::string_view::npos) {
    throw Error(where(line_of_offset(text, bad)) + "text is not valid UTF-8");
  }

  // The current section is kept by position: `sections_` grows while reading.
  constexpr std::ptrdiff_t kNone = -1;
  constexpr std::ptrdiff_t kDefaults = -2;
  std::ptrdiff_t current = kNone;
  const auto current_section = [&]() -> SectionData& {
    return current == kDefaults ? doc.defaults_ : doc.sections_[static_cast<std::size_t>(current)];
  };
  // Key whose value continuation lines extend (a sentinel rather than an optional:
  // GCC 12 at -O2 reports the optional's payload as maybe-uninitialized).
  constexpr std::size_t kNoKey = static_cast<std::size_t>(-1);
  std::size_t current_key = kNoKey;
  std::size_t indent_level = 0;

  std::size_t pos = 0;
  std::size_t lineno = 0;
  while (pos < text.size()) {
    // "\n", "\r\n" and a lone "\r" all end a line.
    std::size_t end = pos;
    while (end < text.size() && text[end] != '\n' && text[end] != '\r') ++end;
    const std::string_view line = text.substr(pos, end - pos);
    pos = end;
    if (pos < text.size()) {
      pos += (text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') ? 2 : 1;
    }
    ++lineno;

    const std::string_view value = strip(line);
    if (!value.empty() && (value.front() == '#' || value.front() == ';')) continue;  // comment
    if (value.empty()) {
      // A blank line inside a value becomes an empty line of it; blank lines at the
      // end of a value are dropped once the whole text is read.
      if (current != kNone && current_key != kNoKey) current_section().entries[current_key].second += '\n';
      continue;
    }

    std::size_t indent = 0;
    while (indent < line.size() && is_space(line[indent])) ++indent;
    if (current != kNone && current_key != kNoKey && indent > indent_level) {
      std::string& joined = current_section().entries[current_key].second;
      joined += '\n';
      joined += value;
      continue;
    }
    indent_level = indent;

    // A header is "[" ... "]" with at least one character between the first "[" and
    // the last "]"; text after the last "]" is ignored.
    const auto last_bracket = value.rfind(']');
    if (value.front() == '[' && last_bracket != std::string_view::npos && last_bracket >= 2) {
      const std::string_view name = value.substr(1, last_bracket - 1);
      if (name == kDefaultSection) {
        current = kDefaults;  // DEFAULT may be opened more than once
      } else if (doc.section_index_.count(name) != 0) {
        throw Error(where(lineno) + "duplicate section " + quoted(name));
      } else {
        doc.append_section(name);
        current = static_cast<std::ptrdiff_t>(doc.sections_.size() - 1);
      }
      current_key = kNoKey;
      continue;
    }
    if (current == kNone) throw Error(where(lineno) + "key line before the first section header");

    const auto delimiter = value.find_first_of("=:");
    if (delimiter == std::string_view::npos) {
      throw Error(where(lineno) + "line is neither a section header, a key line nor a comment");
    }
    const std::string_view raw_key = strip_right(value.substr(0, delimiter));
    if (raw_key.empty()) throw Error(where(lineno) + "key line without a key");
    SectionData& section = current_section();
    std::string key = fold_key(raw_key);
    if (section.index.count(key) != 0) {
      throw Error(where(lineno) + "duplicate key " + quoted(key) + " in section " + quoted(section.name));
    }
    current_key = section.put(std::move(key), std::string(strip(value.substr(delimiter + 1))));
  }

  const auto trim_values = [](SectionData& section) {
    for (auto& entry : section.entries) entry.second.erase(strip_right(entry.second).size());
  };
  trim_values(doc.defaults_);
  for (auto& section : doc.sections_) trim_values(section);
  return doc;
}

Document Document::read_file(const std::string& path) {
  // A file that is missing or cannot be opened or read counts as empty.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return parse("", path);
  std::string text;
  char buffer[65536];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return parse(ok ? std::string_view(text) : std::string_view(), path);
}

// ---- queries ----

std::vector<std::string> Document::sections() const {
  std::vector<std::string> names;
  names.reserve(sections_.size());
  for (const auto& section : sections_) names.push_back(section.name);
  return names;
}

bool Document::has_section(std::string_view name) const { return find(name) != nullptr; }

const Entries* Document::section(std::string_view name) const {
  const SectionData* found = find(name);
  return found ? &found->entries : nullptr;
}

// ---- changing ----

void Document::add_section(std::string_view name) {
  if (name == kDefaultSection) fail("cannot add section " + quoted(name));
  if (section_index_.count(name) != 0) fail("section " + quoted(name) + " exists already");
  append_section(name);
}

void Document::clear_section(std::string_view name) {
  SectionData* found = find(name);
  if (!found) fail("no section " + quoted(name));
  found->entries.clear();
  found->index.clear();
}

void Document::set(std::string_view section, std::string_view key, std::string_view value) {
  std::string folded = fold_key(key);
  // A key or value that the writer cannot put on a key line would make the next read
  // of the file fail or come out different: refuse it before anything changes.
  const bool bad_key = folded.empty() || folded.find_first_of("=:\r\n") != std::string::npos ||
                       folded.front() == '#' || folded.front() == ';' || folded.front() == '[' ||
                       folded.front() == ' ' || folded.front() == '\t' || folded.back() == ' ' ||
                       folded.back() == '\t';
  if (bad_key) fail("key " + quoted(folded) + " cannot be written to an INI file");
  if (value.find('\r') != std::string_view::npos)
    fail("value for " + quoted(folded) + " in section " + quoted(section) +
         " holds a carriage return, which cannot be written to an INI file");
  // The '%' check: what remains after removing every "%%" and then every reference
  // must hold no '%'. The value itself never enters the message (it may be secret).
  std::string rest;
  rest.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == '%') {
      ++i;
    } else {
      rest += value[i];
    }
  }
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') continue;
    const std::size_t length = reference_length(std::string_view(rest).substr(i));
    if (length == 0) {
      fail("value for " + quoted(folded) + " in section " + quoted(section) +
           " has a '%' that is neither '%%' nor a '%(name)s' reference");
    }
    i += length - 1;
  }
  // An empty section name stands for DEFAULT, as in the dialect's own set().
  SectionData* found = find(section.empty() ? kDefaultSection : section);
  if (!found) fail("no section " + quoted(section));
  found->put(std::move(folded), std::string(value));
}

// ---- writing ----

std::string Document::write() const {
  std::string out;
  const auto write_section = [&out](const SectionData& section) {
    out += '[';
    out += section.name;
    out += "]\n";
    for (const auto& [key, value] : section.entries) {
      out += key;
      out += " = ";
      for (char c : value) {
        out += c;
        if (c == '\n') out += '\t';
      }
      out += '\n';
    }
    out += '\n';
  };
  if (!defaults_.entries.empty()) write_section(defaults_);
  for (const auto& section : sections_) write_section(section);
  return out;
}

// ---- lookup with interpolation ----

const std::string* Document::lookup_raw(const SectionData& section, std::string_view key) const {
  if (const std::string* own = section.value_of(key)) return own;
  return &section == &defaults_ ? nullptr : defaults_.value_of(key);
}

void Document::interpolate(const SectionData& section, std::string_view key, std::string_view rest,
                           int depth, std::string& out) const {
  const auto where = [&] { return "section " + quoted(section.name) + ", key " + quoted(key) + ": "; };
  if (depth > kMaxInterpolationDepth) {
    fail(where() + "references nesting deeper than " + std::to_string(kMaxInterpolationDepth) + " levels");
  }
  while (!rest.empty()) {
    const auto percent = rest.find('%');
    if (percent == std::string_view::npos) {
      out += rest;
      return;
    }
    out += rest.substr(0, percent);
    rest.remove_prefix(percent);
    if (rest.size() >= 2 && rest[1] == '%') {
      out += '%';
      rest.remove_prefix(2);
    } else if (rest.size() >= 2 && rest[1] == '(') {
      const std::size_t length = reference_length(rest);
      if (length == 0) fail(where() + "malformed reference");
      const std::string name = fold_key(rest.substr(2, length - 4));
      rest.remove_prefix(length);
      const std::string* referenced = lookup_raw(section, name);
      if (!referenced) fail(where() + "reference to missing key " + quoted(name));
      if (referenced->find('%') != std::string::npos) {
        interpolate(section, key, *referenced, depth + 1, out);
      } else {
        out += *referenced;
      }
    } else {
      fail(where() + "'%' must be followed by '%' or '('");
    }
  }
}

Entries Document::items(std::string_view section) const {
  const SectionData* found = find(section);
  if (!found) fail("no section " + quoted(section));
  Entries result;
  result.reserve(found->entries.size() + defaults_.entries.size());
  const auto add = [&](const std::string& key, const std::string& raw) {
    std::string expanded;
    interpolate(*found, key, raw, 1, expanded);
    result.emplace_back(key, std::move(expanded));
  };
  for (const auto& [key, raw] : found->entries) add(key, raw);
  if (found != &defaults_) {
    for (const auto& [key, raw] : defaults_.entries) {
      if (!found->value_of(key)) add(key, raw);
    }
  }
  return result;
}

std::optional<std::string> Document::get(std::string_view section, std::string_view key) const {
  const SectionData* found = find(section);
  if (!found) return std::nullopt;
  const std::string folded = fold_key(key);
  const std::string* raw = lookup_raw(*found, folded);
  if (!raw) return std::nullopt;
  std::string expanded;
  interpolate(*found, folded, *raw, 1, expanded);
  return expanded;
}

}  // namespace kelvane::ini
