#include "common/atomic_file.hpp"

#include "common/fd.hpp"
#include "common/file_paths.hpp"
#include "common/write_all.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvane::common {

namespace {

using detail::base_of;
using detail::directory_of;

[[noreturn]] void fail(int error, const std::string& what, const std::string& path) {
  throw std::system_error(error, std::generic_category(), what + " " + path);
}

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

// The mode of a new file: 0666 less the process's umask, as open() with O_CREAT gives
// it. The umask is read from /proc (reading it with umask() means setting it, which
// races with other threads); where /proc does not show it, umask() it is.
mode_t new_file_mode() {
  if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    std::optional<unsigned long> mask;
    while (!mask && std::fgets(line, sizeof line, status) != nullptr) {
      if (std::strncmp(line, "Umask:", 6) != 0) continue;
      char* end = nullptr;
      const unsigned long value = std::strtoul(line + 6, &end, 8);
      if (end != line + 6) mask = value;
    }
    std::fclose(status);
    if (mask) return static_cast<mode_t>(0666 & ~*mask);
  }
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return 0666 & ~mask;
}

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
    if (errno != EEXIST && ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
      return name;
    if (errno != EEXIST) fail(errno, "cannot replace file", path);
  }
  fail(EEXIST, "cannot replace file", path);
}

// Makes sure that the first `size` bytes of the file behind `fd` have their space on
// disk, without changing its length or content. Throws when they cannot have it (a
// full file system: ENOSPC), leaving the file as it was.
void reserve_space(int fd, std::size_t size, const struct stat& st, const std::string& path) {
  if (size == 0) return;
  int error = 0;
  do {
    error = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0 ? 0 : errno;
  } while (error == EINTR);
  if (error == EOPNOTSUPP || error == ENOSYS) {
    // A file system without fallocate: the C library's emulation writes a zero byte
    // into each block that has none yet (never over data), growing the file as it
    // goes; on failure the old length is put back.
    do {
      error = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
    } while (error == EINTR);
  }
  if (error == 0) return;
  // Blocks reserved before the failure are given back and the old length is put
  // back; the failure reported is the reservation's.
  const int restored = ::ftruncate(fd, st.st_size);
  (void)restored;
  fail(error, "cannot rewrite file", path);
}

// Writes the content over the file at `target` from its first byte, cuts it to that
// length and flushes it: the fallback for a file that cannot be renamed over. The
// whole new length (`size`) is reserved first, so that a full file system fails the
// rewrite before any old byte is overwritten.
void rewrite_in_place(const std::string& target, const ContentWriter& content, std::size_t size,
                      const std::string& path) {
  Fd fd(::open(target.c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) fail(errno, "cannot rewrite file", path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail(errno, "cannot rewrite file", path);
  if (!S_ISREG(st.st_mode)) fail(EINVAL, "cannot rewrite file", path);
  reserve_space(fd.get(), size, st, path);
  std::size_t done = 0;
  content([&](std::string_view piece) {
    if (const int error = pwrite_all(fd.get(), piece, static_cast<off_t>(done)); error != 0)
      fail(error, "cannot rewrite file", path);
    done += piece.size();
  });
  if (::ftruncate(fd.get(), static_cast<off_t>(done)) != 0) fail(errno, "cannot rewrite file", path);
  if (::fsync(fd.get()) != 0) fail(errno, "cannot rewrite file", path);
  if (fd.close() != 0) fail(errno, "cannot rewrite file", path);
}

}  // namespace

std::string rewritten_in_place_note(const std::string& path) {
  return path +
         " cannot be renamed over (a mount point of its own or on another file system): rewritten in place, "
         "which is not atomic (its space was reserved first, but a crash during the rewrite can leave it torn)";
}

Replacement replace_file_atomically(const std::string& path, std::string_view content) {
  return replace_file_atomically(path, [content](const std::function<void(std::string_view)>& put) { put(content); });
}

Replacement replace_file_atomically(const std::string& path, const ContentWriter& content) {
  const std::string target = detail::resolve_links(path);

  // The old file decides mode and owner; it must be writable as it is, so that a
  // target that cannot be written fails here, before anything changes.
  struct stat old {};
  bool exists = false;
  {
    const Fd fd(::open(target.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd) {
      if (::fstat(fd.get(), &old) != 0) fail(errno, "cannot replace file", path);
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

  const mode_t mode = exists ? (old.st_mode & 07777) : new_file_mode();
  if (::fchmod(fd.get(), mode) != 0) fail(errno, "cannot replace file", path);
  if (exists) {
    struct stat mine {};
    if (::fstat(fd.get(), &mine) != 0) fail(errno, "cannot replace file", path);
    if ((mine.st_uid != old.st_uid || mine.st_gid != old.st_gid) && ::fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
      fail(errno, "cannot replace file", path);
    }
    // fchown may clear set-id bits; put the mode back after it.
    if (::fchmod(fd.get(), mode) != 0) fail(errno, "cannot replace file", path);
  }

  std::size_t size = 0;
  content([&](std::string_view piece) {
    if (const int error = write_all(fd.get(), piece); error != 0) fail(error, "cannot replace file", path);
    size += piece.size();
  });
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
    rewrite_in_place(target, content, size, path);
    return Replacement::rewritten_in_place;
  }
  temp_guard.disarm();

  // Flush the directory so that the rename itself survives a crash.
  const Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) fail(errno, "cannot flush directory of", path);
  if (::fsync(dir_fd.get()) != 0 && errno != EINVAL) fail(errno, "cannot flush directory of", path);
  return Replacement::renamed;
}

}  // namespace kelvane::common
