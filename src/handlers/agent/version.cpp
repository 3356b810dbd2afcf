// The library's version, fixed when it is built.
#include <kelvane/handlers/agent.hpp>

namespace kelvane::agent {

const char* version() noexcept { return KELVANE_LIBRARY_VERSION; }

}  // namespace kelvane::agent
