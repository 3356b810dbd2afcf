// Command handlers of the tessivar monitoring agent and the operations they are built
// from. The administration tool calls one handler per command with its parsed
// command-line arguments.
//
// The library binds the platform toolkit (libkelvane-toolkit.so.1) when it loads and
// takes from it, once: the configuration view `tvr_config`, the component logger
// (`get_tvr_logger("kelvane.handlers.agent")`) and the default paths of the
// parameters below. Later changes of the toolkit's constants are not seen.
//
// Errors: every failure is an exception carrying a clear message; handlers catch
// nothing, so what was done before a failure stays done. A handler that must end the
// process (the exit statuses documented below) flushes its logger and calls
// std::exit. The customer key never reaches a log line or an error message.
#pragma once

#include <kelvane/handlers/agent_export.h>
#include <kelvane/platform/toolkit.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace kelvane::agent {

/// The parsed command-line arguments that the administration tool hands to every
/// handler. Each handler reads only the fields named at its declaration.
struct CommandArgs {
  bool configure_agent = true;                ///< install: also configure the agent
  std::optional<std::string> input_manifest;  ///< install: INI manifest to start from
  std::optional<std::string> customer_key;    ///< install: the customer key (a secret)
  bool preserve_server_key = false;           ///< install: keep the server key in clean-up
  bool force = false;                         ///< refresh-config: restore "postgresql"
  bool is_skip_rebuild_metadata = false;      ///< refresh-config: skip the rebuild
  bool interactive = false;                   ///< uninstall: ask for confirmation
};

/// Text in the template that stands for the PostgreSQL password.
KELVANE_AGENT_EXPORT extern const std::string PLACEHOLDER_PG;
/// Text in the template that stands for the external-SME flag.
KELVANE_AGENT_EXPORT extern const std::string PLACEHOLDER_IS_EXTN_SME;

// ---- Status and details ----

/// True when the agent section of `tvr_config` holds the server, customer-key and
/// aggregator-URL keys (presence only; values are not looked at).
KELVANE_AGENT_EXPORT bool is_agent_configured();

/// Prints the agent section as indented, key-sorted, ASCII-only JSON on standard
/// output, without the customer key and the server entry. Neither the configuration
/// view nor any file changes. Exits with status 1 when the agent is not installed or
/// not configured. Reads no field of `args`.
KELVANE_AGENT_EXPORT void agent_show_details(const CommandArgs& args);

/// Has the agent rebuild its metadata. Exits with status 1 when the agent is not
/// installed or not configured. Reads no field of `args`.
KELVANE_AGENT_EXPORT void agent_rebuild_metadata(const CommandArgs& args);

// ---- Configuration file editing ----
// A `file` of nullopt means the default named at each operation, as the toolkit gave
// it when the library loaded.

/// Sets `key` (folded to lower case) of the existing `section` to `value` and rewrites
/// the file atomically. Throws, leaving the file unchanged, when the section is
/// missing, the file is malformed or not a regular file, `value` is null or holds a
/// lone '%'. The whole read-modify-write holds an exclusive lock on ".NAME.lock"
/// beside the file, so concurrent editors (in this process or others) lose nothing.
/// Default file: TESSIVAR_USER_CONFIG_FILE.
KELVANE_AGENT_EXPORT void update_config(const std::string& section, const std::string& key,
                                        const std::optional<std::string>& value,
                                        const std::optional<std::string>& file = std::nullopt);

/// Sets the customer key in section "agent". Default file: TESSIVAR_USER_CONFIG_FILE.
KELVANE_AGENT_EXPORT void update_config_with_customer_key(const std::optional<std::string>& customer_key,
                                                          const std::optional<std::string>& file = std::nullopt);

/// Replaces section "postgresql" of `file` by the template's (keys of the template's
/// DEFAULT included, values expanded), under the same lock as update_config.
/// Default file: TESSIVAR_CONFIG_FILE.
KELVANE_AGENT_EXPORT void add_default_section(const std::optional<std::string>& file = std::nullopt);

