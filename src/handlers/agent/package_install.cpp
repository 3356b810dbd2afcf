// Fetching and running the agent's installer script, and the clean-up of the
// per-machine files before a machine is cloned.
#include "binding.hpp"

#include <kelvane/handlers/agent.hpp>
#include <kelvane/platform/toolkit.hpp>

#include "common/location_text.hpp"
#include "common/shell_quote.hpp"
#include "common/unicode.hpp"
#include "crypto_library.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <array>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

namespace kelvane::agent {
namespace {

constexpr const char* kInstallerSection = "agent_installer";

// A setting of section "agent_installer", or "" when the view, the section or the
// key is missing.
std::string installer_setting(const char* key) {
  const auto& view = detail::tvr_config;
  if (!view) return {};
  return view->get(kInstallerSection, key).value_or(std::string{});
}

// The location for an error message, quoted, without what may carry a secret.
std::string displayable_location(const std::string& location) {
  return "'" + common::location_for_display(location) + "'";
}

std::string sha256_hex(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read the agent installer script " + path);
  const CryptoFunctions& crypto = libcrypto();
  std::unique_ptr<EVP_MD_CTX, decltype(crypto.md_ctx_free)> ctx(crypto.md_ctx_new(), crypto.md_ctx_free);
  if (!ctx || crypto.digest_init_ex(ctx.get(), crypto.sha256(), nullptr) != 1)
    throw std::runtime_error("cannot compute SHA-256: digest unavailable");
  std::array<char, 65536> buffer{};
  while (in) {
    in.read(buffer.data(), buffer.size());
    if (in.gcount() > 0 && crypto.digest_update(ctx.get(), buffer.data(), static_cast<size_t>(in.gcount())) != 1)
      throw std::runtime_error("cannot compute SHA-256 of " + path);
  }
  if (in.bad()) throw std::runtime_error("cannot read the agent installer script " + path);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (crypto.digest_final_ex(ctx.get(), digest.data(), &size) != 1)
    throw std::runtime_error("cannot compute SHA-256 of " + path);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// A fetch that failed or was cut off must never run as a partial script, and a
// configured checksum must match before the script runs as root.
void check_fetched_script(const std::string& script) {
  struct stat st {};
  if (::stat(script.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
    throw std::runtime_error("the agent installer script was not fetched (" + script +
                             " is missing or empty); the installer does not run");
  const std::string expected = unicode::ascii_lower(installer_setting("download_sha256"));
  if (expected.empty()) return;
  const std::string actual = sha256_hex(script);
  if (actual != expected)
    throw std::runtime_error("SHA-256 of the agent installer script " + script + " is " + actual + ", expected " +
                             expected + "; the installer does not run");
}

// Removes the installer's directory on the way out of a failure; a failure of the
// removal itself is logged, so that it does not hide the failure that matters.
void remove_after_failure(const std::string& tmp_dir) noexcept {
  try {
    toolkit::cleanup_temp_dir(tmp_dir);
  } catch (const std::exception& e) {
    detail::logger->error(std::string("after the failure: ") + e.what());
  } catch (...) {
    detail::logger->error("after the failure: cannot remove " + tmp_dir);
  }
}

}  // namespace

void install_rpm(const std::optional<std::string>& customer_key) {
  const std::string tmp_dir = toolkit::TMP_DIR;
  std::string agent_install_script_url = toolkit::DEFAULT_AGENT_INSTALL_SCRIPT_URL;
  const std::string download_url_from_config = installer_setting("download_url");
  if (!download_url_from_config.empty()) agent_install_script_url = download_url_from_config;

  // Only a location whose transport is checked (https, where wget verifies the
  // server's certificate) or a local file is accepted.
  const bool local = agent_install_script_url.starts_with('/');
  if (!local && !agent_install_script_url.starts_with("https://"))
    throw std::runtime_error("refusing to fetch the agent installer from " +
                             displayable_location(agent_install_script_url) +
                             ": agent_installer/download_url must be an https:// URL or an "
                             "absolute local path");

  // From an empty directory, so that only what this run fetches can run; whatever the
  // outcome, nothing fetched stays behind.
  toolkit::cleanup_temp_dir(tmp_dir);
  toolkit::create_temp_dir(tmp_dir);
  try {
    const std::string tmp_script = tmp_dir + "/tvr_agent_install.sh";

    std::string cmd = "wget " + common::shell_quote(agent_install_script_url) + " -O " + tmp_script;
    if (local) cmd = "cp " + common::shell_quote(agent_install_script_url) + " " + tmp_script;
    toolkit::execute_cmd(cmd, false, detail::logger);
    check_fetched_script(tmp_script);

    if (!customer_key) throw std::invalid_argument("a customer key is required to run the agent installer");
    cmd = toolkit::EXE_BASH + " " + tmp_script + " --customer-key " + common::shell_quote(*customer_key);

    const std::string additional_args = installer_setting("additional_install_args");
    if (!additional_args.empty()) {
      detail::logger->debug("additional args [" + additional_args + "]");
      cmd += " " + additional_args;
    }
    detail::logger->info(toolkit::MSG_AGENT_INSTALL);
    toolkit::run_with_tee(cmd);
  } catch (...) {
    remove_after_failure(tmp_dir);
    throw;
  }
  toolkit::cleanup_temp_dir(tmp_dir);
}

void cleanup_for_cloning_vm() {
  const std::string file_name_str =
      toolkit::TESSIVAR_DB_FILE + " " + toolkit::TESSIVAR_CONFIG_FILE + " " + toolkit::TESSIVAR_CRON;
  detail::logger->info(fmt::format(fmt::runtime(toolkit::MSG_FILE_REMOVE), file_name_str));
  toolkit::execute_cmd("rm -f " + file_name_str, true);
}

}  // namespace kelvane::agent
