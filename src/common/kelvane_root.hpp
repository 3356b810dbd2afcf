// KELVANE_ROOT: the directory under which both platform stand-ins keep their built-in
// paths, so that a sandbox or a test can stand in for "/".
#pragma once

#include <string>
#include <string_view>

namespace kelvane::common {

struct KelvaneRoot {
  std::string setting;  // KELVANE_ROOT as given; "/" when it is unset or empty
  std::string path;     // the setting without its trailing slashes ("" stands for "/")
};

/// KELVANE_ROOT, read once on first use (each library that links this reads it for
/// itself, when it first needs a path). Nothing is refused here: a layer that puts its
/// paths into command lines checks the setting itself.
const KelvaneRoot& kelvane_root();

/// `relative` (no leading slash) below kelvane_root().path.
std::string under_kelvane_root(std::string_view relative);

}  // namespace kelvane::common