/// Blanks, with sed, the lines that set the aggregator URL, the version and (unless
/// `preserve_server_key`) the server key.
KELVANE_AGENT_EXPORT void cleanup_manifest_file(const std::string& file, bool preserve_server_key = false);

// ---- Population ----

/// Fills the placeholders, portal attributes, certificate path and console URL.
/// Default file: TESSIVAR_USER_CONFIG_FILE.
KELVANE_AGENT_EXPORT void populate_config_file(const std::optional<std::string>& file = std::nullopt,
                                               bool is_enterprise = true,
                                               const std::optional<toolkit::Manifest>& manifest_from_db = std::nullopt);

// ---- Package installation and clone cleanup ----

/// Fetches the agent's installer script into an emptied private directory and runs
/// it with the customer key. The directory is removed afterwards, after a failure or
/// a refusal too; a script that was not fetched whole by this run never runs.
KELVANE_AGENT_EXPORT void install_rpm(const std::optional<std::string>& customer_key);

/// Removes the agent's database, configuration and cron files before cloning.
KELVANE_AGENT_EXPORT void cleanup_for_cloning_vm();

// ---- Post-installation tasks ----

KELVANE_AGENT_EXPORT void post_agent_installation_task(const std::string& file, bool configure_agent = true,
                                                       bool force = false);

// ---- Commands ----
// agent_install, agent_refresh_config and agent_uninstall run one at a time on a host:
// each first takes an exclusive lock on "agent-commands.lock" beside the manifest file
// (TESSIVAR_USER_CONFIG_FILE; the directory is created when missing). While another
// command holds it, a command logs who does (the command, since when, and its process
// id where it is one of this host's), waits as set_command_lock_timeout says and then
// fails naming it. A command that got the lock after another command held it reads the
// agent configuration view again before it looks at the agent's state.
//
// Each records, in "agent-commands.unfinished" beside the lock and before its first
// change, that it has started (with its arguments, never the customer key), and
// removes that record after its last step. A command that finds the record of a run
// that did not finish says so and runs all its steps again, without the short cuts
// for an agent that is already installed and configured (install) or not installed
// (uninstall). Each also removes what killed runs left: the installer's temporary
// directory and the temporary files beside the files that the commands replace.
//
// While one of them runs, SIGTERM and SIGINT (unless the process ignores them) end
// it at the next safe point between two steps, never inside a file replacement: the
// installer's temporary directory is removed, the record stays, and the process
// exits with status 128 + the signal's number. A command line that is running then
// is waited for.

/// How long a command waits for another one's lock before it fails; 10 minutes by
/// default (long enough for one real install). Throws std::invalid_argument when
/// negative.
KELVANE_AGENT_EXPORT void set_command_lock_timeout(std::chrono::milliseconds timeout);

/// Installs (and unless told otherwise configures) the agent. Reads configure_agent,
/// input_manifest, customer_key, preserve_server_key. Exits with status 1 when an
/// input manifest is given that is not a regular file. Outside a container, throws
/// when the package is not installed after the installer ran.
KELVANE_AGENT_EXPORT void agent_install(const CommandArgs& args);

/// Regenerates the configuration of an installed, configured agent. Reads force and
/// is_skip_rebuild_metadata. Exits with status 1 when not installed or not configured.
KELVANE_AGENT_EXPORT void agent_refresh_config(const CommandArgs& args);

/// Uninstalls the agent. Reads interactive. Exits with status 0 when the user
/// declines the confirmation; the lock is taken after the answer. Runs the agent's own
/// uninstall step, the package erase and the account deletion, always all three and in
/// this order, then removes the scheduled job and the sudo rule that the
/// post-installation tasks wrote. A step that failed is a failure unless what it was to
/// remove is gone already (the package erased, the account deleted, or, for the
/// agent's own step, the package erased by an earlier run); then it throws naming each
/// failed step (program and exit status), logs no success and keeps the record, so the
/// next uninstall runs again.
KELVANE_AGENT_EXPORT void agent_uninstall(const CommandArgs& args);

// ---- Library ----

/// The version of this library as loaded ("1.0.0"), for tools that report what
/// they run with.
KELVANE_AGENT_EXPORT const char* version() noexcept;

}  // namespace kelvane::agent
