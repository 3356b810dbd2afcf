// The state checks of status.cpp that the other command handlers run first.
#pragma once

namespace kelvane::agent::detail {

/// Ends the process with status 1, after logging why, unless the agent is installed
/// and configured. The install check comes first.
void require_installed_and_configured();

}  // namespace kelvane::agent::detail
