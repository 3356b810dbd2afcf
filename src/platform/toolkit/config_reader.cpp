// INI reading for the configuration view and GenericConfigReader, through the
// project's INI dialect.
#include "toolkit_internal.hpp"

#include "common/file_read.hpp"
#include "common/ini/ini.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <exception>

namespace kelvane::toolkit {

namespace detail {

namespace {

// True when something exists at `path`; other failures than absence are left to the
// read that follows, so that they surface with the file's name.
bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

namespace {

// Every key of `name` through lookup, where one value that cannot be expanded (a lone
// '%', a reference to a missing key) is kept as written instead of hiding the rest.
void tolerant_items(const ini::Document& doc, const std::string& name, Section& section) {
  try {
    for (auto& [key, value] : doc.items(name)) section.insert_or_assign(key, value);
    return;
  } catch (const ini::Error&) {
    // One value at a time below.
  }
  section.clear();
  for (const std::optional<ini::Entries>& raw : {doc.section(name), doc.section(ini::kDefaultSection)}) {
    if (!raw) continue;
    for (const auto& [key, value] : *raw) {
      if (section.contains(key)) continue;
      try {
        section.emplace(key, doc.get(name, key).value_or(value));
      } catch (const ini::Error&) {
        section.emplace(key, value);
      }
    }
  }
}

}  // namespace

Sections parse_ini_text(std::string_view text, std::string_view source) {
  const ini::Document doc = ini::Document::parse(text, source);
  Sections sections;
  for (const std::string& name : doc.sections()) tolerant_items(doc, name, sections[name]);
  return sections;
}

ConfigView read_ini_files(const std::vector<std::string>& files) {
  Sections merged;
  for (const std::string& file : files) {
    if (!path_exists(file)) continue;
    Sections one = parse_ini_text(common::read_whole_file(file), file);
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
    if (!path_exists(path)) return nullptr;
    try {
      return std::make_shared<ConfigView>(read_ini_files({path}));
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
