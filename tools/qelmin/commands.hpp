// Subcommand groups of the admin tool. Each registers its subcommands on `app`; a
// subcommand's callback runs its handler and sets the process's exit status through
// `exit_status` (a handler that ends the process itself does so with std::exit).
#pragma once

#include <CLI/CLI.hpp>

namespace kelvane::qelmin {

/// Whether -v/--verbose was given: the commands log at debug level.
bool verbose();

void add_agent_commands(CLI::App& app, int& exit_status);
void add_extn_commands(CLI::App& app, int& exit_status);
void add_platform_commands(CLI::App& app, int& exit_status);

}  // namespace kelvane::qelmin
