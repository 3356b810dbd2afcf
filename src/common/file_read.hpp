// Reading whole files: the one reader of a file's complete content.
#pragma once

#include "common/large_block.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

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

/// A file's content in a block that was not zero-filled before the read (for large
/// files read only to be parsed, where filling it first costs as much as the parse's
/// own scan of it).
struct FileBytes {
  BlockBytes data;
  std::size_t size = 0;
  std::string_view view() const noexcept { return {data.get(), size}; }
};

/// read_whole_file(), into FileBytes.
FileBytes read_whole_file_bytes(const std::string& path);

}  // namespace kelvane::common
