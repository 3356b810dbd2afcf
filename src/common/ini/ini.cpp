#include "common/ini/ini.hpp"

#include "common/unicode.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace kelvane::ini {

namespace {

constexpr int kMaxInterpolationDepth = 10;

// White space, as the dialect strips and measures it, is what Python's str.isspace()
// accepts; the text is valid UTF-8 by then, so each helper sees whole characters.
using unicode::strip;
using unicode::strip_right;

std::string quoted(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '\'';
  out += name;
  out += '\'';
  return out;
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

// fold_key() for text known to be ASCII.
std::string fold_ascii(std::string_view key) {
  std::string folded(key);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

}  // namespace

std::string fold_key(std::string_view key) {
  // Text that is not UTF-8 names no key (the dialect refuses it): only its ASCII
  // letters are folded.
  return unicode::is_valid_utf8(key) ? unicode::to_lower(key) : fold_ascii(key);
}

namespace {

// fold_key(), with a failure to load the Unicode data reported as an ini::Error that
// starts with `where()` (the source, and the line where there is one).
template <typename Where>
std::string fold_or_fail(std::string_view key, const Where& where) {
  try {
    return fold_key(key);
  } catch (const unicode::Unavailable& e) {
    throw Error(where() + e.what());
  }
}

}  // namespace

// ---- section storage ----

std::size_t Document::KeyIndex::hash(std::string_view key) noexcept {
  // Keys are short: take eight bytes at a time, then mix every bit into every other
  // (the finishing steps of a well-known 64-bit mixer), since the table uses the low
  // bits and keys often differ only in their last bytes.
  constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ULL;
  std::uint64_t h = key.size() * kMul;
  const char* p = key.data();
  std::size_t n = key.size();
  const auto mix = [&h](std::uint64_t word) {
    h = (h ^ word) * kMul;
    h ^= h >> 32;
  };
  while (n >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    mix(word);
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, n);
    mix(word);
  }
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ULL;
  h ^= h >> 33;
  return static_cast<std::size_t>(h);
}

std::size_t Document::KeyIndex::find(const Entries& entries, std::string_view key, std::size_t h) const noexcept {
  if (slots_.empty()) return std::string::npos;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.position == std::string::npos) return std::string::npos;
    if (slot.hash == h && entries[slot.position].first == key) return slot.position;
  }
}

void Document::KeyIndex::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 16 : 2 * old.size(), Slot{0, std::string::npos});
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.position == std::string::npos) continue;
    std::size_t i = slot.hash & mask;
    while (slots_[i].position != std::string::npos) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

void Document::KeyIndex::add(std::size_t h, std::size_t position) noexcept {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = h & mask;
  while (slots_[i].position != std::string::npos) i = (i + 1) & mask;
  slots_[i] = Slot{h, position};
  ++used_;
}

void Document::KeyIndex::clear() noexcept {
  slots_.clear();
  used_ = 0;
}

const std::string* Document::SectionData::value_of(std::string_view key) const {
  const std::size_t position = index.find(entries, key, KeyIndex::hash(key));
  return position == std::string::npos ? nullptr : &entries[position].second;
}

