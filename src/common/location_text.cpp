#include "common/location_text.hpp"

namespace kelvane::common {

std::string location_for_display(std::string_view location) {
  std::string shown(location.substr(0, location.find_first_of("?#")));
  const auto scheme_end = shown.find("://");
  if (scheme_end != std::string::npos) {
    const auto host_start = scheme_end + 3;
    const auto authority_end = shown.find('/', host_start);
    const auto at = shown.rfind('@', authority_end == std::string::npos ? shown.npos : authority_end);
    if (at != std::string::npos && at >= host_start) shown.erase(host_start, at + 1 - host_start);
  }
  return shown;
}

}  // namespace kelvane::common
