// Subcommand groups of the admin tool. Each registers its subcommands, with their
// options and help, on `app`; a subcommand's callback runs its command in the command
// module (commands_loader.hpp) and sets the process's exit status through
// `exit_status`.
#pragma once

#include "commands_interface.hpp"
#include "failures.hpp"

#include <CLI/CLI.hpp>

namespace kelvane::qelmin {

/// Takes a command's outcome: sets `exit_status`, or throws the failure for qelmin to
/// report.
void finish(const Outcome& outcome, int& exit_status);

void add_agent_group(CLI::App& app, int& exit_status);
void add_extn_group(CLI::App& app, int& exit_status);
void add_platform_group(CLI::App& app, int& exit_status);

}  // namespace kelvane::qelmin
