// The installer's private temporary directory. The checks work on an open descriptor
// (O_NOFOLLOW), so the path cannot be swapped for a link between check and use.
#include "toolkit_internal.hpp"

#include "common/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace kelvane::toolkit {

namespace {

[[noreturn]] void refuse(const std::string& dir, const std::string& why) {
  throw std::runtime_error("refusing temporary directory " + dir + ": " + why);
}

[[noreturn]] void fail_errno(const std::string& what, const std::string& dir) {
  throw std::system_error(errno, std::generic_category(), what + " " + dir);
}

// Why `dir`, which exists, cannot be opened as a directory of its own.
[[noreturn]] void refuse_existing(const std::string& dir) {
  const int saved = errno;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) refuse(dir, "it is a symbolic link");
    if (!S_ISDIR(st.st_mode)) refuse(dir, "it exists and is not a directory");
  }
  errno = saved;
  fail_errno("cannot open temporary directory", dir);
}

}  // namespace

void create_temp_dir(const std::string& dir) {
  if (dir.empty()) throw std::invalid_argument("create_temp_dir: empty directory path");
  const std::filesystem::path parent = std::filesystem::path(dir).parent_path();

  // Every use starts from an empty directory: nothing that an earlier run fetched (or
  // someone planted) may be taken for what this run fetches. remove_all removes a
  // symbolic link itself, never what it points to.
  {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec) throw std::system_error(ec, "cannot empty temporary directory " + dir);
  }

  for (int attempt = 0; attempt < 3; ++attempt) {
    common::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) {
      struct stat st {};
      const bool ok = ::fstat(fd.get(), &st) == 0;
      const int stat_errno = errno;
      if (ok && st.st_uid != ::geteuid()) {
        refuse(dir, "it is owned by uid " + std::to_string(st.st_uid) + ", not by uid " + std::to_string(::geteuid()));
      }
      const bool chmodded = ok && ::fchmod(fd.get(), 0700) == 0;
      const int chmod_errno = errno;
      fd.reset();
      if (!ok) {
        errno = stat_errno;
        fail_errno("cannot inspect temporary directory", dir);
      }
      if (!chmodded) {
        errno = chmod_errno;
        fail_errno("cannot make private temporary directory", dir);
      }
      detail::toolkit_logger()->info("temporary directory {} ready", dir);
      return;
    }
    if (errno != ENOENT) refuse_existing(dir);

    if (!parent.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);
      if (ec) throw std::system_error(ec, "cannot create parent directories of " + dir);
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) fail_errno("cannot create temporary directory", dir);
    // Opened and checked on the next round, whoever made it.
  }
  throw std::runtime_error("temporary directory " + dir + " keeps changing; giving up");
}

void cleanup_temp_dir(const std::string& dir) {
  // remove_all removes symbolic links themselves, never what they point to.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) throw std::system_error(ec, "cannot remove temporary directory " + dir);
  detail::toolkit_logger()->info("temporary directory {} removed", dir);
}

}  // namespace kelvane::toolkit
