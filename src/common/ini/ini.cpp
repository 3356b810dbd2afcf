// The INI dialect of the agent's configuration files, as its reference reader
// (Python's configparser) has it.
//
// Reading, line by line ("\n", "\r\n" and a lone "\r" end a line; the text must be
// UTF-8):
//  - A line whose first non-blank character is "#" or ";" is a comment; blank lines
//    are ignored, except inside a value (below).
//  - "[name]" opens a section: the name lies between the first "[" and the last "]",
//    at least one character long; text after the last "]" is ignored. Names are
//    case-sensitive. DEFAULT may be opened more than once and is no ordinary section:
//    its keys count in every other section through lookup. Any other name may occur
//    once.
//  - Any other line is a key line: the key is the text before the first "=" or ":",
//    the value what follows, both stripped of white space (what str.isspace()
//    accepts). Keys fold to lower case as str.lower() does; a key may occur once in a
//    section. A line that starts with "[" and is no header ("[a=b") is a key line too.
//  - A line indented deeper (in characters) than the key line before it continues that
//    key's value: the parts are joined with line breaks; blank lines between them
//    become empty lines of the value, blank lines at its end are dropped.
//  - A key line before the first header, a line with no delimiter, or text that is
//    not UTF-8 is an error naming the source and the line.
// Setting refuses a value with a "%" that is neither "%%" nor a reference "%(name)s",
// and any key or value that would not read back as written. Writing gives DEFAULT
// first (when it has keys), then the sections in order, each as "[name]", one
// "key = value" line per key (a line break in a value written as a line break and a
// tab) and an empty line. Lookup expands "%%" to "%" and "%(name)s" to the named key's
// value (in the section, then DEFAULT), at most 10 levels deep and within
// kMaxExpansion bytes brought in.
//
// The document keeps the text it read and points into it: keys and values are views,
// and a key line that would be written exactly as it stands is copied from the text.
#include "common/ini/ini.hpp"

#include "common/file_read.hpp"
#include "common/ini/key_index.hpp"
#include "common/unicode.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory_resource>

namespace kelvane::ini {

namespace {

constexpr int kMaxInterpolationDepth = 10;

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

}  // namespace

std::string fold_key(std::string_view key) {
  // Text that is not UTF-8 names no key (the dialect refuses it): only its ASCII
  // letters are folded.
  return unicode::is_valid_utf8(key) ? unicode::to_lower(key) : unicode::ascii_lower(key);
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

constexpr std::uint32_t kNone = detail::KeyIndex::npos;
constexpr std::uint32_t kDefaults = 0;

// Blocks of bytes that never move once handed out, so that views into them stay
// valid while the document grows and when it is moved. The sections' key indexes take
// their tables from it too (as a memory resource): memory is given back only with the
// document, all at once.
class Storage final : public std::pmr::memory_resource {
 public:
  std::string_view copy(std::string_view text) {
    if (text.empty()) return {};
    char* p = allocate_bytes(text.size());
    std::memcpy(p, text.data(), text.size());
    return {p, text.size()};
  }
  // copy() of ASCII text with its letters lower-cased.
  std::string_view copy_lowered_ascii(std::string_view text) {
    if (text.empty()) return {};
    char* p = allocate_bytes(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) p[i] = unicode::ascii_lower(text[i]);
    return {p, text.size()};
  }

 private:
  static constexpr std::size_t kBlock = 16384;

  // Bytes for text (no alignment).
  char* allocate_bytes(std::size_t size) {
    if (size > left_) start_block(size);
    char* p = next_;
    next_ += size;
    left_ -= size;
    return p;
  }
  // A new block of at least `least` bytes; a piece larger than a block (the text
  // itself, say) gets a block of its own.
  void start_block(std::size_t least) {
    const std::size_t block = std::max(least, kBlock);
    blocks_.emplace_back(new char[block]);  // not zero-filled: every byte is written before use
    next_ = blocks_.back().get();
    left_ = block;
  }
  // The indexes' tables, aligned as asked.
  void* do_allocate(std::size_t size, std::size_t alignment) override {
    const auto skip_to_alignment = [this, alignment] {
      return (alignment - reinterpret_cast<std::uintptr_t>(next_) % alignment) % alignment;
    };
    if (size + skip_to_alignment() > left_) start_block(size + alignment - 1);
    const std::size_t skip = skip_to_alignment();
    char* p = next_ + skip;
    next_ = p + size;
    left_ -= size + skip;
    return p;
  }
  void do_deallocate(void* /*p*/, std::size_t /*size*/, std::size_t /*alignment*/) override {}
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  std::size_t left_ = 0;
};

}  // namespace

// The document: the text kept whole, keys and values as views into it; only what
// differs from the text (folded keys, values joined from continuation lines, values
// set later) is copied, into the storage's blocks, which never move.
struct Document::Impl {
  struct Entry {
    std::string_view key;
    std::string_view value;
    std::uint32_t breaks;    ///< line breaks in the value
    std::uint32_t line = 0;  ///< where a key read from the text stands (for errors)
  };
  struct SectionData {
    std::string_view name;
    std::uint32_t begin = 0;  ///< the keys read from the text: entries[begin, end)
    std::uint32_t end = 0;
    std::vector<std::uint32_t> more;  ///< then these entries, in order (DEFAULT: all of its keys)
    detail::KeyIndex index;
  };

