// The install, refresh-config and uninstall command handlers: each takes the
// host-wide lock (lifecycle_state.cpp), checks the agent's state, then runs the
// operations of the other files in a fixed order, with a safe point between steps.
#include "binding.hpp"
#include "lifecycle_state.hpp"
#include "optional_toolkit.hpp"
#include "status.hpp"

#include <kelvane/handlers/agent.hpp>
#include <kelvane/platform/toolkit.hpp>

#include "common/shell_quote.hpp"
#include "common/unicode.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace kelvane::agent {
namespace {

bool is_regular_file(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

const char* truth(bool value) { return value ? "true" : "false"; }

// Runs `body`; when it fails after SIGTERM or SIGINT arrived (a command line or a
// state query that the terminal's SIGINT ended, say), the signal ends the run instead
// of the failure.
template <typename Body>
void guarded(const detail::LifecycleSession& session, Body&& body) {
  try {
    body();
  } catch (...) {
    session.checkpoint();
    throw;
  }
}

}  // namespace

void agent_install(const CommandArgs& args) {
  const auto& logger = detail::logger;
  detail::LifecycleSession session("install");
  bool done = false;
  guarded(session, [&] { done = !session.unfinished() && toolkit::is_agent_installed() && is_agent_configured(); });
  if (done) {
    session.checkpoint();  // a query that a signal cut short answers nothing
    logger->info(toolkit::MSG_AGENT_INSTALLED);
    return;
  }
  if (session.unfinished()) logger->info(session.resume_line());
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

  session.begin({{"configure_agent", truth(configure_agent)},
                 {"input_manifest", input_manifest.value_or("")},
                 {"preserve_server_key", truth(preserve_server_key)}});
  guarded(session, [&] {
    toolkit::execute_cmd(cmd, false, logger);
    session.checkpoint();
    toolkit::assign_perms(file, "root");
    cleanup_manifest_file(file, preserve_server_key);
    session.checkpoint();

    std::optional<toolkit::Manifest> manifest_from_db;
    if (configure_agent && is_enterprise) manifest_from_db = toolkit::get_manifest_from_db();
    if (configure_agent) populate_config_file(file, is_enterprise, manifest_from_db);
    session.checkpoint();
    toolkit::stage_custom_plugins();
    session.checkpoint();
    if (toolkit::is_docker()) {
      update_config_with_customer_key(customer_key, file);
    } else {
      install_rpm(customer_key);
      session.checkpoint();
      // An installer that exits 0 without installing must not read as success.
      if (!toolkit::is_agent_installed())
        throw std::runtime_error("the agent installer ran, but the package " + toolkit::RPM_NAME + " is not installed");
    }
    session.checkpoint();
    post_agent_installation_task(file, configure_agent, force);
    session.checkpoint();
    if (!configure_agent) cleanup_for_cloning_vm();
    if (is_enterprise && !manifest_from_db && configure_agent)
      toolkit::save_manifest_to_db(toolkit::TESSIVAR_USER_CONFIG_FILE);
    session.finish();
  });
  logger->info(toolkit::MSG_AGENT_INSTALL_SUCCESS);
}

void agent_refresh_config(const CommandArgs& args) {
  const auto& logger = detail::logger;
  detail::LifecycleSession session("refresh-config");
  // An install or uninstall that did not finish is finished by running it again; a
  // refresh would replace its record and hide that the host is part-way.
  if (session.unfinished() && session.unfinished()->command != "refresh-config") {
    logger->info("an earlier agent " + session.unfinished()->command + " (started " + session.unfinished()->started +
                 ") did not finish on this host: run agent " + session.unfinished()->command +
                 " again to finish it; nothing was refreshed");
    detail::exit_process(1);
  }
  guarded(session, [] { detail::require_installed_and_configured(); });
  if (session.unfinished()) logger->info(session.resume_line());
  const bool force = args.force;
  const std::string file = toolkit::TESSIVAR_CONFIG_FILE;
  const bool is_enterprise = toolkit::is_enterprise_instance();
  session.begin({{"force", truth(force)}, {"is_skip_rebuild_metadata", truth(args.is_skip_rebuild_metadata)}});
  guarded(session, [&] {
    if (force) add_default_section(file);
    session.checkpoint();
    std::optional<toolkit::Manifest> manifest_from_db;
    if (is_enterprise) manifest_from_db = toolkit::get_manifest_from_db();
    populate_config_file(file, is_enterprise, manifest_from_db);
    session.checkpoint();
    toolkit::stage_custom_plugins();
    session.checkpoint();
    post_agent_installation_task(file, true, force);
    session.checkpoint();
    if (!args.is_skip_rebuild_metadata) agent_rebuild_metadata(args);
    session.finish();
  });
}

namespace {

// Whether the agent's account still exists, asked of the host's account database.
bool account_exists() { return toolkit::execute_cmd("id -u " + toolkit::TESSIVAR_USER, true, detail::logger) == 0; }

// The texts of an uninstall step that failed: the toolkit's error names the program
// and its exit status, never the arguments.
std::string failure_of(const std::exception& e) { return e.what(); }

}  // namespace

void agent_uninstall(const CommandArgs& args) {
  const auto& logger = detail::logger;
  if (args.interactive) {
    // The question comes first and the lock after the answer, so that an operator who
    // takes time to answer does not hold up other commands.
    if (!toolkit::is_agent_installed() && !detail::read_unfinished_run()) {
      logger->info(toolkit::MSG_AGENT_NOT_INSTALLED);
      return;
    }
    const std::string answer = unicode::ascii_lower(
        toolkit::take_choice_input(toolkit::MSG_AGENT_UNINSTALL_WARN, "Do you want to continue? (yes/no):"));
    if (answer != "yes") {
      // Said, not logged: declining is the operator's answer, not an event of the agent.
      std::cout << "not confirmed: nothing was removed" << std::endl;
      detail::exit_process(0);
    }
  }
  detail::LifecycleSession session("uninstall");
  bool installed = false;
  guarded(session, [&] { installed = toolkit::is_agent_installed(); });
  session.checkpoint();  // a query that a signal cut short answers nothing
  if (!installed && !session.unfinished()) {
    logger->info(toolkit::MSG_AGENT_NOT_INSTALLED);
    return;
  }
  if (session.unfinished()) logger->info(session.resume_line());
  session.begin({{"interactive", truth(args.interactive)}});
  std::vector<std::string> failed;
  guarded(session, [&] {
    logger->info(toolkit::MSG_AGENT_UNINSTALL);
    // All three command lines run, in this order, whatever the outcome of the one
    // before. A failure counts unless what the step removes is gone already: an
    // earlier, interrupted uninstall may have done it.
    try {
      toolkit::run_with_tee(toolkit::EXE_PYTHON + " " + toolkit::TVR_AGENT_PY + " --uninstall --remove-instance");
    } catch (const std::exception& e) {
      // After an earlier uninstall erased the package (or, killed in the middle of
      // the erase, its files), the agent's own step has nothing left to run.
      std::error_code ec;
      const bool erased = !installed || (session.unfinished() && !std::filesystem::exists(toolkit::TVR_AGENT_PY, ec));
      if (!erased) {
        failed.push_back(failure_of(e) + " (the agent's own uninstall step)");
      } else {
        logger->info(failure_of(e) +
                     ": the agent's own uninstall step cannot run any more, an earlier uninstall erased it");
      }
    }
    session.checkpoint();
    try {
      toolkit::run_with_tee("rpm -e --noscripts " + toolkit::RPM_NAME);
    } catch (const std::exception& e) {
      if (toolkit::is_agent_installed()) {
        failed.push_back(failure_of(e) + " (the package erase)");
      } else {
        logger->info(failure_of(e) + ": the package " + toolkit::RPM_NAME + " is not installed any more");
      }
    }
    session.checkpoint();
    try {
      toolkit::run_with_tee("userdel -r " + toolkit::TESSIVAR_USER);
    } catch (const std::exception& e) {
      if (account_exists()) {
        failed.push_back(failure_of(e) + " (the account deletion)");
      } else {
        logger->info(failure_of(e) + ": the account " + toolkit::TESSIVAR_USER + " does not exist any more");
      }
    }
    session.checkpoint();
    // The privileges that the post-installation tasks gave the account go with it, so
    // that an account made later under the same name does not inherit them.
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(toolkit::TESSIVAR_CRON, ec))) {
      try {
        toolkit::execute_cmd("rm -f " + toolkit::TESSIVAR_CRON, false, logger);
      } catch (const std::exception& e) {
        failed.push_back(failure_of(e) + " (the removal of the scheduled job)");
      }
    }
    if (&toolkit::revoke_sudoers != nullptr) {
      try {
        toolkit::revoke_sudoers();
      } catch (const std::exception& e) {
        failed.push_back(failure_of(e));
      }
    } else {
      logger->info("this platform layer cannot remove the sudo rule of " + toolkit::TESSIVAR_USER +
                   "; remove it by hand");
    }
    if (!failed.empty()) {
      std::string message = "the uninstall did not finish: ";
      for (std::size_t i = 0; i < failed.size(); ++i) message += (i > 0 ? "; " : "") + failed[i];
      message += "; the other steps ran. Mend the cause and run agent uninstall again";
      throw std::runtime_error(message);
    }
    session.finish();
  });
  logger->info(toolkit::MSG_AGENT_UNINSTALL_SUCCESS);
}

}  // namespace kelvane::agent
