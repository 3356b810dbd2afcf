// Platform facts: marker files under the root, and the package database.
#include "toolkit_internal.hpp"

#include "common/process.hpp"
#include "common/shell_quote.hpp"

#include <sys/stat.h>

#include <stdexcept>

namespace kelvane::toolkit {

namespace {

// Anything at the marker path counts, even a dangling link.
bool marker_present(std::string_view relative) {
  const std::string path = detail::root_path(relative);
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

bool is_enterprise_instance() { return marker_present(detail::rel::kEnterpriseMarker); }
bool is_nimbrel_instance() { return marker_present(detail::rel::kNimbrelMarker); }
bool is_docker() { return marker_present(detail::rel::kContainerMarker); }

bool is_agent_installed() {
  detail::require_usable_root();
  const std::string query = "rpm -q " + common::shell_quote(RPM_NAME);
  if (const std::optional<bool> planned = detail::plan_installed_answer()) {
    detail::plan_query(query, *planned, true);
    return *planned;
  }
  const common::ProcessResult asked = common::run_shell_capture(query);
  // Only rpm's own answer counts: a shell that could not run it, or rpm ended by a
  // signal, says nothing about the package.
  if (detail::not_run(asked.status) || asked.status > 128) {
    std::string message = "cannot tell whether " + RPM_NAME + " is installed: command rpm ended with exit status " +
                          std::to_string(asked.status);
    if (const std::string line = detail::last_line(asked.err); !line.empty()) message += ": " + line;
    throw std::runtime_error(message);
  }
  const bool installed = asked.status == 0;
  detail::plan_query(query, installed, false);
  return installed;
}

}  // namespace kelvane::toolkit