  Impl() { sections_.push_back(SectionData{kDefaultSection, 0, 0, {}, detail::KeyIndex(&storage_)}); }

  std::string_view key_of(std::uint32_t entry) const noexcept { return entries_[entry].key; }
  std::uint32_t find_key(std::uint32_t section, std::string_view key, std::uint64_t h) const noexcept {
    return sections_[section].index.find(key, h, [this](std::uint32_t e) { return key_of(e); });
  }
  std::uint32_t add_entry(std::uint32_t section, std::string_view key, std::string_view value, std::uint32_t breaks,
                          std::uint64_t h);
  void index_read_keys(std::uint32_t section);
  std::uint32_t find_section(std::string_view name) const;
  std::uint32_t append_section(std::string_view name);
  template <typename Visit>
  void for_each_entry(const SectionData& section, Visit&& visit) const {
    for (std::uint32_t i = section.begin; i < section.end; ++i) visit(entries_[i]);
    for (const std::uint32_t i : section.more) visit(entries_[i]);
  }
  const Entry* value_of(std::uint32_t section, std::string_view key) const;
  const Entry* lookup_raw(std::uint32_t section, std::string_view key) const;
  void interpolate(std::uint32_t section, std::string_view key, std::string_view rest, int depth, std::size_t& budget,
                   std::string& out) const;
  [[noreturn]] void fail(const std::string& what) const { throw Error(source_ + ": " + what); }

  std::vector<std::string> sections() const;
  bool has_section(std::string_view name) const { return find_section(name) != kNone; }
  std::optional<Entries> section(std::string_view name) const;
  std::size_t line(std::string_view section, std::string_view key) const;
  void add_section(std::string_view name);
  void clear_section(std::string_view name);
  void set(std::string_view section, std::string_view key, std::string_view value);
  Entries items(std::string_view section) const;
  std::optional<std::string> get(std::string_view section, std::string_view key, std::size_t& budget) const;
  std::size_t written_length() const;
  template <typename Out>
  void write_into(Out& out) const;

