#include "common/kelvane_root.hpp"

#include <cstdlib>

namespace kelvane::common {

const KelvaneRoot& kelvane_root() {
  static const KelvaneRoot root = [] {
    const char* env = std::getenv("KELVANE_ROOT");
    KelvaneRoot r;
    r.setting = (env && *env) ? env : "/";
    r.path = r.setting;
    while (!r.path.empty() && r.path.back() == '/') r.path.pop_back();
    return r;
  }();
  return root;
}

std::string under_kelvane_root(std::string_view relative) {
  std::string path = kelvane_root().path;
  path += '/';
  path += relative;
  return path;
}

}  // namespace kelvane::common
