// The host-side tasks that follow an installation or a configuration refresh.
#include "binding.hpp"

#include <kelvane/handlers/agent.hpp>
#include <kelvane/platform/toolkit.hpp>

namespace kelvane::agent {

void post_agent_installation_task(const std::string& file, bool configure_agent, bool force) {
  const bool is_enterprise = toolkit::is_enterprise_instance();
  toolkit::create_tvr_repo_file();
  if (is_enterprise) toolkit::stage_custom_countermeasures();
  toolkit::assign_sudoers();
  if (!configure_agent) return;
  const toolkit::ConfigView manifest_config = toolkit::GenericConfigReader().reader_ini({file});
  toolkit::configure_metrics(manifest_config, force);
  toolkit::create_tvr_cron();
}

}  // namespace kelvane::agent
