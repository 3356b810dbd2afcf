#include "common/write_all.hpp"

#include <cerrno>
#include <cstddef>

#include <sys/socket.h>
#include <unistd.h>

namespace kelvane::common {

namespace {

// Calls `step(data, size, done)` (one write of `size` bytes at `data`, `done` bytes
// into the buffer) until the buffer is written or a write fails.
template <typename Step>
int write_loop(std::string_view data, Step step) noexcept {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = step(data.data() + done, data.size() - done, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

int write_all(int fd, std::string_view data) noexcept {
  return write_loop(data, [fd](const char* p, std::size_t size, std::size_t) { return ::write(fd, p, size); });
}

int pwrite_all(int fd, std::string_view data, off_t offset) noexcept {
  return write_loop(data, [fd, offset](const char* p, std::size_t size, std::size_t done) {
    return ::pwrite(fd, p, size, offset + static_cast<off_t>(done));
  });
}

int send_all(int fd, std::string_view data) noexcept {
  return write_loop(data,
                    [fd](const char* p, std::size_t size, std::size_t) { return ::send(fd, p, size, MSG_NOSIGNAL); });
}

}  // namespace kelvane::common
