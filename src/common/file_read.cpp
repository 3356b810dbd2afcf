#include "common/file_read.hpp"

#include "common/fd.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvane::common {

namespace {

// Reads `fd` to its end into `buffer` from offset 0, growing it (buffer.grow()) when it
// is full, and returns how many bytes were read.
template <typename Buffer>
std::size_t read_into(int fd, const std::string& failure, Buffer& buffer) {
  std::size_t used = 0;
  for (;;) {
    if (used == buffer.capacity()) buffer.grow(used);
    const ssize_t n = ::read(fd, buffer.data() + used, buffer.capacity() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), failure);
    }
    if (n == 0) return used;
    used += static_cast<std::size_t>(n);
  }
}

// The first size: from the hint, one byte more, so that a file that has not grown is
// done by the first read that returns 0 (files of /proc report no length).
std::size_t first_size(std::size_t size_hint) { return std::max<std::size_t>(size_hint + 1, 4096); }

// A string read into straight, its whole size usable.
class StringBuffer {
 public:
  explicit StringBuffer(std::size_t size) { content_.resize(size); }
  char* data() noexcept { return content_.data(); }
  std::size_t capacity() const noexcept { return content_.size(); }
  void grow(std::size_t /*used*/) { content_.resize(2 * content_.size()); }
  std::string take(std::size_t used) {
    content_.resize(used);
    return std::move(content_);
  }

 private:
  std::string content_;
};

// A block that is not zero-filled; grown by copying what was read into a larger one.
class BytesBuffer {
 public:
  explicit BytesBuffer(std::size_t size) : data_(allocate_bytes(size)), capacity_(size) {}
  char* data() noexcept { return data_.get(); }
  std::size_t capacity() const noexcept { return capacity_; }
  void grow(std::size_t used) {
    BlockBytes larger = allocate_bytes(2 * capacity_);
    std::memcpy(larger.get(), data_.get(), used);
    data_ = std::move(larger);
    capacity_ *= 2;
  }
  FileBytes take(std::size_t used) { return FileBytes{std::move(data_), used}; }

 private:
  BlockBytes data_;
  std::size_t capacity_;
};

// The open descriptor of the regular file at `path`, and its length.
std::pair<Fd, std::size_t> open_regular(const std::string& path) {
  // O_NONBLOCK: opening a FIFO without a writer must not hang; it is refused below.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) throw std::system_error(errno, std::generic_category(), "cannot open file " + path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw std::system_error(errno, std::generic_category(), "cannot read file " + path);
  if (!S_ISREG(st.st_mode)) throw std::runtime_error("cannot read file " + path + ": not a regular file");
  return {std::move(fd), static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0)};
}

}  // namespace

std::string read_all(int fd, const std::string& failure, std::size_t size_hint) {
  StringBuffer buffer(first_size(size_hint));
  return buffer.take(read_into(fd, failure, buffer));
}

std::string read_whole_file(const std::string& path) {
  const auto [fd, size] = open_regular(path);
  return read_all(fd.get(), "cannot read file " + path, size);
}

FileBytes read_whole_file_bytes(const std::string& path) {
  const auto [fd, size] = open_regular(path);
  BytesBuffer buffer(first_size(size));
  return buffer.take(read_into(fd.get(), "cannot read file " + path, buffer));
}

}  // namespace kelvane::common
