// What the toolkit stand-in offers beyond <kelvane/platform/toolkit.hpp>; a platform
// layer need not supply any of it. The agent library binds revoke_sudoers and
// remove_leftovers_of_killed_runs weakly: it loads against a layer without them and
// then does without (it says so where that leaves something undone). The other names
// are for the tools built with the stand-in (qelmin); the agent never binds them.
#pragma once

#include <kelvane/platform/toolkit_export.h>

#include <string>
#include <vector>

namespace kelvane::toolkit {

/// Removes the sudo rule that assign_sudoers wrote for TESSIVAR_USER; a missing file
/// is not an error. Throws naming the file when it cannot be removed.
KELVANE_TOOLKIT_EXPORT void revoke_sudoers();

/// Removes the temporary files that a writer killed in the middle of a replacement
/// left beside the files this layer writes for the agent (repository file, sudo rule,
/// metrics settings, scheduled job, staged plug-ins and countermeasures). Returns how
/// many it removed.
KELVANE_TOOLKIT_EXPORT unsigned remove_leftovers_of_killed_runs();

// ---- Logging ----

/// For tools that refuse a bad setting: empty when KELVANE_LOG_LEVEL is unset or one
/// of debug, info, warning, error; otherwise why it is refused (loggers then log at
/// info and say so once).
KELVANE_TOOLKIT_EXPORT std::string log_level_problem();

// ---- Plan mode (for qelmin's dry runs) ----

/// The plan file named by KELVANE_PLAN_FILE when the layer loaded, "" when plan mode
/// is off. In plan mode (only on a sandbox root, which a dry run makes as a scratch
/// copy), every command line is appended to that file, NUL-terminated, as "run CMD"
/// (plain file work on the copy: cp, sed -i, rm -f, wget -O into the root; it runs),
/// "skip CMD" (anything else: recorded and answered as success, never run) or
/// "query TEXT" (the package query with its answer). The value after
/// "--customer-key" is written as <customer-key>. After a recorded installer run or
/// package erase, is_agent_installed answers as that command would have left it.
KELVANE_TOOLKIT_EXPORT const std::string& plan_file();

/// Every path under the root that this layer and the agent read or write (files and
/// whole directories), for a dry run's scratch copy. Throws when the root is refused.
KELVANE_TOOLKIT_EXPORT std::vector<std::string> planned_paths();

}  // namespace kelvane::toolkit
