// Loading the command module, once the command line is parsed.
#pragma once

#include "commands_interface.hpp"

namespace kelvane::qelmin {

/// The module's commands, loaded on the first call (dlopen of kCommandsModule through
/// qelmin's run path). Throws UsageError, with the loader's reason on one line, when
/// the module cannot be loaded or is not of this qelmin's interface.
Commands& commands();

}  // namespace kelvane::qelmin
