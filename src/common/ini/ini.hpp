// The INI dialect of the agent's configuration files: reading, setting with the '%'
// check, writing, and reading a section through lookup with interpolation.
//
// Parsing works on text; reading a file and writing one are thin wrappers, so most
// uses and tests need no disk. Every failure is an ini::Error whose message names the
// source (file path, or "<string>"), the line where there is one, and what is wrong.
//
// Unicode follows the dialect's reference reader (Python's configparser): white space
// is what str.isspace() accepts, wherever it is stripped or measured (indentation
// counts characters), and keys fold with the full lower-case mapping of str.lower().
// Folding a non-ASCII key loads ICU the first time (see common/unicode.hpp); when it
// cannot be loaded, the operation fails with an ini::Error saying so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kelvane::ini {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Name of the section whose keys every other section inherits through lookup.
inline constexpr std::string_view kDefaultSection = "DEFAULT";

/// Keys of one section with their raw values, in insertion order.
using Entries = std::vector<std::pair<std::string, std::string>>;

class Document {
 public:
  Document();
  ~Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  /// Parses `text`; `source` names it in error messages.
  static Document parse(std::string_view text, std::string_view source = "<string>");
  /// parse(), keeping `text` itself rather than a copy of it (for text read just for
  /// this, such as a file's content).
  static Document parse_owned(std::string text, std::string_view source = "<string>");
  /// Reads and parses the file at `path`; a file that does not exist or cannot be
  /// opened counts as empty.
  static Document read_file(const std::string& path);

  /// The ordinary sections in order of first appearance (DEFAULT is not among them).
  std::vector<std::string> sections() const;
  /// True for an ordinary section, and for DEFAULT.
  bool has_section(std::string_view name) const;
  /// A copy of the section's own keys and raw values; nullopt when absent. DEFAULT is
  /// accepted.
  std::optional<Entries> section(std::string_view name) const;

  /// Adds an empty section at the end; throws if it exists already, is DEFAULT, or is
  /// empty, not valid UTF-8 or holds a NUL or a line break.
  void add_section(std::string_view name);
  /// Removes every key of an existing section; the section keeps its place.
  void clear_section(std::string_view name);
  /// Sets `key` (folded to lower case) of an existing section (or DEFAULT) to `value`,
  /// replacing an earlier value in place or appending a new key. Throws, changing
  /// nothing, when the section is missing, the value holds a '%' that is neither
  /// part of "%%" nor of a reference "%(name)s", or the key or value could not be
  /// written so that a later read gives them back: text that is not valid UTF-8 or
  /// holds a NUL, a value with a carriage return, a key that is empty, holds "=",
  /// ":" or a line break, starts with "#", ";" or "[", or starts or ends with white
  /// space.
  void set(std::string_view section, std::string_view key, std::string_view value);

  /// The whole document as text: DEFAULT first when it has keys, then the sections in
  /// order, each as "[name]", "key = value" lines (continuation lines written as a
  /// line break and a tab) and one empty line.
  std::string write() const;
  /// The same text, handed to `sink` in pieces of at most 64 KiB (one piece may be
  /// longer), without a copy of the whole text.
  void write(const std::function<void(std::string_view)>& sink) const;

  /// All keys of `section` through lookup: its own keys in order, then the keys of
  /// DEFAULT that it lacks, every value expanded ("%%" -> "%", "%(name)s" -> the
  /// named key's expanded value, at most 10 levels deep). Throws on a missing
  /// section, a missing or malformed reference, or nesting too deep.
  Entries items(std::string_view section) const;
  /// One key through lookup (section's own, then DEFAULT), expanded; nullopt when
  /// the key or the section is absent. Throws as items() does for a bad reference.
  std::optional<std::string> get(std::string_view section, std::string_view key) const;

  /// What names the document in error messages.
  const std::string& source() const { return source_; }

 private:
  // The text is kept whole and keys and values are views into it; only what differs
  // from the text (folded keys, values joined from continuation lines, values set
  // later) is copied, into blocks that never move.
  class Storage;
  struct Entry {
    std::string_view key;
    std::string_view value;
    std::uint32_t breaks;    ///< line breaks in the value
    std::uint32_t line = 0;  ///< where a key read from the text stands (for errors)
  };
  // A section's index: an open-addressing table of entry numbers, a power of two in
  // size and at most half full. Keys are never removed one by one (a section is only
  // cleared whole), so no slot ever needs a tombstone.
  struct Slot {
    std::uint32_t tag;    ///< low half of the hash
    std::uint32_t entry;  ///< npos (all ones) for an empty slot
  };
  struct SectionData {
    std::string_view name;
    std::uint32_t begin = 0;          ///< the keys read from the text: entries_[begin, end)
    std::uint32_t end = 0;
    std::vector<std::uint32_t> more;  ///< then these entries, in order (DEFAULT: all of its keys)
    std::vector<Slot> slots;
    std::uint32_t used = 0;
  };

  static std::uint64_t hash(std::string_view key) noexcept;
  std::uint32_t find_key(std::uint32_t section, std::string_view key, std::uint64_t h) const noexcept;
  void index_add(SectionData& section, std::uint64_t h, std::uint32_t entry) noexcept;
  void grow_index(SectionData& section);
  void index_read_keys(std::uint32_t section);
  static void place(std::vector<Slot>& slots, Slot slot) noexcept;
  std::uint32_t add_entry(std::uint32_t section, std::string_view key, std::string_view value,
                          std::uint32_t breaks, std::uint64_t h);
  std::uint32_t find_section(std::string_view name) const;
  std::uint32_t append_section(std::string_view name);
  template <typename Visit>
  void for_each_entry(const SectionData& section, Visit&& visit) const;
  const Entry* value_of(std::uint32_t section, std::string_view key) const;
  const Entry* lookup_raw(std::uint32_t section, std::string_view key) const;
  void interpolate(std::uint32_t section, std::string_view key, std::string_view rest, int depth,
                   std::string& out) const;
  [[noreturn]] void fail(const std::string& what) const;
  void read_text(std::string_view kept, std::size_t ascii_prefix);
  std::size_t written_length() const;
  template <typename Out>
  void write_into(Out& out) const;

  std::string source_ = "<string>";
  std::unique_ptr<Storage> storage_;
  std::string_view kept_;  ///< the text read, in storage_
  std::vector<SectionData> sections_;  ///< [0] is DEFAULT
  std::unordered_map<std::string_view, std::uint32_t> section_index_;  ///< ordinary sections
  std::vector<Entry> entries_;
};

/// Folds a key to lower case as the dialect does: as Python's str.lower() ("ÄBC" ->
/// "äbc", "ΣΑΣ" -> "σας", "İ" -> "i̇"); in text that is not valid UTF-8, only the
/// ASCII letters. Throws unicode::Unavailable when non-ASCII text meets no ICU.
std::string fold_key(std::string_view key);

}  // namespace kelvane::ini
