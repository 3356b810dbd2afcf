// What the agent library takes from the toolkit once, when it loads.
#pragma once

#include <kelvane/platform/toolkit.hpp>

#include <memory>
#include <string>

namespace kelvane::agent::detail {

/// The toolkit's configuration view as it was at load (null when there was none), or
/// as reload_config_view() read it again.
extern std::shared_ptr<toolkit::ConfigView> tvr_config;
/// The component logger, "kelvane.handlers.agent".
extern const toolkit::Logger logger;
/// Default targets of the editing and population operations.
extern const std::string default_user_config_file;  // TESSIVAR_USER_CONFIG_FILE
extern const std::string default_config_file;       // TESSIVAR_CONFIG_FILE
/// The host-wide lock of the install, refresh-config and uninstall commands: a file
/// beside the manifest file, in the platform's own directory for the agent (which
/// holds the template too); the directory is created when it is missing.
extern const std::string command_lock_file;
/// What the lock file held when the library loaded: a later holder's mark differs.
extern const std::string lock_content_at_load;

/// Reads the agent configuration file again into the view (inside the object bound at
/// load, so that everyone who holds it sees the change; a new object when there was
/// none): a command that waited for another sees the state that one left. A file that
/// cannot be read gives an unusable view, as at load.
void reload_config_view();

/// Flushes the logger and ends the process with `status`.
[[noreturn]] void exit_process(int status);

}  // namespace kelvane::agent::detail
