// A shim for LD_PRELOAD that records every path a process opens or looks up, one per
// line, in the file that KELVANE_TEST_PATH_LOG names: open, openat, fopen, opendir, the
// stat family and access, each then done by the C library as asked. A path relative to
// a directory descriptor is recorded below that directory. A test proves with it that
// a command touches no file it must not (qelmin --help reads no host file).
//
// The log is written with raw system calls, opened anew for each line (O_APPEND), so
// that recording calls nothing it records and survives fork and exec.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void write_all(int fd, const char* text, std::size_t size) {
  while (size > 0) {
    const long n = ::syscall(SYS_write, fd, text, size);
    if (n <= 0) return;
    text += n;
    size -= static_cast<std::size_t>(n);
  }
}

void record(int dirfd, const char* path) {
  const char* log = std::getenv("KELVANE_TEST_PATH_LOG");
  if (log == nullptr || *log == '\0' || path == nullptr) return;
  const int saved_errno = errno;
  const long fd = ::syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    if (dirfd != AT_FDCWD && path[0] != '/') {
      char link[64];
      std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
      char dir[4096];
      const long n = ::syscall(SYS_readlinkat, AT_FDCWD, link, dir, sizeof dir);
      if (n > 0) {
        write_all(static_cast<int>(fd), dir, static_cast<std::size_t>(n));
        write_all(static_cast<int>(fd), "/", 1);
      }
    }
    write_all(static_cast<int>(fd), path, std::strlen(path));
    write_all(static_cast<int>(fd), "\n", 1);
    ::syscall(SYS_close, fd);
  }
  errno = saved_errno;
}

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

bool takes_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

}  // namespace

// The definitions match the C library's declarations, exception specifications
// included (noexcept where glibc declares __THROW).
#define KELVANE_OPEN(name)                                                \
  extern "C" int name(const char* path, int flags, ...) {                 \
    mode_t mode = 0;                                                      \
    if (takes_mode(flags)) {                                              \
      va_list args;                                                       \
      va_start(args, flags);                                              \
      mode = static_cast<mode_t>(va_arg(args, unsigned));                 \
      va_end(args);                                                       \
    }                                                                     \
    record(AT_FDCWD, path);                                               \
    static const auto real = next<int (*)(const char*, int, ...)>(#name); \
    return real(path, flags, mode);                                       \
  }
KELVANE_OPEN(open)
KELVANE_OPEN(open64)
#undef KELVANE_OPEN

#define KELVANE_OPENAT(name)                                                   \
  extern "C" int name(int dirfd, const char* path, int flags, ...) {           \
    mode_t mode = 0;                                                           \
    if (takes_mode(flags)) {                                                   \
      va_list args;                                                            \
      va_start(args, flags);                                                   \
      mode = static_cast<mode_t>(va_arg(args, unsigned));                      \
      va_end(args);                                                            \
    }                                                                          \
    record(dirfd, path);                                                       \
    static const auto real = next<int (*)(int, const char*, int, ...)>(#name); \
    return real(dirfd, path, flags, mode);                                     \
  }
KELVANE_OPENAT(openat)
KELVANE_OPENAT(openat64)
#undef KELVANE_OPENAT

// The checked forms that fortified callers (-D_FORTIFY_SOURCE) call instead, defined
// under their symbol names.
extern "C" int open_checked(const char* path, int flags) __asm__("__open_2");
extern "C" int open64_checked(const char* path, int flags) __asm__("__open64_2");
extern "C" int openat_checked(int dirfd, const char* path, int flags) __asm__("__openat_2");
extern "C" int openat64_checked(int dirfd, const char* path, int flags) __asm__("__openat64_2");

extern "C" int open_checked(const char* path, int flags) {
  record(AT_FDCWD, path);
  static const auto real = next<int (*)(const char*, int)>("__open_2");
  return real(path, flags);
}
extern "C" int open64_checked(const char* path, int flags) {
  record(AT_FDCWD, path);
  static const auto real = next<int (*)(const char*, int)>("__open64_2");
  return real(path, flags);
}
extern "C" int openat_checked(int dirfd, const char* path, int flags) {
  record(dirfd, path);
  static const auto real = next<int (*)(int, const char*, int)>("__openat_2");
  return real(dirfd, path, flags);
}
extern "C" int openat64_checked(int dirfd, const char* path, int flags) {
  record(dirfd, path);
  static const auto real = next<int (*)(int, const char*, int)>("__openat64_2");
  return real(dirfd, path, flags);
}

extern "C" FILE* fopen(const char* path, const char* mode) {
  record(AT_FDCWD, path);
  static const auto real = next<FILE* (*)(const char*, const char*)>("fopen");
  return real(path, mode);
}
extern "C" FILE* fopen64(const char* path, const char* mode) {
  record(AT_FDCWD, path);
  static const auto real = next<FILE* (*)(const char*, const char*)>("fopen64");
  return real(path, mode);
}

extern "C" DIR* opendir(const char* path) {
  record(AT_FDCWD, path);
  static const auto real = next<DIR* (*)(const char*)>("opendir");
  return real(path);
}

#define KELVANE_STAT(name, buffer)                                              \
  extern "C" int name(const char* path, struct buffer* st) noexcept {           \
    record(AT_FDCWD, path);                                                     \
    static const auto real = next<int (*)(const char*, struct buffer*)>(#name); \
    return real(path, st);                                                      \
  }
KELVANE_STAT(stat, stat)
KELVANE_STAT(lstat, stat)
KELVANE_STAT(stat64, stat64)
KELVANE_STAT(lstat64, stat64)
#undef KELVANE_STAT

extern "C" int fstatat(int dirfd, const char* path, struct stat* st, int flags) noexcept {
  record(dirfd, path);
  static const auto real = next<int (*)(int, const char*, struct stat*, int)>("fstatat");
  return real(dirfd, path, st, flags);
}
extern "C" int fstatat64(int dirfd, const char* path, struct stat64* st, int flags) noexcept {
  record(dirfd, path);
  static const auto real = next<int (*)(int, const char*, struct stat64*, int)>("fstatat64");
  return real(dirfd, path, st, flags);
}
extern "C" int statx(int dirfd, const char* path, int flags, unsigned mask, struct statx* st) noexcept {
  record(dirfd, path);
  static const auto real = next<int (*)(int, const char*, int, unsigned, struct statx*)>("statx");
  return real(dirfd, path, flags, mask, st);
}

extern "C" int access(const char* path, int mode) noexcept {
  record(AT_FDCWD, path);
  static const auto real = next<int (*)(const char*, int)>("access");
  return real(path, mode);
}
extern "C" int faccessat(int dirfd, const char* path, int mode, int flags) noexcept {
  record(dirfd, path);
  static const auto real = next<int (*)(int, const char*, int, int)>("faccessat");
  return real(dirfd, path, mode, flags);
}
