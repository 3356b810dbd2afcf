// Filling a configuration file from the platform: placeholders, portal attributes,
// the web server certificate and the console URL.
#include <kelvane/handlers/agent.hpp>

#include "binding.hpp"

#include <fmt/format.h>

#include <iostream>
#include <stdexcept>

namespace kelvane::agent {

const std::string PLACEHOLDER_PG = "@@PASSWORD_TVR_PG@@";
const std::string PLACEHOLDER_IS_EXTN_SME = "@@IS_EXTERNAL_SME@@";

namespace {

using detail::logger;

// The stored PostgreSQL password, or a fresh one when none is stored. An empty
// manifest counts as none; a missing section counts as an empty one.
std::string postgres_password(const std::optional<toolkit::Manifest>& manifest) {
  if (manifest && !manifest->empty()) {
    if (auto section = manifest->find("postgresql"); section != manifest->end()) {
      if (auto password = section->second.find("password"); password != section->second.end()) {
        return password->second;
      }
    }
  }
  return toolkit::generate_random_password();
}

// On a nimbrel instance: the portal's account and instance IDs into the manifest file
// (update_config's default target, whatever file is being filled).
void update_portal_attributes() {
  toolkit::PortalClient client(logger);
  const std::optional<toolkit::Metadata> metadata = client.get_metadata(true);
  const std::optional<std::string> account_id = client.get_account_id();
  if (!metadata || metadata->empty() || !account_id || account_id->empty()) {
    logger->error("Unable to fetch Metadata or Account ID from Portal");
    return;
  }
  // A line of standard output, like the installer's, not a log line: no logger prefix,
  // so that it reads the same wherever standard output goes, and never lands in the log.
  std::cout << "Updating Attributes with Account ID and Instance ID\n" << std::flush;
  update_config("attributes", "account_id", *account_id);
  const auto uuid = metadata->find("uuid");
  if (uuid == metadata->end()) throw std::out_of_range("the portal metadata has no \"uuid\" entry");
  update_config("attributes", "instance_id", uuid->second);
}

}  // namespace

void populate_config_file(const std::optional<std::string>& file, bool is_enterprise,
                          const std::optional<toolkit::Manifest>& manifest_from_db) {
  const std::string& path = file ? *file : detail::default_user_config_file;
  logger->info(fmt::format(fmt::runtime(toolkit::MSG_POPULATE_FILE), path));

  toolkit::replace_placeholder(PLACEHOLDER_PG, postgres_password(manifest_from_db), path);

  if (toolkit::is_nimbrel_instance()) update_portal_attributes();

  toolkit::replace_placeholder(PLACEHOLDER_IS_EXTN_SME, is_enterprise ? "false" : "true", path);
  if (!is_enterprise) return;

  const std::string nginx_cert_path = toolkit::get_nginx_cert_path();
  if (!nginx_cert_path.empty()) {
    logger->info(fmt::format(fmt::runtime(toolkit::MSG_UPDATE_NGINX_CERT_KEY), path));
    update_config("kelvane", "kelvane_nginx_cert", nginx_cert_path, path);
  }

  const std::string fqdn = toolkit::get_fqdn();
  logger->info(fmt::format(fmt::runtime(toolkit::MSG_UPDATE_NGINX_CONSOLE_URL_KEY), path));
  update_config("nginx", "console_url", fmt::format("https://{0}", fqdn), path);
}

}  // namespace kelvane::agent
