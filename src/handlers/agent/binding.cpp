// The values taken from the toolkit at load. They live in this one translation unit so
// that they are initialised in the order written; the toolkit's own globals are ready
// before, since the toolkit is a dependency of this library and is initialised first.
#include "binding.hpp"

#include <cstdlib>
#include <filesystem>

namespace kelvane::agent::detail {

const std::shared_ptr<toolkit::ConfigView> tvr_config = toolkit::tvr_config;
const toolkit::Logger logger = toolkit::get_tvr_logger("kelvane.handlers.agent");
const std::string default_user_config_file = toolkit::TESSIVAR_USER_CONFIG_FILE;
const std::string default_config_file = toolkit::TESSIVAR_CONFIG_FILE;
const std::string command_lock_file =
    std::filesystem::path(toolkit::TESSIVAR_USER_CONFIG_FILE).parent_path().append("agent-commands.lock").string();

void exit_process(int status) {
  if (logger) logger->flush();
  std::exit(status);
}

}  // namespace kelvane::agent::detail
