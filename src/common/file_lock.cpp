#include "common/file_lock.hpp"

#include "common/file_paths.hpp"

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvane::common {

namespace {

[[noreturn]] void fail(int error, const std::string& what, const std::string& path) {
  throw std::system_error(error, std::generic_category(), what + " " + path);
}

// Opens (creating it with `mode`) the lock file at `lock_file`, never through a
// symbolic link, and checks that it is a regular file.
Fd open_lock_file(const std::string& lock_file, mode_t mode) {
  Fd fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd) return fd;
  struct stat st {};
  const int error = ::fstat(fd.get(), &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
  if (error == 0) return fd;
  fd.reset();
  errno = error;
  return fd;
}

}  // namespace

FileLock lock_for_update(const std::string& path) {
  const std::string target = detail::resolve_links(path);
  const std::string lock_file = detail::directory_of(target) + "/." + detail::base_of(target) + ".lock";
  Fd fd = open_lock_file(lock_file, 0600);
  if (!fd) {
    if (errno == ENOENT) return FileLock();  // no directory: no file to protect
    fail(errno, "cannot open lock file", lock_file);
  }
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) fail(errno, "cannot lock", lock_file);
  }
  return FileLock(std::move(fd));
}

FileLock lock_exclusive(const std::string& lock_file, std::chrono::milliseconds wait, std::string_view what) {
  Fd lock_fd = open_lock_file(lock_file, 0644);
  if (!lock_fd) {
    if (errno == ENOENT) return FileLock();  // no directory: nothing there to protect
    fail(errno, "cannot open lock file", lock_file);
  }
  const int fd = lock_fd.get();
  FileLock lock(std::move(lock_fd));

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

WaitedLock lock_exclusive_waiting(const std::string& lock_file, const LockWaiting& waiting, std::string_view content) {
  Fd lock_fd = open_lock_file(lock_file, 0644);
  // A user who may read the lock file but not write it still takes the lock (flock
  // needs no write access); its mark is then not written.
  bool writable = true;
  if (!lock_fd && errno == EACCES) {
    lock_fd = Fd(::open(lock_file.c_str(), O_RDONLY | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (lock_fd && (::fstat(lock_fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
      lock_fd.reset();
      errno = EINVAL;
    }
    if (!lock_fd) errno = EACCES;
    writable = false;
  }
  if (!lock_fd) fail(errno, "cannot open lock file", lock_file);
  const int fd = lock_fd.get();
  const auto read_content = [&] {
    std::string text;
    char buffer[512];
    for (off_t offset = 0;;) {
      const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || text.size() > 4096) break;
      text.append(buffer, static_cast<std::size_t>(n));
      offset += n;
    }
    return text;
  };

  WaitedLock result;
  const auto deadline = std::chrono::steady_clock::now() + waiting.limit;
  auto pause = std::chrono::milliseconds(5);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) fail(errno, "cannot lock", lock_file);
    if (!result.waited) {
      result.waited = true;
      if (waiting.on_blocked) waiting.on_blocked(read_content());
    }
    if (std::chrono::steady_clock::now() >= deadline || (waiting.keep_waiting && !waiting.keep_waiting())) {
      result.previous = read_content();
      return result;
    }
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(100)) pause *= 2;
  }
  result.previous = read_content();
  if (writable && (::ftruncate(fd, 0) != 0 ||
                   ::pwrite(fd, content.data(), content.size(), 0) != static_cast<ssize_t>(content.size())))
    fail(errno, "cannot write the holder into lock file", lock_file);
  result.lock = FileLock(std::move(lock_fd));
  return result;
}

}  // namespace kelvane::common
