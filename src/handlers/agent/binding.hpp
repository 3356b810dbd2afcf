// What the agent library takes from the toolkit once, when it loads.
#pragma once

#include <kelvane/platform/toolkit.hpp>

#include <memory>
#include <string>

namespace kelvane::agent::detail {

/// The toolkit's configuration view as it was at load (null when there was none).
extern const std::shared_ptr<toolkit::ConfigView> tvr_config;
/// The component logger, "kelvane.handlers.agent".
extern const toolkit::Logger logger;
/// Default targets of the editing and population operations.
extern const std::string default_user_config_file;  // TESSIVAR_USER_CONFIG_FILE
extern const std::string default_config_file;       // TESSIVAR_CONFIG_FILE
/// The host-wide lock of the install, refresh-config and uninstall commands: a file
/// beside the manifest file, in the platform's own directory for the agent (which
/// holds the template too). Where that directory does not exist, no manifest can be
/// written and nothing is locked.
extern const std::string command_lock_file;

/// Flushes the logger and ends the process with `status`.
[[noreturn]] void exit_process(int status);

}  // namespace kelvane::agent::detail
