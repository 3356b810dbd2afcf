// What the files of the dry run share, room by room: dry_run.cpp gathers the plan and
// renders it from what the others hold. Private to the command module.
#pragma once

#include "common/fd.hpp"
#include "common/file_read.hpp"
#include "common/write_all.hpp"

#include <signal.h>

#include <cerrno>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

namespace kelvane::qelmin::dry_run {

using common::Fd;

// ---- Reading and writing whole files through descriptors ----

[[noreturn]] inline void fail_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

inline std::string read_fd(int fd, const std::string& path) { return common::read_all(fd, "cannot read " + path); }

inline void write_fd(int fd, std::string_view content, const std::string& path) {
  if (const int error = common::write_all(fd, content); error != 0)
    throw std::system_error(error, std::generic_category(), "cannot write " + path);
}

// ---- Signals while a dry run lasts, and the child (dry_run_child.cpp) ----

// The signals that end qelmin by default and can be caught: while a dry run lasts,
// each is noted (and passed on to the child, which ends as the real run would), so
// that the scratch copy is removed before qelmin ends.
inline constexpr int kCaught[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGPIPE,   SIGALRM,
                                  SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF};

// Catches kCaught while it lives, with no signal noted yet; restores what was there
// before.
class SignalCatch {
 public:
  SignalCatch();
  ~SignalCatch();
  SignalCatch(const SignalCatch&) = delete;
  SignalCatch& operator=(const SignalCatch&) = delete;

 private:
  struct sigaction previous_[std::size(kCaught)]{};
};

// Stops the dry run at a point where it can, when a signal came.
void stop_if_signalled();

// Runs the command as the dry run's child on the copy at `copy_root`, in plan mode
// with `plan_file`; its status, and its standard output and error in `output`
// (through a pipe: a full scratch file system cannot take the reason away).
int run_child(const std::string& copy_root, const std::string& plan_file, std::string& output);

}  // namespace kelvane::qelmin::dry_run
