// The link between a dry run and the child it starts. Plan mode turns a command into a
// rehearsal that changes nothing; a real run must never be turned into one by its
// environment. So the child takes plan mode only when it holds the parent's end of a
// socket pair (KELVANE_DRY_RUN_FD): the socket's peer is its own parent, running the
// same program as the same user, and the parent wrote into it the root and the plan
// file that the child's environment names.
#pragma once

#include "common/fd.hpp"

#include <string>

namespace kelvane::common {

inline constexpr const char* kDryRunFdVariable = "KELVANE_DRY_RUN_FD";

/// The parent's side: `child_end` is to be inherited by the child (not close-on-exec)
/// and named in its environment as KELVANE_DRY_RUN_FD; `parent_end` is kept open
/// until the child has ended.
struct DryRunLink {
  Fd parent_end;
  Fd child_end;
};

/// Makes the link for a child that runs with KELVANE_ROOT=`root` and
/// KELVANE_PLAN_FILE=`plan_file`. Throws std::system_error when it cannot.
DryRunLink make_dry_run_link(const std::string& root, const std::string& plan_file);

/// Why this process is not the child of a dry run of this same program, with the
/// root and plan file of its environment; "" when it is. The descriptor is made
/// close-on-exec, so that the programs the child runs do not hold it.
std::string dry_run_child_problem();

}  // namespace kelvane::common
