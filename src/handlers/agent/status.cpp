// Agent status: whether it is configured, the show-details and rebuild-metadata
// commands.
#include <kelvane/handlers/agent.hpp>

#include "binding.hpp"
#include "common/json_text.hpp"
#include "lifecycle_state.hpp"
#include "status.hpp"

#include <nlohmann/json.hpp>

#include <iostream>
#include <stdexcept>

namespace kelvane::agent {

using detail::logger;

namespace detail {

void require_installed_and_configured() {
  const bool installed = toolkit::is_agent_installed();
  exit_if_interrupted();  // a query that SIGTERM or SIGINT cut short answers nothing
  if (!installed) {
    logger->info(toolkit::MSG_AGENT_NOT_INSTALLED);
    exit_process(1);
  }
  if (!is_agent_configured()) {
    logger->info(toolkit::MSG_AGENT_NOT_CONFIGURED);
    exit_process(1);
  }
}

}  // namespace detail

bool is_agent_configured() {
  if (!detail::tvr_config) return false;
  const toolkit::Section* agent = detail::tvr_config->get("agent");
  if (!agent) return false;
  for (const std::string* key :
       {&toolkit::CONFIG_KEY_SERVER, &toolkit::CONFIG_KEY_CUSTOMER, &toolkit::CONFIG_KEY_AGGR_URL}) {
    if (!agent->contains(*key)) return false;
  }
  return true;
}

void agent_show_details(const CommandArgs& /*args*/) {
  detail::require_installed_and_configured();

  // A copy: the shared view stays whole, so that the process that loaded this library
  // still finds the agent configured after printing.
  toolkit::Section fallback;
  toolkit::Section agent = detail::tvr_config->get("agent", fallback);
  agent.erase(toolkit::CONFIG_KEY_CUSTOMER);
  agent.erase(toolkit::CONFIG_KEY_SERVER);

  nlohmann::json shown = nlohmann::json::object();
  for (const auto& [key, value] : agent) shown[key] = value;
  const std::string text = common::dump_indented_sorted(shown);

  std::cout << text << '\n' << std::flush;
  if (!std::cout) throw std::runtime_error("cannot write the agent details to standard output");
}

void agent_rebuild_metadata(const CommandArgs& /*args*/) {
  detail::require_installed_and_configured();
  logger->info(toolkit::MSG_AGENT_REBUILD_METADATA);
  toolkit::run_with_tee("sudo -u " + toolkit::TESSIVAR_USER + " " + toolkit::EXE_PYTHON + " " + toolkit::TVR_AGENT_PY +
                        " --rebuild-metadata");
}

}  // namespace kelvane::agent
