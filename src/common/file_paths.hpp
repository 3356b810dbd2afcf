// Path helpers shared by the atomic replacement of a file and its update lock: both
// work on the file that a chain of symbolic links leads to, and on its directory.
#pragma once

#include <string>

namespace kelvane::common::detail {

/// The directory part of `path` ("." when it has none, "/" for a file at the root).
std::string directory_of(const std::string& path);
/// The last component of `path`.
std::string base_of(const std::string& path);
/// Follows a chain of symbolic links at `path` (a dangling one included, so that the
/// link's target gets created) and returns the final name, which is no link. Throws
/// std::system_error "cannot replace file PATH" (too many links, an unreadable or
/// empty link).
std::string resolve_links(const std::string& path);

}  // namespace kelvane::common::detail
