#include "common/atomic_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvane::common {

namespace {

[[noreturn]] void fail(int error, const std::string& what, const std::string& path) {
  throw std::system_error(error, std::generic_category(), what + " " + path);
}

std::string directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows a chain of symbolic links at `path` (a dangling one included, so that the
// link's target gets created) and returns the final name, which is no link.
std::string resolve_links(const std::string& path, const std::string& original) {
  std::string current = path;
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    if (hops >= 40) fail(ELOOP, "cannot replace file", original);
    std::vector<char> buffer(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    const ssize_t n = ::readlink(current.c_str(), buffer.data(), buffer.size());
    if (n < 0) fail(errno, "cannot replace file", original);
    std::string target(buffer.data(), static_cast<std::size_t>(n));
    if (target.empty()) fail(ENOENT, "cannot replace file", original);
    if (target.front() != '/') target = directory_of(current).append("/").append(target);
    current = std::move(target);
  }
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result; close errors can carry a deferred write error.
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Removes the temporary file unless disarmed after the rename.
class TempGuard {
 public:
  explicit TempGuard(std::string name) : name_(std::move(name)) {}
  TempGuard(const TempGuard&) = delete;
  TempGuard& operator=(const TempGuard&) = delete;
  TempGuard& operator=(TempGuard&& other) noexcept {
    std::swap(name_, other.name_);
    return *this;
  }
  ~TempGuard() {
    if (!name_.empty()) ::unlink(name_.c_str());
  }
  void disarm() { name_.clear(); }

 private:
  std::string name_;
};

// Gives the complete unnamed file behind `fd` a fresh name starting with `prefix` and
// returns it. AT_EMPTY_PATH needs a capability; the /proc form works for everyone.
std::string link_unnamed(int fd, const std::string& prefix, const std::string& path) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned int suffix = 0;
    if (::getentropy(&suffix, sizeof suffix) != 0) fail(errno, "cannot replace file", path);
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", suffix);
    std::string name = prefix + hex;
    if (::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return name;
    if (errno != EEXIST &&
        ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
      return name;
    if (errno != EEXIST) fail(errno, "cannot replace file", path);
  }
  fail(EEXIST, "cannot replace file", path);
}

// Writes all of `piece` at the descriptor's position.
void write_all(int fd, std::string_view piece, const std::string& path) {
  const char* data = piece.data();
  std::size_t left = piece.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, "cannot replace file", path);
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Writes the content over the file at `target` from its first byte, cuts it to that
// length and flushes it: the fallback for a file that cannot be renamed over.
void rewrite_in_place(const std::string& target, const ContentWriter& content, const std::string& path) {
  const int raw = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) fail(errno, "cannot rewrite file", path);
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail(errno, "cannot rewrite file", path);
  if (!S_ISREG(st.st_mode)) fail(EINVAL, "cannot rewrite file", path);
  std::size_t done = 0;
  content([&](std::string_view piece) {
    std::size_t written = 0;
    while (written < piece.size()) {
      const ssize_t n = ::pwrite(fd.get(), piece.data() + written, piece.size() - written,
                                 static_cast<off_t>(done + written));
      if (n < 0) {
        if (errno == EINTR) continue;
        fail(errno, "cannot rewrite file", path);
      }
      written += static_cast<std::size_t>(n);
    }
    done += written;
  });
  if (::ftruncate(fd.get(), static_cast<off_t>(done)) != 0) fail(errno, "cannot rewrite file", path);
  if (::fsync(fd.get()) != 0) fail(errno, "cannot rewrite file", path);
  if (fd.close() != 0) fail(errno, "cannot rewrite file", path);
}

// Opens (creating it with `mode`) the lock file at `lock_file`, never through a
// symbolic link, and checks that it is a regular file.
int open_lock_file(const std::string& lock_file, mode_t mode) {
  const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  struct stat st {};
  const int error = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
  if (error == 0) return fd;
  ::close(fd);
  errno = error;
  return -1;
}

}  // namespace

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  // Closing the last descriptor of the open file releases the flock.
  if (fd_ >= 0) ::close(fd_);
}

FileLock lock_for_update(const std::string& path) {
  const std::string target = resolve_links(path, path);
  const std::string lock_file = directory_of(target) + "/." + base_of(target) + ".lock";
  const int fd = open_lock_file(lock_file, 0600);
  if (fd < 0) {
    if (errno == ENOENT) return FileLock();  // no directory: no file to protect
    fail(errno, "cannot open lock file", lock_file);
  }
  FileLock lock(fd);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) fail(errno, "cannot lock", lock_file);
  }
  return lock;
}