  std::string source_ = "<string>";
  Storage storage_;
  std::string owned_;                          ///< the text read, when kept itself
  std::string_view kept_;                      ///< the text read, in storage_ or owned_
  std::vector<SectionData> sections_;          ///< [0] is DEFAULT
  detail::KeyIndex section_index_{&storage_};  ///< ordinary sections by name
  std::vector<Entry> entries_;
};

Document::Document() : impl_(std::make_unique<Impl>()) {}
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

const std::string& Document::source() const { return impl_->source_; }
std::vector<std::string> Document::sections() const { return impl_->sections(); }
bool Document::has_section(std::string_view name) const { return impl_->has_section(name); }
std::optional<Entries> Document::section(std::string_view name) const { return impl_->section(name); }
std::size_t Document::line(std::string_view section, std::string_view key) const { return impl_->line(section, key); }
void Document::add_section(std::string_view name) { impl_->add_section(name); }
void Document::clear_section(std::string_view name) { impl_->clear_section(name); }
void Document::set(std::string_view section, std::string_view key, std::string_view value) {
  impl_->set(section, key, value);
}
Entries Document::items(std::string_view section) const { return impl_->items(section); }
std::optional<std::string> Document::get(std::string_view section, std::string_view key) const {
  std::size_t budget = kMaxExpansion;
  return impl_->get(section, key, budget);
}
std::optional<std::string> Document::get(std::string_view section, std::string_view key, std::size_t& budget) const {
  return impl_->get(section, key, budget);
}

// ---- sections and keys ----

std::uint32_t Document::Impl::add_entry(std::uint32_t section, std::string_view key, std::string_view value,
                                        std::uint32_t breaks, std::uint64_t h) {
  // Room first, so that a failure leaves the entries and the index matching.
  SectionData& data = sections_[section];
  data.index.reserve_one();
  if (entries_.size() >= kNone) fail("too many keys");
  const auto id = static_cast<std::uint32_t>(entries_.size());
  const bool extends_range = section != kDefaults && data.more.empty() && data.end == id;
  // Room by doubling: a reserve of one more each time would move every earlier entry
  // number for each key added to DEFAULT.
  if (!extends_range && data.more.size() == data.more.capacity()) data.more.reserve(2 * data.more.size() + 4);
  entries_.push_back(Entry{key, value, breaks});
  if (extends_range) {
    data.end = id + 1;
  } else {
    data.more.push_back(id);
  }
  data.index.add(h, id);
  return id;
}

void Document::Impl::index_read_keys(std::uint32_t section) {
  // The keys of a section read from the text go in once the section ends, into a
  // table of the size they need; the first key equal to an earlier one is the
  // duplicate that a check line by line would have found.
  SectionData& data = sections_[section];
  const std::uint32_t duplicate = data.index.build(data.begin, data.end, [this](std::uint32_t e) { return key_of(e); });
  if (duplicate != kNone) {
    throw Error(source_ + ":" + std::to_string(entries_[duplicate].line) + ": duplicate key " +
                quoted(entries_[duplicate].key) + " in section " + quoted(data.name));
  }
}

std::uint32_t Document::Impl::find_section(std::string_view name) const {
  if (name == kDefaultSection) return kDefaults;
  return section_index_.find(name, detail::hash_key(name), [this](std::uint32_t id) { return sections_[id].name; });
}

std::uint32_t Document::Impl::append_section(std::string_view name) {
  // Room in the index first, so that a failure leaves the sections and the index
  // matching; the vector grows by doubling.
  if (sections_.size() >= kNone) fail("too many sections");
  section_index_.reserve_one();
  const auto id = static_cast<std::uint32_t>(sections_.size());
  const std::string_view stored = storage_.copy(name);
  const auto start = static_cast<std::uint32_t>(entries_.size());
  sections_.push_back(SectionData{stored, start, start, {}, detail::KeyIndex(&storage_)});
  section_index_.add(detail::hash_key(stored), id);
  return id;
}

const Document::Impl::Entry* Document::Impl::value_of(std::uint32_t section, std::string_view key) const {
  const std::uint32_t id = find_key(section, key, detail::hash_key(key));
  return id == kNone ? nullptr : &entries_[id];
}

// ---- reading ----

namespace {

// Where the key of a stripped key line ends: the first '=' or ':' (the line's size
// when there is none), and whether the key before it holds an upper-case ASCII letter
// or a byte outside ASCII (then folding may change it, and only the latter needs the
// full Unicode mapping).
struct KeyScan {
  std::size_t delimiter;
  bool upper = false;
  bool non_ascii = false;
};

KeyScan scan_key(std::string_view line) noexcept {
  KeyScan scan{line.size()};
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c == '=' || c == ':') {
      scan.delimiter = i;
      break;
    }
    scan.upper = scan.upper || (c >= 'A' && c <= 'Z');
    scan.non_ascii = scan.non_ascii || c >= 0x80;
  }
  return scan;
}

}  // namespace

// Reads a text into a document, line by line, by the rules of the dialect: blank lines
// and comments, continuation lines (indented deeper than the key line before them),
// section headers and key lines.
class Document::Reader {
 public:
  Reader(Impl& doc, std::string_view text) : doc_(doc), text_(text) {}

