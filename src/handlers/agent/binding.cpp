// The values taken from the toolkit at load. They live in this one translation unit so
// that they are initialised in the order written; the toolkit's own globals are ready
// before, since the toolkit is a dependency of this library and is initialised first.
#include "binding.hpp"
#include "lifecycle_state.hpp"

#include "common/file_paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <filesystem>

namespace kelvane::agent::detail {

std::shared_ptr<toolkit::ConfigView> tvr_config = toolkit::tvr_config;
const toolkit::Logger logger = toolkit::get_tvr_logger("kelvane.handlers.agent");
const std::string default_user_config_file = toolkit::TESSIVAR_USER_CONFIG_FILE;
const std::string default_config_file = toolkit::TESSIVAR_CONFIG_FILE;
const std::string command_lock_file = common::command_lock_file(toolkit::TESSIVAR_USER_CONFIG_FILE);
const std::string lock_content_at_load = read_lock_content_at_load();

void reload_config_view() {
  const std::string& path = toolkit::TESSIVAR_CONFIG_FILE;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    if (tvr_config) *tvr_config = toolkit::ConfigView();
    return;
  }
  toolkit::ConfigView fresh;
  try {
    fresh = toolkit::GenericConfigReader().reader_ini({path});
  } catch (const std::exception& e) {
    fresh = toolkit::ConfigView::unusable(std::string("the agent configuration cannot be used: ") + e.what());
  }
  if (tvr_config) {
    *tvr_config = std::move(fresh);
  } else {
    tvr_config = std::make_shared<toolkit::ConfigView>(std::move(fresh));
  }
}

void exit_process(int status) {
  // A state query that SIGTERM or SIGINT cut short may be why the command ends here:
  // the signal then decides how the process ends.
  exit_if_interrupted();
  if (logger) logger->flush();
  std::exit(status);
}

}  // namespace kelvane::agent::detail
