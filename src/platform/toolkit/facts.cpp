// Platform facts: marker files under the root, and the package database.
#include "toolkit_internal.hpp"

#include "common/process.hpp"
#include "common/shell_quote.hpp"

#include <sys/stat.h>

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
  const bool installed = common::run_shell(query + " </dev/null >/dev/null 2>&1") == 0;
  detail::plan_query(query, installed, false);
  return installed;
}

}  // namespace kelvane::toolkit
