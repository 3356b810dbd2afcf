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
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvane::ini {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The Error of a lookup whose references would bring in more than its budget allows.
class ExpansionTooLarge : public Error {
 public:
  using Error::Error;
};

/// Name of the section whose keys every other section inherits through lookup.
inline constexpr std::string_view kDefaultSection = "DEFAULT";

/// Keys of one section with their raw values, in insertion order.
using Entries = std::vector<std::pair<std::string, std::string>>;

/// The most bytes that references may bring into one value through lookup (1 MiB), as
/// the nesting of references is bounded: ten levels of doubling references in a small
/// file would otherwise expand to gigabytes.
inline constexpr std::size_t kMaxExpansion = std::size_t{1} << 20;

/// What read_file() gives for a path where no file exists (no such file, a dangling
/// symbolic link, or a directory on the way that is a file).
enum class IfMissing {
  empty,   ///< an empty document
  absent,  ///< nullopt
};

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

  /// The ordinary sections in order of first appearance (DEFAULT is not among them).
  std::vector<std::string> sections() const;
  /// True for an ordinary section, and for DEFAULT.
  bool has_section(std::string_view name) const;
  /// A copy of the section's own keys and raw values; nullopt when absent. DEFAULT is
  /// accepted.
  std::optional<Entries> section(std::string_view name) const;
  /// The line of the text on which `key` (as folded) of the section's own keys was
  /// read; 0 when the section or key is absent or the key was added after reading.
  std::size_t line(std::string_view section, std::string_view key) const;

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
  /// ":" or a line break, starts with "#" or ";", or starts or ends with white space,
  /// and a key that starts with "[" on a line that would hold a "]" (it would read
  /// back as a section header).
  void set(std::string_view section, std::string_view key, std::string_view value);

  /// The whole document as text: DEFAULT first when it has keys, then the sections in
  /// order, each as "[name]", "key = value" lines (continuation lines written as a
  /// line break and a tab) and one empty line.
  std::string write() const;
  /// The same text, handed to `sink` in pieces, without a copy of the whole text: as
  /// a rule pieces of at most `piece` bytes (0: about the length of the text read, at
  /// least 4 KiB and at most 1 MiB); what is longer than a piece in one run (unchanged
  /// lines copied from the text, a long value) goes on in one piece of its own.
  void write(const std::function<void(std::string_view)>& sink, std::size_t piece = 0) const;

  /// All keys of `section` through lookup: its own keys in order, then the keys of
  /// DEFAULT that it lacks, every value expanded ("%%" -> "%", "%(name)s" -> the
  /// named key's expanded value, at most 10 levels deep, the values that references
  /// bring in at most kMaxExpansion bytes for each value). Throws on a missing
  /// section, a missing or malformed reference, nesting too deep or an expansion too
  /// large.
  Entries items(std::string_view section) const;
  /// One key through lookup (section's own, then DEFAULT), expanded; nullopt when
  /// the key or the section is absent. Throws as items() does for a bad reference.
  std::optional<std::string> get(std::string_view section, std::string_view key) const;
  /// get(), the values that references bring in taken from `budget` (bytes, each
  /// referenced value counting its length and one), which may be shared by several
  /// lookups; throws ExpansionTooLarge when it does not suffice.
  std::optional<std::string> get(std::string_view section, std::string_view key, std::size_t& budget) const;

  /// What names the document in error messages.
  const std::string& source() const;

 private:
  struct Impl;  // the text, its sections, keys and values, and their indexes (ini.cpp)
  class Reader;
  friend std::optional<Document> read_file(const std::string& path, IfMissing if_missing);
  // parse(), keeping `text` itself rather than a copy of it.
  static Document adopt(std::string text, std::string_view source);
  void read(std::string source, std::string_view kept);
  std::unique_ptr<Impl> impl_;
};

/// The largest INI file that read_file() takes (64 MiB): a configuration is a few KB,
/// and a file past this is refused before it is read rather than taking the memory of
/// the process that loads it.
inline constexpr std::size_t kMaxFileSize = std::size_t{64} << 20;

/// Reads and parses the INI file at `path`, which names it in errors. Only a missing
/// file is taken as `if_missing` says; a file that exists but cannot be opened or read
/// (no permission, an I/O error), anything that is not a regular file (a directory, a
/// FIFO, a device: refused without blocking), and a file longer than kMaxFileSize
/// throw std::runtime_error (std::system_error for a failed system call) naming the
/// path and the reason. Parse errors throw ini::Error as parse() does.
std::optional<Document> read_file(const std::string& path, IfMissing if_missing);

/// Folds a key to lower case as the dialect does: as Python's str.lower() ("ÄBC" ->
/// "äbc", "ΣΑΣ" -> "σας", "İ" -> "i̇"); in text that is not valid UTF-8, only the
/// ASCII letters. Throws unicode::Unavailable when non-ASCII text meets no ICU.
std::string fold_key(std::string_view key);

}  // namespace kelvane::ini