  void read() {
    try {
      std::string_view line;
      while (next_line(line)) {
        const std::string_view content = unicode::strip(line);
        if (content.empty()) {
          blank_line();
        } else if (content.front() == '#' || content.front() == ';') {
          // a comment
        } else if (!continuation_line(line, content)) {
          if (!section_header(content)) key_line(content);
        }
      }
      end_value();
      settle();
    } catch (const Error&) {
      settle();
      throw;
    }
  }

 private:
  using Entry = Impl::Entry;

  // The next line, without its end: "\n", "\r\n" and a lone "\r" all end a line. The
  // next '\n' is looked for once and remembered, then a '\r' before it: a text whose
  // lines end in a lone '\r' has no '\n' at all, and a search for it from each line
  // would read the rest of the text every time.
  bool next_line(std::string_view& line) {
    const char* const begin = text_.data();
    const std::size_t size = text_.size();
    if (pos_ >= size) return false;
    if (newline_ < pos_ || newline_ == kUnknown) {
      const void* found = std::memchr(begin + pos_, '\n', size - pos_);
      newline_ = found ? static_cast<std::size_t>(static_cast<const char*>(found) - begin) : size;
    }
    const void* cr = std::memchr(begin + pos_, '\r', newline_ - pos_);
    const std::size_t end = cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - begin) : newline_;
    line = std::string_view(begin + pos_, end - pos_);
    pos_ = end;
    if (pos_ < size) pos_ += (begin[pos_] == '\r' && pos_ + 1 < size && begin[pos_ + 1] == '\n') ? 2 : 1;
    ++lineno_;
    return true;
  }

  // A blank line inside a value becomes an empty line of it; blank lines at the end of
  // a value are dropped.
  void blank_line() {
    if (current_key_ != kNone) ++blanks_;
  }

  // A line indented deeper than the key line before it continues that key's value.
  // Indentation counts characters, not bytes (U+3000 indents as deep as one space);
  // strip() removed exactly the leading white space.
  bool continuation_line(std::string_view line, std::string_view content) {
    const std::string_view leading(line.data(), static_cast<std::size_t>(content.data() - line.data()));
    const std::size_t indent = unicode::length_in_characters(leading);
    if (current_key_ == kNone || indent <= indent_level_) {
      indent_level_ = indent;
      return false;
    }
    if (!joining_) {
      joined_.assign(doc_.entries_[current_key_].value);
      joining_ = true;
      breaks_ = 0;
    }
    joined_.append(blanks_ + 1, '\n');
    breaks_ += static_cast<std::uint32_t>(blanks_ + 1);
    joined_ += content;
    blanks_ = 0;
    return true;
  }

  // A header is "[" ... "]" with at least one character between the first "[" and the
  // last "]"; text after the last "]" is ignored. DEFAULT may be opened more than once,
  // any other section only once.
  bool section_header(std::string_view content) {
    const auto last_bracket = content.front() == '[' ? content.rfind(']') : std::string_view::npos;
    if (last_bracket == std::string_view::npos || last_bracket < 2) return false;
    end_value();
    settle();
    current_key_ = kNone;
    const std::string_view name(content.data() + 1, last_bracket - 1);
    if (name == kDefaultSection) {
      current_ = kDefaults;
    } else if (doc_.find_section(name) != kNone) {
      throw Error(where() + "duplicate section " + quoted(name));
    } else {
      current_ = doc_.append_section(name);
    }
    return true;
  }

  // "key = value" or "key: value" below a section header; the key is folded to lower
  // case and must be new in its section.
  void key_line(std::string_view content) {
    if (current_ == kNone) throw Error(where() + "key line before the first section header");
    const KeyScan scan = scan_key(content);
    if (scan.delimiter == content.size()) {
      throw Error(where() + "line is neither a section header, a key line nor a comment");
    }
    const std::string_view before(content.data(), scan.delimiter);
    const std::string_view raw_key = unicode::strip_right(before);
    if (raw_key.empty()) throw Error(where() + "key line without a key");
    end_value();
    // A key to fold is kept folded in the storage; ASCII folds while copied.
    std::string_view key = raw_key;
    if (scan.non_ascii) {
      key = doc_.storage_.copy(fold_or_fail(raw_key, [this] { return where(); }));
    } else if (scan.upper) {
      key = doc_.storage_.copy_lowered_ascii(raw_key);
    }
    // The line is stripped already, so only the value's front is.
    const std::string_view after(content.data() + scan.delimiter + 1, content.size() - scan.delimiter - 1);
    const std::string_view value = unicode::strip_left(after);
    if (current_ != kDefaults) {
      // An ordinary section is read once, in one piece: its index is built when it ends.
      if (doc_.entries_.size() >= kNone) doc_.fail("too many keys");
      current_key_ = static_cast<std::uint32_t>(doc_.entries_.size());
      doc_.entries_.push_back(Entry{key, value, 0, static_cast<std::uint32_t>(lineno_)});
      pending_ = current_;  // its end is set when it is settled
      return;
    }
    const std::uint64_t h = detail::hash_key(key);
    if (doc_.find_key(current_, key, h) != kNone) {
      throw Error(where() + "duplicate key " + quoted(key) + " in section " + quoted(doc_.sections_[current_].name));
    }
    current_key_ = doc_.add_entry(current_, key, value, 0, h);
    doc_.entries_[current_key_].line = static_cast<std::uint32_t>(lineno_);
  }

  // The value of the current key is complete: one joined from continuation lines
  // goes into the storage.
  void end_value() {
    if (current_key_ == kNone) return;
    if (joining_) store_joined();
    blanks_ = 0;
  }
  void store_joined() {
    Entry& entry = doc_.entries_[current_key_];
    entry.value = doc_.storage_.copy(joined_);
    entry.breaks = breaks_;
    joining_ = false;
  }

  // Indexes the ordinary section whose keys are in but not yet in its index. An error
  // on a later line does this first, so that a duplicate key above it is reported.
  void settle() {
    const std::uint32_t section = pending_;
    pending_ = kNone;
    if (section == kNone) return;
    // Every entry since the section's header is one of its keys.
    doc_.sections_[section].end = static_cast<std::uint32_t>(doc_.entries_.size());
    doc_.index_read_keys(section);
  }

  std::string where() const { return doc_.source_ + ":" + std::to_string(lineno_) + ": "; }

  Impl& doc_;
  const std::string_view text_;
  static constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);
  std::size_t pos_ = 0;
  std::size_t newline_ = kUnknown;  ///< where the next '\n' at or after pos_ is (size: none)
  std::size_t lineno_ = 0;
  std::uint32_t current_ = kNone;      ///< the section that key lines go to
  std::uint32_t current_key_ = kNone;  ///< the key whose value continuation lines extend
  std::string joined_;                 ///< its value, once it has more than one line
  bool joining_ = false;
  std::size_t blanks_ = 0;  ///< blank lines since its last line (kept if another follows)
  std::uint32_t breaks_ = 0;
  std::size_t indent_level_ = 0;
  std::uint32_t pending_ = kNone;
};

