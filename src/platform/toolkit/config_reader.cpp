// INI reading for the configuration view and GenericConfigReader, through the
// project's INI dialect.
#include "toolkit_internal.hpp"

#include "common/ini/ini.hpp"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kelvane::toolkit {

namespace detail {

namespace {

// What references may bring into all the values of one view together (16 MiB): the
// view is made whole when it is read, so each value's own bound (ini::kMaxExpansion)
// alone would still let a small file of many values fan out to gigabytes.
constexpr std::size_t kViewExpansion = std::size_t{16} << 20;

// Every key of `name` through lookup: its own keys, then those of DEFAULT that it
// lacks. A value that cannot be expanded (a lone '%', a reference to a missing key, an
// expansion past what is left of `budget`) is kept as written instead of hiding the rest.
void tolerant_items(const ini::Document& doc, const std::string& name, std::size_t& budget, Section& section) {
  for (const std::optional<ini::Entries>& raw : {doc.section(name), doc.section(ini::kDefaultSection)}) {
    if (!raw) continue;
    for (const auto& [key, value] : *raw) {
      if (section.contains(key)) continue;
      if (value.find('%') == std::string::npos) {
        section.emplace(key, value);
        continue;
      }
      try {
        section.emplace(key, doc.get(name, key, budget).value_or(value));
      } catch (const ini::Error&) {
        section.emplace(key, value);
      }
    }
  }
}

// The most entries that one view may hold (4,000,000): every section holds the keys of
// DEFAULT that it lacks, so a file of many sections and a wide DEFAULT would otherwise
// take memory in proportion to their product when the view is made, at load.
constexpr std::size_t kViewEntries = 4000000;

Sections view_of(const ini::Document& doc) {
  const std::vector<std::string> names = doc.sections();
  const std::size_t defaults = doc.section(ini::kDefaultSection)->size();
  if (defaults != 0 && names.size() > kViewEntries / defaults) {
    throw std::runtime_error(doc.source() + ": " + std::to_string(names.size()) + " sections that each take the " +
                             std::to_string(defaults) + " keys of DEFAULT make more than " +
                             std::to_string(kViewEntries) + " entries");
  }
  Sections sections;
  std::size_t budget = kViewExpansion;
  for (const std::string& name : names) tolerant_items(doc, name, budget, sections[name]);
  return sections;
}

}  // namespace

Sections parse_ini_text(std::string_view text, std::string_view source) {
  return view_of(ini::Document::parse(text, source));
}

namespace {

// The view of the file at `path`; nullopt when it does not exist.
std::optional<Sections> read_view(const std::string& path) {
  const std::optional<ini::Document> doc = ini::read_file(path, ini::IfMissing::absent);
  if (!doc) return std::nullopt;
  return view_of(*doc);
}

}  // namespace

ConfigView read_ini_files(const std::vector<std::string>& files) {
  Sections merged;
  for (const std::string& file : files) {
    std::optional<Sections> read = read_view(file);
    if (!read) continue;
    Sections& one = *read;
    for (auto& [name, section] : one) {
      Section& target = merged[name];
      for (auto& [key, value] : section) target.insert_or_assign(key, std::move(value));
    }
  }
  return ConfigView(std::move(merged));
}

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
      std::optional<Sections> read = read_view(path);
      if (!read) return nullptr;
      return std::make_shared<ConfigView>(std::move(*read));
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
