// Subcommand groups of the admin tool. Each registers its subcommands on `app`; a
// subcommand's callback runs its handler and sets the process's exit status through
// `exit_status` (a handler that ends the process itself does so with std::exit).
#pragma once

#include <CLI/CLI.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace kelvane::qelmin {

/// A bad command line or environment found after parsing: status 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// A failure that ends the command with a status of its own (reported in the one
/// error form).
struct CommandFailure : std::runtime_error {
  CommandFailure(const std::string& message, int exit_status) : std::runtime_error(message), status(exit_status) {}
  int status;
};

/// qelmin's own argument vector, as it was started.
const std::vector<std::string>& command_line();

/// Whether -v/--verbose was given: the commands log at debug level.
bool verbose();

void add_agent_group(CLI::App& app, int& exit_status);
/// qelmin agent status, below the agent group.
void add_agent_status(CLI::App* group, int& exit_status);
void add_extn_group(CLI::App& app, int& exit_status);
void add_platform_group(CLI::App& app, int& exit_status);

}  // namespace kelvane::qelmin
