// INI reading for the configuration view and GenericConfigReader, through the
// project's INI dialect. Reading parses the files; a value is expanded only when a
// lookup of the view reaches it (see ConfigView).
#include "toolkit_internal.hpp"

#include "common/ini/ini.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kelvane::toolkit {

namespace detail {

namespace {

// What references may bring into one section taken whole (16 MiB), each value within
// its own bound (ini::kMaxExpansion) too: a section of many values that each come near
// that bound would otherwise take gigabytes.
constexpr std::size_t kSectionExpansion = std::size_t{16} << 20;

// What references may bring into the sections that a view taken whole expands together
// (16 MiB), for the same reason.
constexpr std::size_t kViewExpansion = std::size_t{16} << 20;

// The most entries that a view taken whole may expand (4,000,000): every section holds
// the keys of DEFAULT that it lacks, so a file of many sections and a wide DEFAULT
// would otherwise take memory in proportion to their product.
constexpr std::size_t kViewEntries = 4000000;

std::string quoted(std::string_view name) { return "'" + std::string(name) + "'"; }

// The bytes that one lookup of several values shares among them, and what the lookup
// is (for its error).
struct Budget {
  std::size_t left;
  std::size_t total;
  const char* lookup;
};

// The raw value of `key` in section `name` through lookup (its own, then DEFAULT's).
std::string raw_value(const ini::Document& doc, std::string_view name, std::string_view key) {
  for (const std::optional<ini::Entries>& raw : {doc.section(name), doc.section(ini::kDefaultSection)}) {
    if (!raw) continue;
    for (const auto& [own, value] : *raw)
      if (own == key) return value;
  }
  return {};
}

// The expanded value of `key` (folded) in section `name`; nullopt when it is absent.
// `raw` is its raw value when the caller has it. A value that cannot be expanded for
// what its text says (a lone '%', a malformed reference or one to a missing key,
// references nested too deep) is kept as written, so that it hides nothing else. One
// that references would make larger than ini::kMaxExpansion, or than what is left of
// `shared`, throws naming the file, the section and the key, never the value.
std::optional<std::string> expand(const ini::Document& doc, const std::string& name, const std::string& key,
                                  const std::string* raw, Budget* shared) {
  if (raw && raw->find('%') == std::string::npos) return *raw;
  const std::size_t allowed = shared ? std::min(ini::kMaxExpansion, shared->left) : ini::kMaxExpansion;
  std::size_t left = allowed;
  try {
    std::optional<std::string> value = doc.get(name, key, left);
    if (shared) shared->left -= allowed - left;
    return value;
  } catch (const ini::ExpansionTooLarge&) {
    if (!shared || allowed == ini::kMaxExpansion) throw;
    throw std::runtime_error(doc.source() + ": section " + quoted(name) + ", key " + quoted(key) +
                             ": references bring in more than " + std::to_string(shared->total) + " bytes to " +
                             shared->lookup);
  } catch (const ini::Error&) {
    return raw ? *raw : raw_value(doc, name, key);
  }
}

// Every key of `name` through lookup: its own keys, then those of DEFAULT that it
// lacks, expanded within `budget`.
Section section_of(const ini::Document& doc, const std::string& name, Budget& budget) {
  Section section;
  for (const std::optional<ini::Entries>& raw : {doc.section(name), doc.section(ini::kDefaultSection)}) {
    if (!raw) continue;
    for (const auto& [key, value] : *raw) {
      if (section.contains(key)) continue;
      section.emplace(key, expand(doc, name, key, &value, &budget).value_or(value));
    }
  }
  return section;
}

bool is_default(std::string_view section) { return section == ini::kDefaultSection; }

// The parsed files of one view, the later overriding the earlier, key by key.
class FileSource final : public ConfigView::Source {
 public:
  explicit FileSource(std::vector<ini::Document> docs) : docs_(std::move(docs)) {}

  bool has_section(std::string_view section) const override {
    return !is_default(section) &&
           std::any_of(docs_.begin(), docs_.end(), [&](const ini::Document& doc) { return doc.has_section(section); });
  }

