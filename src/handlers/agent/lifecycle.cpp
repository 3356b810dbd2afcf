// The install, refresh-config and uninstall command handlers: each checks the
// agent's state, then runs the operations of the other files in a fixed order.
#include "binding.hpp"
#include "status.hpp"

#include <kelvane/handlers/agent.hpp>
#include <kelvane/platform/toolkit.hpp>

#include "common/file_lock.hpp"
#include "common/shell_quote.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace kelvane::agent {
namespace {

bool is_regular_file(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

// Two lifecycle commands at once would copy, fill and replace the same files under
// each other; the second waits briefly, then fails naming the first.
common::FileLock lock_agent_commands() {
  return common::lock_exclusive(detail::command_lock_file, std::chrono::seconds(5),
                                "another agent command (install, refresh-config or uninstall)");
}

}  // namespace

void agent_install(const CommandArgs& args) {
  const auto& logger = detail::logger;
  const common::FileLock lock = lock_agent_commands();
  if (toolkit::is_agent_installed() && is_agent_configured()) {
    logger->info(toolkit::MSG_AGENT_INSTALLED);
    return;
  }
  const bool is_enterprise = toolkit::is_enterprise_instance();
  const bool configure_agent = args.configure_agent;
  const std::optional<std::string>& input_manifest = args.input_manifest;
  std::optional<std::string> customer_key = args.customer_key;
  const bool preserve_server_key = args.preserve_server_key;

  const std::string file = toolkit::TESSIVAR_USER_CONFIG_FILE;
  std::string cmd;
  bool force = false;
  if (!input_manifest) {
    cmd = "cp " + toolkit::TESSIVAR_TEMPLATE_FILE + " " + file;
  } else {
    if (!is_regular_file(*input_manifest)) {
      logger->error(fmt::format(fmt::runtime(toolkit::MSG_FILE_DOES_NOT_EXIST), *input_manifest));
      detail::exit_process(1);
    }
    cmd = "cp " + common::shell_quote(*input_manifest) + " " + file;
    force = true;
    const toolkit::ConfigView manifest = toolkit::GenericConfigReader().reader_ini({*input_manifest});
    const toolkit::Section* agent_section = manifest.get("agent");
    if (agent_section == nullptr)
      throw std::runtime_error("input manifest " + *input_manifest + " has no section 'agent'");
    auto key = agent_section->find("customer_key");
    customer_key = key == agent_section->end() ? std::nullopt : std::optional(key->second);
  }
  // Without a key the installer (or the key write) cannot succeed: fail before the
  // manifest file is overwritten rather than after it was filled.
  if (!customer_key)
    throw std::runtime_error(
        "a customer key is required: give --customer-key or an input manifest with "
        "agent/customer_key");

  toolkit::execute_cmd(cmd, false, logger);
  toolkit::assign_perms(file, "root");
  cleanup_manifest_file(file, preserve_server_key);

  std::optional<toolkit::Manifest> manifest_from_db;
  if (configure_agent && is_enterprise) manifest_from_db = toolkit::get_manifest_from_db();
  if (configure_agent) populate_config_file(file, is_enterprise, manifest_from_db);
  toolkit::stage_custom_plugins();
  if (toolkit::is_docker()) {
    update_config_with_customer_key(customer_key, file);
  } else {
    install_rpm(customer_key);
    // An installer that exits 0 without installing must not read as success.
    if (!toolkit::is_agent_installed())
      throw std::runtime_error("the agent installer ran, but the package " + toolkit::RPM_NAME + " is not installed");
  }
  post_agent_installation_task(file, configure_agent, force);
  if (!configure_agent) cleanup_for_cloning_vm();
  if (is_enterprise && !manifest_from_db && configure_agent)
    toolkit::save_manifest_to_db(toolkit::TESSIVAR_USER_CONFIG_FILE);
  logger->info(toolkit::MSG_AGENT_INSTALL_SUCCESS);
}

void agent_refresh_config(const CommandArgs& args) {
  const common::FileLock lock = lock_agent_commands();
  detail::require_installed_and_configured();
  const bool force = args.force;
  const std::string file = toolkit::TESSIVAR_CONFIG_FILE;
  const bool is_enterprise = toolkit::is_enterprise_instance();
  if (force) add_default_section(file);
  std::optional<toolkit::Manifest> manifest_from_db;
  if (is_enterprise) manifest_from_db = toolkit::get_manifest_from_db();
  populate_config_file(file, is_enterprise, manifest_from_db);
  toolkit::stage_custom_plugins();
  post_agent_installation_task(file, true, force);
  if (!args.is_skip_rebuild_metadata) agent_rebuild_metadata(args);
}

void agent_uninstall(const CommandArgs& args) {
  const auto& logger = detail::logger;
  const common::FileLock lock = lock_agent_commands();
  if (!toolkit::is_agent_installed()) {
    logger->info(toolkit::MSG_AGENT_NOT_INSTALLED);
    return;
  }
  if (args.interactive) {
    std::string answer =
        toolkit::take_choice_input(toolkit::MSG_AGENT_UNINSTALL_WARN, "Do you want to continue? (yes/no):");
    std::transform(answer.begin(), answer.end(), answer.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (answer != "yes") {
      // Said, not logged: declining is the operator's answer, not an event of the agent.
      std::cout << "not confirmed: nothing was removed" << std::endl;
      detail::exit_process(0);
    }
  }
  logger->info(toolkit::MSG_AGENT_UNINSTALL);
  toolkit::run_with_tee(toolkit::EXE_PYTHON + " " + toolkit::TVR_AGENT_PY + " --uninstall --remove-instance");
  toolkit::run_with_tee("rpm -e --noscripts " + toolkit::RPM_NAME);
  toolkit::run_with_tee("userdel -r " + toolkit::TESSIVAR_USER);
  logger->info(toolkit::MSG_AGENT_UNINSTALL_SUCCESS);
}

}  // namespace kelvane::agent
