// qelmin extn: the host facts and the extension secret, through the client that the
// factory picks for this host (commands/extn_commands.cpp).
#include "command_groups.hpp"
#include "commands_loader.hpp"

#include <memory>

namespace kelvane::qelmin {
namespace {

void add_common_flags(CLI::App* command, ExtnOptions& options) {
  command->add_flag("--force", options.force, "Ignore the extension secret file and sign in to the host gateway");
}

}  // namespace

void add_extn_group(CLI::App& app, int& exit_status) {
  CLI::App* group =
      app.add_subcommand("extn", "Talk to the host appliance through the extension client (KOR or ZEP host)");
  group->require_subcommand(1, 1);

  auto facts_options = std::make_shared<ExtnOptions>();
  CLI::App* facts =
      group->add_subcommand("facts",
                            "Print the host's address, host name, platform name, time zone and HTTPS port "
                            "as one JSON object");
  add_common_flags(facts, *facts_options);
  facts->callback([facts_options, &exit_status] { finish(commands().extn_facts(*facts_options), exit_status); });

  auto secret_options = std::make_shared<ExtnOptions>();
  CLI::App* secret =
      group->add_subcommand("create-secret", "Ask the host for its facts and store them in the extension secret file");
  add_common_flags(secret, *secret_options);
  secret->callback(
      [secret_options, &exit_status] { finish(commands().extn_create_secret(*secret_options), exit_status); });
}

}  // namespace kelvane::qelmin