  std::optional<std::string> value(std::string_view section, std::string_view key) const override {
    // Keys of a section are lower case: as in a section taken whole, another spelling
    // finds nothing.
    if (is_default(section) || ini::fold_key(key) != key) return std::nullopt;
    const std::string name(section);
    const std::string folded(key);
    for (auto doc = docs_.rbegin(); doc != docs_.rend(); ++doc) {
      if (!doc->has_section(section)) continue;
      if (std::optional<std::string> found = expand(*doc, name, folded, nullptr, nullptr)) return found;
    }
    return std::nullopt;
  }

  Section section(std::string_view section) const override {
    Section merged;
    if (is_default(section)) return merged;
    const std::string name(section);
    Budget budget{kSectionExpansion, kSectionExpansion, "the section taken whole"};
    for (const ini::Document& doc : docs_) {
      if (!doc.has_section(section)) continue;
      for (auto& [key, value] : section_of(doc, name, budget)) merged.insert_or_assign(key, std::move(value));
    }
    return merged;
  }

  Sections rest(const Sections& kept) const override {
    const auto to_take = [&](const std::string& name) { return !kept.contains(name); };
    for (const ini::Document& doc : docs_) {
      const std::vector<std::string> names = doc.sections();
      const auto taken = static_cast<std::size_t>(std::count_if(names.begin(), names.end(), to_take));
      const std::size_t defaults = doc.section(ini::kDefaultSection)->size();
      if (defaults != 0 && taken > kViewEntries / defaults) {
        throw std::runtime_error(doc.source() + ": " + std::to_string(taken) + " sections that each take the " +
                                 std::to_string(defaults) + " keys of DEFAULT make more than " +
                                 std::to_string(kViewEntries) + " entries");
      }
    }
    Sections merged;
    Budget budget{kViewExpansion, kViewExpansion, "the sections taken together"};
    for (const ini::Document& doc : docs_) {
      for (const std::string& name : doc.sections()) {
        if (!to_take(name)) continue;
        Section& target = merged[name];
        for (auto& [key, value] : section_of(doc, name, budget)) target.insert_or_assign(key, std::move(value));
      }
    }
    return merged;
  }

 private:
  std::vector<ini::Document> docs_;
};

// The view of the files that exist among `paths`.
ConfigView view_of(const std::vector<std::string>& paths) {
  std::vector<ini::Document> docs;
  for (const std::string& path : paths) {
    std::optional<ini::Document> doc = ini::read_file(path, ini::IfMissing::absent);
    if (doc) docs.push_back(std::move(*doc));
  }
  if (docs.empty()) return ConfigView();
  return ConfigView(std::make_shared<const FileSource>(std::move(docs)));
}

}  // namespace

Sections parse_ini_text(std::string_view text, std::string_view source) {
  std::vector<ini::Document> docs;
  docs.push_back(ini::Document::parse(text, source));
  return FileSource(std::move(docs)).rest({});
}

ConfigView read_ini_files(const std::vector<std::string>& files) { return view_of(files); }

std::shared_ptr<ConfigView> load_config_view(const std::string& path) noexcept {
  // Runs while the library loads: a problem is kept in the view and raised by its
  // first lookup, so loading goes on and a broken file never reads as an absent one.
  const std::string prefix = "the agent configuration cannot be used: ";
  try {
    // Nothing is read under a refused root: its reason makes the view unusable too.
    if (!root_is_usable()) {
      try {
        require_usable_root();
      } catch (const std::exception& e) {
        return std::make_shared<ConfigView>(ConfigView::unusable(prefix + e.what()));
      }
    }
    try {
      std::optional<ini::Document> doc = ini::read_file(path, ini::IfMissing::absent);
      if (!doc) return nullptr;
      std::vector<ini::Document> docs;
      docs.push_back(std::move(*doc));
      return std::make_shared<ConfigView>(std::make_shared<const FileSource>(std::move(docs)));
    } catch (const std::exception& e) {
      return std::make_shared<ConfigView>(ConfigView::unusable(prefix + e.what()));
    }
  } catch (...) {
    // Not even the unusable view could be made (out of memory): no view.
    return nullptr;
  }
}

}  // namespace detail

ConfigView GenericConfigReader::reader_ini(const std::vector<std::string>& files) const {
  return detail::read_ini_files(files);
}

}  // namespace kelvane::toolkit
