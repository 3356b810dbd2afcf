// Atomic replacement of a file's content.
#pragma once

#include <string>
#include <string_view>

namespace kelvane::common {

/// Makes `content` the content of the file at `path` without ever leaving a torn file:
/// writes a temporary file in the same directory, flushes it to disk, gives it the
/// old file's mode and owner (0644 and the caller for a new file), renames it over the
/// old one and flushes the directory. A symbolic link at `path` is followed: its
/// target is replaced and the link stays. Throws std::system_error naming the path;
/// after a failure the old file is whole and no temporary file is left behind. A
/// target that cannot be opened for writing (permissions, a directory in the way)
/// fails before anything changes.
void replace_file_atomically(const std::string& path, std::string_view content);

/// The whole content of the file at `path`. Throws std::system_error naming the path.
std::string read_whole_file(const std::string& path);

}  // namespace kelvane::common
