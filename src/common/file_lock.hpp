// Advisory locks that keep read-modify-write cycles of one file (or one host-wide
// command) apart.
#pragma once

#include "common/fd.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace kelvane::common {

/// An exclusive advisory lock (flock) on an open lock file, released when the object
/// is destroyed (closing the last descriptor of the open file releases the flock).
/// Move-only; a default-constructed lock holds nothing.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(Fd fd) noexcept : fd_(std::move(fd)) {}
  bool held() const { return fd_.valid(); }
  /// The lock file's descriptor (-1 when nothing is held).
  int descriptor() const { return fd_.get(); }

 private:
  Fd fd_;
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
FileLock lock_exclusive(const std::string& lock_file, std::chrono::milliseconds wait, std::string_view what);

/// How lock_exclusive_waiting waits while another process holds the lock.
struct LockWaiting {
  std::chrono::milliseconds limit{0};
  /// Called once, when the lock is first found held, with what its holder wrote into it.
  std::function<void(const std::string& holder)> on_blocked;
  /// Asked at every pause; false ends the wait at once, without the lock.
  std::function<bool()> keep_waiting;
};

struct WaitedLock {
  FileLock lock;         ///< held, unless the wait timed out or was stopped
  std::string previous;  ///< what the last holder (or the present one, when not held) wrote
  bool waited = false;   ///< the lock was held by another when first tried
};

/// Locks `lock_file` as lock_exclusive does (created 0644; a symbolic link or anything
/// but a regular file is refused; throws std::system_error naming it, also when its
/// directory does not exist), waiting as `waiting` says, then replaces its content by
/// `content`.
WaitedLock lock_exclusive_waiting(const std::string& lock_file, const LockWaiting& waiting, std::string_view content);

}  // namespace kelvane::common
