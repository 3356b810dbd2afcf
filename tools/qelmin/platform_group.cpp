// qelmin platform show: the constants in force in both platform layers
// (commands/platform_show.cpp).
#include "command_groups.hpp"
#include "commands_loader.hpp"

namespace kelvane::qelmin {

void add_platform_group(CLI::App& app, int& exit_status) {
  CLI::App* group = app.add_subcommand("platform", "Inspect the platform layers in force");
  group->require_subcommand(1, 1);
  group->add_subcommand("show", "Print the constants of both platform layers as JSON")->callback([&exit_status] {
    finish(commands().platform_show(), exit_status);
  });
}

}  // namespace kelvane::qelmin
