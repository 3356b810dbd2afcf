#include "common/file_read.hpp"

#include "common/fd.hpp"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvane::common {

std::string read_all(int fd, const std::string& failure, std::size_t size_hint) {
  // Straight into the string, sized from the hint (one byte more, so that a file that
  // has not grown is done by the first read that returns 0), and grown if there is
  // more (files of /proc report no length).
  std::string content;
  content.resize(std::max<std::size_t>(size_hint + 1, 4096));
  std::size_t used = 0;
  for (;;) {
    if (used == content.size()) content.resize(2 * content.size());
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

std::string read_whole_file(const std::string& path) {
  // O_NONBLOCK: opening a FIFO without a writer must not hang; it is refused below.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) throw std::system_error(errno, std::generic_category(), "cannot open file " + path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw std::system_error(errno, std::generic_category(), "cannot read file " + path);
  if (!S_ISREG(st.st_mode)) throw std::runtime_error("cannot read file " + path + ": not a regular file");
  return read_all(fd.get(), "cannot read file " + path, static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0));
}

}  // namespace kelvane::common