Document Document::parse(std::string_view text, std::string_view source) {
  Document doc;
  // Keys and values are views into this copy of the text.
  doc.read(std::string(source), doc.impl_->storage_.copy(text));
  return doc;
}

Document Document::adopt(std::string text, std::string_view source) {
  Document doc;
  doc.impl_->owned_ = std::move(text);
  doc.read(std::string(source), doc.impl_->owned_);
  return doc;
}

void Document::read(std::string source, std::string_view kept) {
  impl_->source_ = std::move(source);
  const std::size_t bad = unicode::invalid_utf8_at(kept);
  if (bad != std::string_view::npos) {
    throw Error(impl_->source_ + ":" + std::to_string(line_of_offset(kept, bad)) + ": text is not valid UTF-8");
  }
  impl_->kept_ = kept;
  // Room for the keys that a text of this length holds as a rule, so that the entries
  // seldom grow while reading; a denser text grows past it.
  impl_->entries_.reserve(kept.size() / 32 + 8);
  Reader(*impl_, kept).read();
}

std::optional<Document> read_file(const std::string& path, IfMissing if_missing) {
  std::optional<std::string> text = common::read_file_if_present(path, kMaxFileSize);
  if (!text) {
    if (if_missing == IfMissing::absent) return std::nullopt;
    text.emplace();
  }
  return Document::adopt(std::move(*text), path);
}

