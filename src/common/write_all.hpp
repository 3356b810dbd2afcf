// Writing a whole buffer to a descriptor: the one loop that goes on after a short
// write and repeats a write interrupted by a signal. Each caller says in its own words
// what failed; these give it the error number.
#pragma once

#include <string_view>

#include <sys/types.h>

namespace kelvane::common {

/// Writes all of `data` to `fd` at its position. Returns 0 when everything was
/// written, else the error number of the write that failed (EIO for a write that
/// wrote nothing).
[[nodiscard]] int write_all(int fd, std::string_view data) noexcept;

/// write_all() with pwrite(2), from `offset` on: the descriptor's position stays.
[[nodiscard]] int pwrite_all(int fd, std::string_view data, off_t offset) noexcept;

/// write_all() on a socket with send(2) and MSG_NOSIGNAL: a peer that has gone gives
/// EPIPE instead of killing the process with SIGPIPE.
[[nodiscard]] int send_all(int fd, std::string_view data) noexcept;

}  // namespace kelvane::common