FileLock lock_exclusive(const std::string& lock_file, std::chrono::milliseconds wait,
                        std::string_view what) {
  const int fd = open_lock_file(lock_file, 0644);
  if (fd < 0) {
    if (errno == ENOENT) return FileLock();  // no directory: nothing there to protect
    fail(errno, "cannot open lock file", lock_file);
  }
  FileLock lock(fd);

  // flock has no time-out: try without blocking, with short pauses, until `wait` is up.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(5);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) fail(errno, "cannot lock", lock_file);
    if (std::chrono::steady_clock::now() >= deadline) {
      char buffer[32] = {};
      const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
      std::string holder = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
      while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
      const bool numeric = !holder.empty() && holder.find_first_not_of("0123456789") == std::string::npos;
      std::string message(what);
      message += " is running: ";
      message += numeric ? "process " + holder : std::string("another process");
      message += " holds the lock " + lock_file + "; try again when it has finished";
      throw std::runtime_error(message);
    }
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(100)) pause *= 2;
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
    fail(errno, "cannot write the process id into lock file", lock_file);
  return lock;
}

Replacement replace_file_atomically(const std::string& path, std::string_view content) {
  return replace_file_atomically(path, [content](const std::function<void(std::string_view)>& put) { put(content); });
}

Replacement replace_file_atomically(const std::string& path, const ContentWriter& content) {
  const std::string target = resolve_links(path, path);

  // The old file decides mode and owner; it must be writable as it is, so that a
  // target that cannot be written fails here, before anything changes.
  struct stat old {};
  bool exists = false;
  {
    const int fd = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      Fd guard(fd);
      if (::fstat(fd, &old) != 0) fail(errno, "cannot replace file", path);
      if (!S_ISREG(old.st_mode)) fail(EINVAL, "cannot replace file", path);
      exists = true;
    } else if (errno != ENOENT) {
      fail(errno, "cannot replace file", path);
    }
  }

  const std::string dir = directory_of(target);
  // The new content is written into an unnamed file (O_TMPFILE) and given a name only
  // once it is complete, so a writer killed part-way leaves nothing behind. Where the
  // file system has no unnamed files, a named temporary file is used instead.
  std::string temp;
  int raw = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  const bool unnamed = raw >= 0;
  if (!unnamed) {
    temp = dir + "/." + base_of(target) + ".tmpXXXXXX";
    raw = ::mkostemp(temp.data(), O_CLOEXEC);
    if (raw < 0) fail(errno, "cannot replace file", path);
  }
  Fd fd(raw);
  TempGuard temp_guard(temp);

  const mode_t mode = exists ? (old.st_mode & 07777) : 0644;
  if (::fchmod(fd.get(), mode) != 0) fail(errno, "cannot replace file", path);
  if (exists) {
    struct stat mine {};
    if (::fstat(fd.get(), &mine) != 0) fail(errno, "cannot replace file", path);
    if ((mine.st_uid != old.st_uid || mine.st_gid != old.st_gid) &&
        ::fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
      fail(errno, "cannot replace file", path);
    }
    // fchown may clear set-id bits; put the mode back after it.
    if (::fchmod(fd.get(), mode) != 0) fail(errno, "cannot replace file", path);
  }

  content([&](std::string_view piece) { write_all(fd.get(), piece, path); });
  if (::fsync(fd.get()) != 0) fail(errno, "cannot replace file", path);
  if (unnamed) {
    temp = link_unnamed(fd.get(), dir + "/." + base_of(target) + ".tmp", path);
    temp_guard = TempGuard(temp);
  }
  if (fd.close() != 0) fail(errno, "cannot replace file", path);

  if (::rename(temp.c_str(), target.c_str()) != 0) {
    // A bind-mounted single file (EBUSY) or one from another file system (EXDEV)
    // cannot be renamed over; its content can still be rewritten. The guard removes
    // the temporary file.
    if (!exists || (errno != EBUSY && errno != EXDEV)) fail(errno, "cannot replace file", path);
    rewrite_in_place(target, content, path);
    return Replacement::rewritten_in_place;
  }
  temp_guard.disarm();

  // Flush the directory so that the rename itself survives a crash.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) fail(errno, "cannot flush directory of", path);
  Fd dir_guard(dir_fd);
  if (::fsync(dir_fd) != 0 && errno != EINVAL) fail(errno, "cannot flush directory of", path);
  return Replacement::renamed;
}

std::string read_whole_file(const std::string& path) {
  // O_NONBLOCK: opening a FIFO without a writer must not hang; it is refused below.
  const int raw = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) fail(errno, "cannot open file", path);
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail(errno, "cannot read file", path);
  if (!S_ISREG(st.st_mode)) throw std::runtime_error("cannot read file " + path + ": not a regular file");
  // Straight into the string, sized from the file's length (one byte more, so that a
  // file that has not grown is done by the first read that returns 0), and grown if
  // the file turns out longer (files of /proc report no length).
  std::string content;
  content.resize(std::max<std::size_t>(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 1, 4096));
  std::size_t used = 0;
  for (;;) {
    if (used == content.size()) content.resize(2 * content.size());
    const ssize_t n = ::read(fd.get(), content.data() + used, content.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, "cannot read file", path);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  content.resize(used);
  return content;
}

}  // namespace kelvane::common