// ---- queries ----

std::vector<std::string> Document::Impl::sections() const {
  std::vector<std::string> names;
  names.reserve(sections_.size() - 1);
  for (std::size_t i = 1; i < sections_.size(); ++i) names.emplace_back(sections_[i].name);
  return names;
}

std::optional<Entries> Document::Impl::section(std::string_view name) const {
  const std::uint32_t found = find_section(name);
  if (found == kNone) return std::nullopt;
  Entries out;
  out.reserve(sections_[found].end - sections_[found].begin + sections_[found].more.size());
  for_each_entry(sections_[found], [&out](const Entry& entry) { out.emplace_back(entry.key, entry.value); });
  return out;
}

std::size_t Document::Impl::line(std::string_view section, std::string_view key) const {
  const std::uint32_t found = find_section(section);
  if (found == kNone) return 0;
  const std::uint32_t id = find_key(found, key, detail::hash_key(key));
  return id == kNone ? 0 : entries_[id].line;
}

// ---- changing ----

void Document::Impl::add_section(std::string_view name) {
  if (name == kDefaultSection) fail("cannot add section " + quoted(name));
  // What the writer could not put in one header line that reads back the same.
  constexpr std::string_view kUnwritable("\0\r\n", 3);
  if (name.empty() || !unicode::is_valid_utf8(name) || name.find_first_of(kUnwritable) != std::string_view::npos) {
    fail(
        "a section named by empty text, text that is not valid UTF-8 or text holding a NUL or a line break "
        "cannot be written to an INI file");
  }
  if (find_section(name) != kNone) fail("section " + quoted(name) + " exists already");
  append_section(name);
}

void Document::Impl::clear_section(std::string_view name) {
  const std::uint32_t found = find_section(name);
  if (found == kNone) fail("no section " + quoted(name));
  SectionData& section = sections_[found];
  // The entries stay where they are, unreachable.
  section.more.clear();
  section.index.clear();
  section.begin = section.end = static_cast<std::uint32_t>(entries_.size());
}

void Document::Impl::set(std::string_view section, std::string_view key, std::string_view value) {
  // A key or value that the writer cannot put on a key line would make the next read
  // of the file fail or come out different, and text that is not UTF-8 makes the file
  // unreadable: refuse it before anything changes. A NUL would cut the text short for
  // every reader that takes it as a C string.
  if (!unicode::is_valid_utf8(key)) fail("a key that is not valid UTF-8 cannot be written to an INI file");
  if (key.find('\0') != std::string_view::npos) fail("a key that holds a NUL cannot be written to an INI file");
  std::string folded = fold_or_fail(key, [this] { return source_ + ": "; });
  const bool bad_key = folded.empty() || folded.find_first_of("=:\r\n") != std::string::npos || folded.front() == '#' ||
                       folded.front() == ';' || unicode::space_at_front(folded) != 0 ||
                       unicode::space_at_back(folded) != 0;
  if (bad_key) fail("key " + quoted(folded) + " cannot be written to an INI file");
  // A key that starts with "[" reads back as a key ("[a = b" is the key "[a") unless
  // its written line is a section header: a "]" after the character that follows "[".
  if (folded.front() == '[') {
    const std::string line = folded + " = " + std::string(value.substr(0, value.find('\n')));
    const auto last_bracket = line.rfind(']');
    if (last_bracket != std::string::npos && last_bracket >= 2) {
      fail("key " + quoted(folded) + " with this value would read back as a section header");
    }
  }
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
  const std::uint32_t found = find_section(section.empty() ? kDefaultSection : section);
  if (found == kNone) fail("no section " + quoted(section));
  const auto breaks = static_cast<std::uint32_t>(std::count(value.begin(), value.end(), '\n'));
  const std::uint64_t h = detail::hash_key(folded);
  if (const std::uint32_t existing = find_key(found, folded, h); existing != kNone) {
    const std::string_view stored = storage_.copy(value);
    entries_[existing].value = stored;
    entries_[existing].breaks = breaks;
    return;
  }
  const std::string_view stored_key = storage_.copy(folded);
  const std::string_view stored = storage_.copy(value);
  add_entry(found, stored_key, stored, breaks, h);
}

