// A download location as it may be shown in messages and status output.
#pragma once

#include <string>
#include <string_view>

namespace kelvane::common {

// `location` without credentials ("user:password@" after the scheme) and without a
// query or fragment, either of which may carry a token. Anything else is kept as given.
std::string location_for_display(std::string_view location);

}  // namespace kelvane::common