std::size_t Document::SectionData::put(std::string key, std::string value) {
  const std::size_t h = KeyIndex::hash(key);
  if (const std::size_t found = index.find(entries, key, h); found != std::string::npos) {
    entries[found].second = std::move(value);
    return found;
  }
  // Room in the index first, so that a failure leaves entries and index matching.
  index.reserve_one();
  const std::size_t position = entries.size();
  entries.emplace_back(std::move(key), std::move(value));
  index.add(h, position);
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

  // In a file that is all ASCII (most are), keys fold without looking for more.
  bool ascii_text = true;
  if (const auto bad = unicode::invalid_utf8_at(text, &ascii_text); bad != std::string_view::npos) {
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

  const char* const begin = text.data();
  const std::size_t size = text.size();
  // Offsets of the next '\n' and the next '\r' at or after `pos` (`size` when none is
  // left). Each is searched for again only once `pos` has passed it, so every byte is
  // scanned at most once per character, whichever line ends the text uses.
  const auto next_of = [begin, size](char c, std::size_t from) {
    if (from >= size) return size;  // also keeps a null `begin` away from memchr
    const void* found = std::memchr(begin + from, c, size - from);
    return found ? static_cast<std::size_t>(static_cast<const char*>(found) - begin) : size;
  };
  std::size_t next_newline = next_of('\n', 0);
  std::size_t next_cr = next_of('\r', 0);
  std::size_t pos = 0;
  std::size_t lineno = 0;
  while (pos < size) {
    // "\n", "\r\n" and a lone "\r" all end a line.
    if (next_newline < pos) next_newline = next_of('\n', pos);
    if (next_cr < pos) next_cr = next_of('\r', pos);
    const std::size_t end = next_newline < next_cr ? next_newline : next_cr;
    const std::string_view line(begin + pos, end - pos);
    pos = end;
    if (pos < size) pos += (begin[pos] == '\r' && pos + 1 < size && begin[pos + 1] == '\n') ? 2 : 1;
    ++lineno;

    const std::string_view value = strip(line);
    if (value.empty()) {
      // A blank line inside a value becomes an empty line of it; blank lines at the
      // end of a value are dropped once the whole text is read.
      if (current != kNone && current_key != kNoKey) current_section().entries[current_key].second += '\n';
      continue;
    }
    if (value.front() == '#' || value.front() == ';') continue;  // comment

    // strip() removed exactly the leading white space; its depth counts characters,
    // not bytes (U+3000 indents as deep as one space).
    const std::string_view leading = line.substr(0, static_cast<std::size_t>(value.data() - line.data()));
    const std::size_t indent = ascii_text ? leading.size() : unicode::length_in_characters(leading);
    if (current != kNone && current_key != kNoKey && indent > indent_level) {
      std::string& joined = current_section().entries[current_key].second;
      joined += '\n';
      joined += value;
      continue;
    }
    indent_level = indent;

    // A header is "[" ... "]" with at least one character between the first "[" and
    // the last "]"; text after the last "]" is ignored.
    const auto last_bracket = value.front() == '[' ? value.rfind(']') : std::string_view::npos;
    if (last_bracket != std::string_view::npos && last_bracket >= 2) {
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

    std::size_t delimiter = 0;
    while (delimiter < value.size() && value[delimiter] != '=' && value[delimiter] != ':') ++delimiter;
    if (delimiter == value.size()) {
      throw Error(where(lineno) + "line is neither a section header, a key line nor a comment");
    }
    const std::string_view raw_key = strip_right(value.substr(0, delimiter));
    if (raw_key.empty()) throw Error(where(lineno) + "key line without a key");
    SectionData& section = current_section();
    std::string key = ascii_text ? fold_ascii(raw_key) : fold_or_fail(raw_key, [&] { return where(lineno); });
    const std::size_t h = KeyIndex::hash(key);
    if (section.index.find(section.entries, key, h) != std::string::npos) {
      throw Error(where(lineno) + "duplicate key " + quoted(key) + " in section " + quoted(section.name));
    }
    section.index.reserve_one();
    current_key = section.entries.size();
    section.entries.emplace_back(std::move(key), std::string(strip(value.substr(delimiter + 1))));
    section.index.add(h, current_key);
  }

  // Only blank lines leave trailing blanks in a value: every piece of it was stripped.
  const auto trim_values = [](SectionData& section) {
    for (auto& entry : section.entries) {
      if (!entry.second.empty() && entry.second.back() == '\n') entry.second.erase(strip_right(entry.second).size());
    }
  };
  trim_values(doc.defaults_);
  for (auto& section : doc.sections_) trim_values(section);
  return doc;
}

Document Document::read_file(const std::string& path) {
  // A file that is missing or cannot be opened or read counts as empty.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return parse("", path);
  // Read straight into the string, sized from the file's length when it has one (and
  // grown if the file turns out longer).
  std::string text;
  struct stat info {};
  std::size_t capacity = 65536;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    capacity = static_cast<std::size_t>(info.st_size) + 1;
  }
  text.resize(capacity);
  std::size_t used = 0;
  bool ok = true;
  for (;;) {
    if (used == text.size()) text.resize(2 * text.size());
    const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(used);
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
  // What the writer could not put in one header line that reads back the same.
  constexpr std::string_view kUnwritable("\0\r\n", 3);
  if (name.empty() || !unicode::is_valid_utf8(name) || name.find_first_of(kUnwritable) != std::string_view::npos) {
    fail("a section named by empty text, text that is not valid UTF-8 or text holding a NUL or a line break "
         "cannot be written to an INI file");
  }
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
  // A key or value that the writer cannot put on a key line would make the next read
  // of the file fail or come out different, and text that is not UTF-8 makes the file
  // unreadable: refuse it before anything changes. A NUL would cut the text short for
  // every reader that takes it as a C string.
  if (!unicode::is_valid_utf8(key)) fail("a key that is not valid UTF-8 cannot be written to an INI file");
  if (key.find('\0') != std::string_view::npos) fail("a key that holds a NUL cannot be written to an INI file");
  std::string folded = fold_or_fail(key, [this] { return source_ + ": "; });
  const bool bad_key = folded.empty() || folded.find_first_of("=:\r\n") != std::string::npos ||
                       folded.front() == '#' || folded.front() == ';' || folded.front() == '[' ||
                       unicode::space_at_front(folded) != 0 || unicode::space_at_back(folded) != 0;
  if (bad_key) fail("key " + quoted(folded) + " cannot be written to an INI file");
  const auto refuse_value = [&](const char* why) {
    fail("value for " + quoted(folded) + " in section " + quoted(section) + " " + why +
         ", which cannot be written to an INI file");
  };
  if (!unicode::is_valid_utf8(value)) refuse_value("is not valid UTF-8");
  if (value.find('\0') != std::string_view::npos) refuse_value("holds a NUL");
  if (value.find('\r') != std::string_view::npos) refuse_value("holds a carriage return");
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
  // The exact length first, then one buffer filled in place: names, keys and the runs
  // of each value between its line breaks are copied whole.
  const auto length_of = [](const SectionData& section) {
    std::size_t length = section.name.size() + 4;  // "[" name "]\n" ... "\n"
    for (const auto& [key, value] : section.entries) {
      std::size_t breaks = 0;
      for (std::string_view rest = value;;) {
        const auto newline = rest.find('\n');
        if (newline == std::string_view::npos) break;
        ++breaks;
        rest.remove_prefix(newline + 1);
      }
      length += key.size() + 3 + value.size() + breaks + 1;  // key " = " value (a tab per break) "\n"
    }
    return length;
  };
  const bool with_defaults = !defaults_.entries.empty();
  std::size_t length = with_defaults ? length_of(defaults_) : 0;
  for (const auto& section : sections_) length += length_of(section);

  std::string out(length, '\0');
  char* p = out.data();
  const auto put = [&p](std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  const auto write_section = [&](const SectionData& section) {
    *p++ = '[';
    put(section.name);
    *p++ = ']';
    *p++ = '\n';
    for (const auto& [key, value] : section.entries) {
      put(key);
      put(" = ");
      // Each line break of the value goes out as a line break and a tab.
      std::string_view rest = value;
      for (;;) {
        const auto newline = rest.find('\n');
        if (newline == std::string_view::npos) break;
        put(rest.substr(0, newline + 1));
        *p++ = '\t';
        rest.remove_prefix(newline + 1);
      }
      put(rest);
      *p++ = '\n';
    }
    *p++ = '\n';
  };
  if (with_defaults) write_section(defaults_);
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
      const std::string name = fold_or_fail(rest.substr(2, length - 4), [&] { return source_ + ": " + where(); });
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
  const std::string folded = fold_or_fail(key, [this] { return source_ + ": "; });
  const std::string* raw = lookup_raw(*found, folded);
  if (!raw) return std::nullopt;
  std::string expanded;
  interpolate(*found, folded, *raw, 1, expanded);
  return expanded;
}

}  // namespace kelvane::ini
