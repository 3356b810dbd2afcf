// Reading whole files: the one reader of a file's complete content.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>

namespace kelvane::common {

/// Everything left to read from the open descriptor `fd`, in one string; `size_hint`
/// (the file's length, when known) sizes it in advance. When a read fails, throws
/// std::system_error with `failure` as its message ("cannot read file PATH", say).
std::string read_all(int fd, const std::string& failure, std::size_t size_hint = 0);

/// The whole content of the regular file at `path` (a symbolic link to one is
/// followed). Anything else at the path (a FIFO, a device, a directory) is refused
/// without blocking. Throws std::runtime_error (std::system_error when a system call
/// fails) naming the path.
std::string read_whole_file(const std::string& path);

/// read_whole_file(), except that a path where nothing exists gives nullopt: only
/// ENOENT (no such file, or a dangling symbolic link) and ENOTDIR (a directory on the
/// way is a file) count as missing. A file that exists but cannot be opened or read
/// (no permission, an I/O error), anything that is not a regular file, and a file
/// longer than `max_size` bytes throw, naming the path and the reason.
std::optional<std::string> read_file_if_present(const std::string& path,
                                                std::size_t max_size = std::numeric_limits<std::size_t>::max());

}  // namespace kelvane::common
