// Atomic replacement of a file's content, reading of regular files, and advisory locks
// that keep read-modify-write cycles of one file (or one host-wide command) apart.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace kelvane::common {

/// How replace_file_atomically put the new content in place.
enum class Replacement {
  renamed,             ///< a complete new file was renamed over the old one
  rewritten_in_place,  ///< the rename was impossible (EBUSY, EXDEV): the file was rewritten
};

/// Makes `content` the content of the file at `path` without ever leaving a torn file:
/// writes a temporary file in the same directory, flushes it to disk, gives it the
/// old file's mode and owner (0644 and the caller for a new file), renames it over the
/// old one and flushes the directory. A symbolic link at `path` is followed: its
/// target is replaced and the link stays. Throws std::system_error naming the path;
/// after a failure the old file is whole and no temporary file is left behind. A
/// target that cannot be opened for writing (permissions, a directory in the way)
/// fails before anything changes.
///
/// When the target cannot be renamed over because it is a mount point of its own (a
/// single bind-mounted file: EBUSY) or lies on another file system (EXDEV), the file
/// is rewritten in place from the complete new content and flushed; the result says
/// so. Only a failure in the middle of that rewrite can leave the file torn.
Replacement replace_file_atomically(const std::string& path, std::string_view content);

/// The content of a replacement, produced piece by piece: called with a function that
/// takes the next piece, it hands over the whole content in order. It may be called a
/// second time (for the rewrite in place) and must then produce the same content.
using ContentWriter = std::function<void(const std::function<void(std::string_view)>&)>;

/// replace_file_atomically() of content that is written as it is produced, so that no
/// copy of the whole of it needs to exist.
Replacement replace_file_atomically(const std::string& path, const ContentWriter& content);

/// The whole content of the regular file at `path` (a symbolic link to one is
/// followed). Anything else at the path (a FIFO, a device, a directory) is refused
/// without blocking. Throws std::runtime_error (std::system_error when a system call
/// fails) naming the path.
std::string read_whole_file(const std::string& path);

/// An exclusive advisory lock (flock) on an open lock file, released when the object
/// is destroyed. Move-only; a default-constructed lock holds nothing.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(int fd) : fd_(fd) {}
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

/// Locks the lock file that belongs to the file at `path` for one read-modify-write:
/// ".NAME.lock" beside the file that a symbolic link at `path` leads to, created (0600)
/// when missing and kept afterwards, so that the atomic replacement of the file does
/// not defeat the lock. Waits as long as another writer holds it. When the file's
/// directory does not exist there is nothing to protect and no lock is taken. Throws
/// std::system_error naming the lock file.
FileLock lock_for_update(const std::string& path);

/// Locks `lock_file` (created 0644 when missing; a symbolic link or anything but a
/// regular file there is refused) and writes the caller's process id into it. When
/// its directory does not exist, nothing is locked (and nothing created). When another
/// holder keeps it for longer than `wait`, throws std::runtime_error naming `what`,
/// the lock file and the holder's process id as the file records it.
FileLock lock_exclusive(const std::string& lock_file, std::chrono::milliseconds wait,
                        std::string_view what);

}  // namespace kelvane::common
