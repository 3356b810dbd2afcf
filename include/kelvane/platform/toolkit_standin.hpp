// What the toolkit stand-in offers beyond <kelvane/platform/toolkit.hpp>. The agent
// library binds these names weakly: it loads against a platform layer without them
// and then does without (it says so where that leaves something undone).
#pragma once

#include <kelvane/platform/toolkit_export.h>

namespace kelvane::toolkit {

/// Removes the sudo rule that assign_sudoers wrote for TESSIVAR_USER; a missing file
/// is not an error. Throws naming the file when it cannot be removed.
KELVANE_TOOLKIT_EXPORT void revoke_sudoers();

/// Removes the temporary files that a writer killed in the middle of a replacement
/// left beside the files this layer writes for the agent (repository file, sudo rule,
/// metrics settings, scheduled job, staged plug-ins and countermeasures). Returns how
/// many it removed.
KELVANE_TOOLKIT_EXPORT unsigned remove_leftovers_of_killed_runs();

}  // namespace kelvane::toolkit
