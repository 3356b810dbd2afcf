// Editing the agent's INI files: one key, the customer key, the "postgresql" section
// from the template, and blanking of manifest lines with sed.
//
// Files are replaced atomically rather than truncated and rewritten, so a write that
// fails part-way leaves the old file whole; each read-modify-write holds the file's
// update lock, so concurrent editors lose nothing.
#include <kelvane/handlers/agent.hpp>

#include "binding.hpp"
#include "common/atomic_file.hpp"
#include "common/file_lock.hpp"
#include "common/ini/ini.hpp"
#include "common/shell_quote.hpp"

#include <fmt/format.h>

#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace kelvane::agent {

namespace {

using detail::logger;

constexpr const char* kPostgresSection = "postgresql";

[[noreturn]] void missing_section(const std::string& section, const std::string& file) {
  throw ini::Error(file + ": no section '" + section + "'");
}

// Only a file that does not exist counts as empty: one that exists but cannot be read
// (no permission, a directory, an I/O error) is an error naming it, so that a file
// this user may write but not read is never replaced by what an empty one would become.
ini::Document read_ini(const std::string& path) { return *ini::read_file(path, ini::IfMissing::empty); }

// Writes the document as it is serialised, without a copy of the whole text.
void replace(const std::string& path, const ini::Document& doc) {
  const auto content = [&doc](const std::function<void(std::string_view)>& put) { doc.write(put); };
  if (common::replace_file_atomically(path, content) == common::Replacement::rewritten_in_place)
    logger->info(common::rewritten_in_place_note(path));
}

}  // namespace

void update_config(const std::string& section, const std::string& key, const std::optional<std::string>& value,
                   const std::optional<std::string>& file) {
  const std::string& path = file ? *file : detail::default_user_config_file;
  const common::FileLock lock = common::lock_for_update(path);
  ini::Document doc = read_ini(path);
  if (!doc.has_section(section)) missing_section(section, path);
  if (!value) {
    throw std::invalid_argument(path + ": no value given for key '" + ini::fold_key(key) + "' in section '" + section +
                                "'");
  }
  doc.set(section, key, *value);
  replace(path, doc);
}

void update_config_with_customer_key(const std::optional<std::string>& customer_key,
                                     const std::optional<std::string>& file) {
  const std::string& path = file ? *file : detail::default_user_config_file;
  logger->info(fmt::format(fmt::runtime(toolkit::MSG_UPDATE_CUSTOMER_KEY), path));
  update_config("agent", toolkit::CONFIG_KEY_CUSTOMER, customer_key, path);
}

void add_default_section(const std::optional<std::string>& file) {
  const std::string& path = file ? *file : detail::default_config_file;
  const common::FileLock lock = common::lock_for_update(path);
  ini::Document current = read_ini(path);
  const ini::Document tmpl = read_ini(toolkit::TESSIVAR_TEMPLATE_FILE);
  if (!tmpl.has_section(kPostgresSection)) missing_section(kPostgresSection, toolkit::TESSIVAR_TEMPLATE_FILE);
  const ini::Entries defaults = tmpl.items(kPostgresSection);

  if (current.has_section(kPostgresSection)) {
    current.clear_section(kPostgresSection);
  } else {
    current.add_section(kPostgresSection);
  }
  for (const auto& [key, value] : defaults) current.set(kPostgresSection, key, value);

  logger->info(fmt::format(fmt::runtime(toolkit::MSG_ADD_DEFAULT_PLACEHOLDER), path));
  replace(path, current);
}

void cleanup_manifest_file(const std::string& file, bool preserve_server_key) {
  std::vector<const std::string*> keys{&toolkit::CONFIG_KEY_AGGR_URL, &toolkit::CONFIG_KEY_VERSION};
  if (!preserve_server_key) keys.push_back(&toolkit::CONFIG_KEY_SERVER);
  // The key is a toolkit constant and enters as a sed pattern; the path comes from the
  // caller and enters shell-quoted.
  for (const std::string* key : keys) {
    const std::string cmd = std::string("sed -i \"s/^\\s*") + *key + " *=.*$\"//g " + common::shell_quote(file);
    toolkit::execute_cmd(cmd, true, logger);
  }
}

}  // namespace kelvane::agent
