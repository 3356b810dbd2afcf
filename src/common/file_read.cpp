#include "common/file_read.hpp"

#include "common/fd.hpp"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvane::common {

namespace {

// Reads `fd` to its end, or until it has given more than `max_size` bytes, into a
// string first sized from `size_hint` (one byte more, so that a file that has not
// grown is done by the first read that returns 0; files of /proc report no length).
std::string read_up_to(int fd, const std::string& failure, std::size_t size_hint, std::size_t max_size) {
  std::string content;
  const std::size_t limit = max_size == std::numeric_limits<std::size_t>::max() ? max_size : max_size + 1;
  content.resize(std::min(std::max<std::size_t>(size_hint + 1, 4096), limit));
  std::size_t used = 0;
  for (;;) {
    if (used == content.size()) {
      if (used >= limit) break;
      content.resize(std::min(limit - used > used ? 2 * used : limit, limit));
    }
    const ssize_t n = ::read(fd, content.data() + used, content.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), failure);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  content.resize(used);
  return content;
}

[[noreturn]] void too_large(const std::string& path, std::size_t max_size) {
  throw std::runtime_error("cannot read file " + path + ": larger than the limit of " + std::to_string(max_size) +
                           " bytes");
}

// The open descriptor of the regular file at `path`, and its length; an invalid
// descriptor when nothing exists there and `missing_ok`.
std::pair<Fd, std::size_t> open_regular(const std::string& path, bool missing_ok) {
  // O_NONBLOCK: opening a FIFO without a writer must not hang; it is refused below.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (missing_ok && (errno == ENOENT || errno == ENOTDIR)) return {Fd(), 0};
    throw std::system_error(errno, std::generic_category(), "cannot open file " + path);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw std::system_error(errno, std::generic_category(), "cannot read file " + path);
  if (!S_ISREG(st.st_mode)) throw std::runtime_error("cannot read file " + path + ": not a regular file");
  return {std::move(fd), static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0)};
}

}  // namespace

std::string read_all(int fd, const std::string& failure, std::size_t size_hint) {
  return read_up_to(fd, failure, size_hint, std::numeric_limits<std::size_t>::max());
}

std::string read_whole_file(const std::string& path) {
  const auto [fd, size] = open_regular(path, false);
  return read_all(fd.get(), "cannot read file " + path, size);
}

std::optional<std::string> read_file_if_present(const std::string& path, std::size_t max_size) {
  const auto [fd, size] = open_regular(path, true);
  if (!fd) return std::nullopt;
  // The length first, so that a huge (or sparse) file is refused before any of it is
  // read; then the read itself stops one byte past the limit, for a file that grows
  // or reports no length.
  if (size > max_size) too_large(path, max_size);
  std::string content = read_up_to(fd.get(), "cannot read file " + path, size, max_size);
  if (content.size() > max_size) too_large(path, max_size);
  return content;
}

}  // namespace kelvane::common