// ---- writing ----

namespace {

// Where write_into() puts the text: one string, sized in advance.
class StringOut {
 public:
  explicit StringOut(std::string& out) : out_(out) {}
  void put(const char* data, std::size_t size) { out_.append(data, size); }
  void put(char c) { out_ += c; }

 private:
  std::string& out_;
};

// Where write_into() puts the text: a buffer of a size fixed at the start, handed on
// each time it is full, so that no copy of the whole text is ever made. A run longer
// than the buffer goes on directly.
class ChunkOut {
 public:
  ChunkOut(const std::function<void(std::string_view)>& sink, std::size_t size)
      : sink_(sink), size_(size), buffer_(new char[size]) {}
  ChunkOut(const ChunkOut&) = delete;
  ChunkOut& operator=(const ChunkOut&) = delete;
  void put(const char* data, std::size_t size) {
    if (size == 0) return;  // an empty value's view may hold no pointer at all
    if (size > size_ - used_) {
      flush();
      if (size >= size_) {
        sink_(std::string_view(data, size));
        return;
      }
    }
    std::memcpy(buffer_.get() + used_, data, size);
    used_ += size;
  }
  void put(char c) {
    if (used_ == size_) flush();
    buffer_[used_++] = c;
  }
  void flush() {
    if (used_ != 0) sink_(std::string_view(buffer_.get(), used_));
    used_ = 0;
  }

 private:
  const std::function<void(std::string_view)>& sink_;
  const std::size_t size_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
};

}  // namespace

std::size_t Document::Impl::written_length() const {
  const auto length_of = [this](const SectionData& section) {
    std::size_t length = section.name.size() + 4;  // "[" name "]\n" ... "\n"
    for_each_entry(section, [&length](const Entry& entry) {
      length += entry.key.size() + entry.value.size() + 4 + entry.breaks;  // key " = " value "\n", a tab per break
    });
    return length;
  };
  const SectionData& defaults = sections_[kDefaults];
  const bool with_defaults = defaults.begin != defaults.end || !defaults.more.empty();
  std::size_t length = with_defaults ? length_of(defaults) : 0;
  for (std::size_t i = 1; i < sections_.size(); ++i) length += length_of(sections_[i]);
  return length;
}

std::string Document::write() const {
  // The exact length first, then one buffer filled in order.
  std::string text;
  text.reserve(impl_->written_length());
  StringOut out(text);
  impl_->write_into(out);
  return text;
}

void Document::write(const std::function<void(std::string_view)>& sink, std::size_t piece) const {
  // Room for the whole text as a rule (it is about as long as the text read), up to
  // 1 MiB: each piece is a write of its own, which costs more than the bytes it carries.
  constexpr std::size_t kLeast = 4096;
  constexpr std::size_t kMost = std::size_t{1} << 20;
  ChunkOut out(sink, piece != 0 ? piece : std::clamp(impl_->kept_.size() + kLeast, kLeast, kMost));
  impl_->write_into(out);
  out.flush();
}

