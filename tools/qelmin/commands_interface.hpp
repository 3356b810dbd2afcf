// The seam between qelmin and its command module (libkelvane-qelmin-commands.so).
//
// qelmin itself links none of the kelvane libraries: it parses the command line,
// answers --help and --version, and only then loads the module, which links the agent
// and extension-client libraries and their platform layers (binding them at load, as
// every host that loads them does). So a line that asks for help reads no host file.
//
// The module exports one C function, kelvane_qelmin_commands(), which returns its
// commands for the interface version asked, or null for another version. Each command
// takes a plain option struct and returns how it ended; no exception crosses the seam.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::qelmin {

/// Raised with each change of the structs or the functions below.
inline constexpr int kCommandsInterfaceVersion = 1;

/// The module's file name, found through qelmin's run path.
inline constexpr const char* kCommandsModule = "libkelvane-qelmin-commands.so";

/// The longest customer key taken, given or in an input manifest. Real keys are some
/// tens of bytes; the installer gets the key as one argument of its command line, and
/// the kernel refuses an argument of 128 KiB or more ("Argument list too long") only
/// after the manifest was copied and filled.
inline constexpr std::size_t kMaxCustomerKeyBytes = 4096;

/// Why a longer key is refused.
inline std::string customer_key_too_long() {
  return "is longer than " + std::to_string(kMaxCustomerKeyBytes) + " bytes";
}

/// What every command is given: qelmin's argument vector as it was started (a dry run
/// starts it again) and whether -v/--verbose was given.
struct Invocation {
  std::vector<std::string> command_line;
  bool verbose = false;
};

/// The settings that install, refresh-config and uninstall share.
struct LifecycleOptions {
  bool dry_run = false;
  bool dry_run_json = false;
  double lock_timeout = -1;  ///< seconds; negative: the library's default
};

struct InstallOptions {
  bool configure_agent = true;
  std::optional<std::string> input_manifest;
  std::optional<std::string> customer_key;  ///< already checked by qelmin
  bool preserve_server_key = false;
  LifecycleOptions lifecycle;
};

struct RefreshOptions {
  bool force = false;
  bool skip_rebuild_metadata = false;
  LifecycleOptions lifecycle;
};

struct UninstallOptions {
  bool interactive = false;
  LifecycleOptions lifecycle;
};

struct StatusOptions {
  bool json = false;
};

struct ExtnOptions {
  bool force = false;
};

/// How a command ended. With no `error`, the process ends with `status`. Otherwise the
/// command failed: `error` is "<what>: <why>", reported after the command's name with
/// `status`; or, with `usage`, a bad command line or environment, reported as it is
/// with status 2.
struct Outcome {
  int status = 0;
  std::string error;
  bool usage = false;
};

/// The module's commands. A command may also end the process itself (std::exit).
class Commands {
 public:
  virtual ~Commands() = default;

  /// Once the line is parsed, before any command: checks the environment (the log
  /// level, plan mode) and sets the log level for -v.
  virtual Outcome prepare(const Invocation& invocation) = 0;

  virtual Outcome agent_install(const InstallOptions& options) = 0;
  virtual Outcome agent_refresh_config(const RefreshOptions& options) = 0;
  virtual Outcome agent_uninstall(const UninstallOptions& options) = 0;
  virtual Outcome agent_show_details() = 0;
  virtual Outcome agent_rebuild_metadata() = 0;
  virtual Outcome agent_status(const StatusOptions& options) = 0;
  virtual Outcome extn_facts(const ExtnOptions& options) = 0;
  virtual Outcome extn_create_secret(const ExtnOptions& options) = 0;
  virtual Outcome platform_show() = 0;
};

/// The name of the module's entry point, for dlsym.
inline constexpr const char* kCommandsEntryPoint = "kelvane_qelmin_commands";

/// The entry point's type: the commands for `interface_version`, null for another.
using CommandsEntryPoint = Commands* (*)(int interface_version);

}  // namespace kelvane::qelmin
