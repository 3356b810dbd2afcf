// Inside the command module: the commands, each run by module.cpp, which turns what a
// command throws into the Outcome that qelmin reports. A command returns the process's
// exit status, or throws (UsageError, CommandFailure, or any error: status 1).
#pragma once

#include "commands_interface.hpp"
#include "failures.hpp"

#include <string>
#include <vector>

namespace kelvane::qelmin {

/// qelmin's own argument vector, as it was started.
const std::vector<std::string>& command_line();

/// Whether -v/--verbose was given: the commands log at debug level.
bool verbose();

int run_agent_install(const InstallOptions& options);
int run_agent_refresh_config(const RefreshOptions& options);
int run_agent_uninstall(const UninstallOptions& options);
int run_agent_show_details();
int run_agent_rebuild_metadata();
int run_agent_status(const StatusOptions& options);
int run_extn_facts(const ExtnOptions& options);
int run_extn_create_secret(const ExtnOptions& options);
int run_platform_show();

}  // namespace kelvane::qelmin