template <typename Out>
void Document::Impl::write_into(Out& out) const {
  // A key line of the text that reads exactly as it is written ("key = value" and its
  // line end) is copied from the text, and runs of such lines in one piece. Only
  // lines wholly inside the text qualify: the byte after the value is read.
  const auto text_begin = reinterpret_cast<std::uintptr_t>(kept_.data());
  const auto text_end = text_begin + kept_.size();
  const char* run = nullptr;
  const char* run_end = nullptr;
  const auto flush = [&] {
    if (run != run_end) out.put(run, static_cast<std::size_t>(run_end - run));
    run = run_end = nullptr;
  };
  const auto write_entry = [&](const Entry& entry) {
    const auto key_at = reinterpret_cast<std::uintptr_t>(entry.key.data());
    const auto value_end = reinterpret_cast<std::uintptr_t>(entry.value.data()) + entry.value.size();
    if (entry.breaks == 0 && key_at >= text_begin && value_end < text_end &&
        entry.key.data() + entry.key.size() + 3 == entry.value.data() &&
        std::memcmp(entry.key.data() + entry.key.size(), " = ", 3) == 0 &&
        entry.value.data()[entry.value.size()] == '\n') {
      const char* line_end = entry.value.data() + entry.value.size() + 1;
      if (run_end != entry.key.data()) {
        flush();
        run = entry.key.data();
      }
      run_end = line_end;
      return;
    }
    flush();
    out.put(entry.key.data(), entry.key.size());
    out.put(" = ", 3);
    std::string_view rest = entry.value;
    if (entry.breaks != 0) {
      // Each line break of the value goes out as a line break and a tab.
      for (;;) {
        const auto newline = rest.find('\n');
        if (newline == std::string_view::npos) break;
        out.put(rest.data(), newline + 1);
        out.put('\t');
        rest.remove_prefix(newline + 1);
      }
    }
    out.put(rest.data(), rest.size());
    out.put('\n');
  };
  const auto write_section = [&](const SectionData& section) {
    out.put('[');
    out.put(section.name.data(), section.name.size());
    out.put("]\n", 2);
    for_each_entry(section, write_entry);
    flush();
    out.put('\n');
  };
  const SectionData& defaults = sections_[kDefaults];
  if (defaults.begin != defaults.end || !defaults.more.empty()) write_section(defaults);
  for (std::size_t i = 1; i < sections_.size(); ++i) write_section(sections_[i]);
}

// ---- lookup with interpolation ----

const Document::Impl::Entry* Document::Impl::lookup_raw(std::uint32_t section, std::string_view key) const {
  if (const Entry* own = value_of(section, key)) return own;
  return section == kDefaults ? nullptr : value_of(kDefaults, key);
}

void Document::Impl::interpolate(std::uint32_t section, std::string_view key, std::string_view rest, int depth,
                                 std::size_t& budget, std::string& out) const {
  const auto where = [&] { return "section " + quoted(sections_[section].name) + ", key " + quoted(key) + ": "; };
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
      const Entry* referenced = lookup_raw(section, name);
      if (!referenced) fail(where() + "reference to missing key " + quoted(name));
      // Every value that a reference brings in is paid for from the budget, whether
      // it adds text or only more references: the work of one lookup stays bounded
      // however the references fan out.
      if (referenced->value.size() + 1 > budget) {
        throw ExpansionTooLarge(source_ + ": " + where() + "references bring in more than " +
                                std::to_string(kMaxExpansion) + " bytes");
      }
      budget -= referenced->value.size() + 1;
      if (referenced->value.find('%') != std::string_view::npos) {
        interpolate(section, key, referenced->value, depth + 1, budget, out);
      } else {
        out += referenced->value;
      }
    } else {
      fail(where() + "'%' must be followed by '%' or '('");
    }
  }
}

Entries Document::Impl::items(std::string_view section) const {
  const std::uint32_t found = find_section(section);
  if (found == kNone) fail("no section " + quoted(section));
  const SectionData& own = sections_[found];
  const SectionData& defaults = sections_[kDefaults];
  Entries result;
  result.reserve(own.end - own.begin + own.more.size() + defaults.end - defaults.begin + defaults.more.size());
  const auto add = [&](const Entry& entry) {
    std::string expanded;
    std::size_t budget = kMaxExpansion;
    interpolate(found, entry.key, entry.value, 1, budget, expanded);
    result.emplace_back(std::string(entry.key), std::move(expanded));
  };
  for_each_entry(own, add);
  if (found != kDefaults) {
    for_each_entry(defaults, [&](const Entry& entry) {
      if (!value_of(found, entry.key)) add(entry);
    });
  }
  return result;
}

std::optional<std::string> Document::Impl::get(std::string_view section, std::string_view key,
                                               std::size_t& budget) const {
  const std::uint32_t found = find_section(section);
  if (found == kNone) return std::nullopt;
  const std::string folded = fold_or_fail(key, [this] { return source_ + ": "; });
  const Entry* raw = lookup_raw(found, folded);
  if (!raw) return std::nullopt;
  std::string expanded;
  interpolate(found, folded, raw->value, 1, budget, expanded);
  return expanded;
}

}  // namespace kelvane::ini
