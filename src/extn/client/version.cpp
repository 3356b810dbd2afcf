// The library's version, fixed when it is built.
#include <kelvane/extn/client.hpp>

namespace kelvane::extn {

const char* version() noexcept { return KELVANE_LIBRARY_VERSION; }

}  // namespace kelvane::extn
