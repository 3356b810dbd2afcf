// Names of the toolkit stand-in beyond what every platform layer supplies
// (<kelvane/platform/toolkit_standin.hpp>). They are bound weakly, so that the agent
// loads against a layer without them; an absent name is null. Include this header
// only in the files that call them: a strong reference elsewhere would make the
// binding strong again.
#pragma once

namespace kelvane::toolkit {
void revoke_sudoers() __attribute__((weak));
unsigned remove_leftovers_of_killed_runs() __attribute__((weak));
}  // namespace kelvane::toolkit
