// qelmin agent ...: one command per agent command handler. A lifecycle command given
// --dry-run runs as a dry run (dry_run.hpp) unless this process is that dry run's child.
#include "command_module.hpp"
#include "dry_run.hpp"

#include <kelvane/handlers/agent.hpp>
#include <kelvane/platform/toolkit.hpp>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

namespace kelvane::qelmin {
namespace {

void apply_lock_timeout(const LifecycleOptions& opts) {
  if (opts.lock_timeout < 0) return;
  agent::set_command_lock_timeout(std::chrono::milliseconds(static_cast<long long>(opts.lock_timeout * 1000.0)));
}

// Whether this run is the operator's dry run (the plan is made by a child qelmin).
bool plans(const LifecycleOptions& opts) { return opts.dry_run && !in_dry_run_child(); }

// The customer key that the install would use, so that the plan can mask it wherever
// it shows: the one given, or the input manifest's.
std::optional<std::string> key_to_mask(const agent::CommandArgs& args) {
  if (!args.input_manifest) return args.customer_key;
  try {
    return toolkit::GenericConfigReader().reader_ini({*args.input_manifest}).get("agent", "customer_key");
  } catch (const std::exception&) {
    return std::nullopt;  // the command itself reports what is wrong with the file
  }
}

}  // namespace

int run_agent_install(const InstallOptions& options) {
  agent::CommandArgs args;
  args.configure_agent = options.configure_agent;
  args.input_manifest = options.input_manifest;
  args.customer_key = options.customer_key;
  args.preserve_server_key = options.preserve_server_key;
  // An input manifest's key is held to the same length as a given one, before the
  // manifest is copied; what else is wrong with the file, the command itself reports.
  if (args.input_manifest) {
    if (const auto manifest_key = key_to_mask(args); manifest_key && manifest_key->size() > kMaxCustomerKeyBytes)
      throw std::runtime_error("the customer key in input manifest " + *args.input_manifest + " " +
                               customer_key_too_long());
  }
  if (plans(options.lifecycle)) return run_dry("agent install", key_to_mask(args), options.lifecycle.dry_run_json);
  apply_lock_timeout(options.lifecycle);
  agent::agent_install(args);
  return 0;
}

int run_agent_refresh_config(const RefreshOptions& options) {
  if (plans(options.lifecycle)) return run_dry("agent refresh-config", std::nullopt, options.lifecycle.dry_run_json);
  agent::CommandArgs args;
  args.force = options.force;
  args.is_skip_rebuild_metadata = options.skip_rebuild_metadata;
  apply_lock_timeout(options.lifecycle);
  agent::agent_refresh_config(args);
  return 0;
}

int run_agent_uninstall(const UninstallOptions& options) {
  if (plans(options.lifecycle)) return run_dry("agent uninstall", std::nullopt, options.lifecycle.dry_run_json);
  agent::CommandArgs args;
  args.interactive = options.interactive;
  apply_lock_timeout(options.lifecycle);
  agent::agent_uninstall(args);
  return 0;
}

int run_agent_show_details() {
  agent::agent_show_details(agent::CommandArgs{});
  return 0;
}

int run_agent_rebuild_metadata() {
  agent::agent_rebuild_metadata(agent::CommandArgs{});
  return 0;
}

}  // namespace kelvane::qelmin
