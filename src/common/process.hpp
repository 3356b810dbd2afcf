// Running shell command lines through /bin/sh -c.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kelvane::common {

struct ProcessResult {
  int status = 0;   ///< exit status; 128 + signal number when killed by a signal
  std::string out;  ///< standard output
  std::string err;  ///< standard error
};

/// The exit status that a wait status from waitpid(2) stands for: the child's exit
/// code, or 128 + the signal number when a signal ended it (as the shell reports it).
int exit_status_from_wait(int wait_status) noexcept;

/// Runs `cmd` with the caller's standard streams and returns its exit status.
int run_shell(const std::string& cmd);

/// Runs `cmd` with standard input from /dev/null, capturing both output streams.
ProcessResult run_shell_capture(const std::string& cmd);

/// Runs `cmd` with standard output and standard error merged into one pipe; calls
/// `on_line` for every line (without its line break, a last partial line included)
/// as it arrives. Returns the exit status.
int run_shell_lines(const std::string& cmd, const std::function<void(std::string_view)>& on_line);

}  // namespace kelvane::common
