// Path helpers shared by the atomic replacement of a file and its update lock: both
// work on the file that a chain of symbolic links leads to, and on its directory. And
// the name of the agent commands' lock, which the agent library takes and qelmin's dry
// run checks.
#pragma once

#include <string>

namespace kelvane::common {

/// The lock file's own name.
inline constexpr const char* kCommandLockName = "agent-commands.lock";

/// The lock that the agent's install, refresh-config and uninstall take, so that they
/// run one at a time on a host: kCommandLockName beside the manifest `user_config_file`.
std::string command_lock_file(const std::string& user_config_file);

}  // namespace kelvane::common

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
