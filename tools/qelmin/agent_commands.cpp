// qelmin agent ...: one subcommand per agent command handler.
#include "commands.hpp"

#include <kelvane/handlers/agent.hpp>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

namespace kelvane::qelmin {
namespace {

struct AgentOptions {
  agent::CommandArgs args;
  bool no_configure = false;
  std::string input_manifest;
  std::string customer_key;
  std::string customer_key_file;
};

// The key file holds the key alone; one trailing line break (LF or CRLF) is dropped.
std::string read_customer_key_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read customer key file " + path);
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read customer key file " + path);
  std::string key = content.str();
  if (!key.empty() && key.back() == '\n') key.pop_back();
  if (!key.empty() && key.back() == '\r') key.pop_back();
  if (key.empty()) throw std::runtime_error("customer key file " + path + " is empty");
  return key;
}

}  // namespace

void add_agent_commands(CLI::App& app, int& exit_status) {
  CLI::App* group = app.add_subcommand("agent", "Manage the tessivar monitoring agent");
  group->require_subcommand(1, 1);
  auto opts = std::make_shared<AgentOptions>();

  CLI::App* install = group->add_subcommand("install", "Install and configure the agent");
  install->add_flag("--no-configure", opts->no_configure,
                    "Install without configuring; prepare the machine for cloning");
  install->add_option("--input-manifest", opts->input_manifest,
                      "INI manifest to start from instead of the template; its agent/customer_key "
                      "supplies the customer key");
  CLI::Option* key = install->add_option(
      "--customer-key", opts->customer_key,
      "Customer key (visible to other users in the process list: prefer --customer-key-file)");
  install->add_option("--customer-key-file", opts->customer_key_file,
                      "File holding the customer key")
      ->check(CLI::ExistingFile)
      ->excludes(key);
  install->add_flag("--preserve-server-key", opts->args.preserve_server_key,
                    "Keep the server key of the manifest");
  install->callback([opts, install] {
    opts->args.configure_agent = !opts->no_configure;
    if (install->count("--input-manifest") > 0) opts->args.input_manifest = opts->input_manifest;
    if (install->count("--customer-key") > 0) opts->args.customer_key = opts->customer_key;
    if (install->count("--customer-key-file") > 0)
      opts->args.customer_key = read_customer_key_file(opts->customer_key_file);
    agent::agent_install(opts->args);
  });

  CLI::App* refresh = group->add_subcommand(
      "refresh-config", "Regenerate the configuration of the installed agent");
  refresh->add_flag("--force", opts->args.force,
                    "Restore the template's postgresql section first");
  refresh->add_flag("--skip-rebuild-metadata", opts->args.is_skip_rebuild_metadata,
                    "Do not have the agent rebuild its metadata afterwards");
  refresh->callback([opts] { agent::agent_refresh_config(opts->args); });

  CLI::App* uninstall = group->add_subcommand("uninstall", "Uninstall the agent");
  uninstall->add_flag("--interactive", opts->args.interactive, "Ask for confirmation first");
  uninstall->callback([opts] { agent::agent_uninstall(opts->args); });

  group->add_subcommand("show-details", "Print the agent's configuration without its secrets")
      ->callback([opts] { agent::agent_show_details(opts->args); });

  group->add_subcommand("rebuild-metadata", "Have the agent rebuild its metadata")
      ->callback([opts] { agent::agent_rebuild_metadata(opts->args); });

  (void)exit_status;  // handlers end the process themselves where their status is not 0
}

}  // namespace kelvane::qelmin
