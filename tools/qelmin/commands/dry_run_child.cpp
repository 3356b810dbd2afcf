// The dry run's child: this qelmin started again with its own command line, with
// KELVANE_ROOT on the scratch copy, plan mode on and this process's end of the dry
// run's link, its output read through a pipe. While a dry run lasts, each signal that
// would end qelmin is noted and passed on to the child (which ends as the real run
// would), so that the parent lives to remove the scratch copy and then stops at its
// next safe point, with the signal's status.
#include "dry_run_internal.hpp"

#include "command_module.hpp"

#include "common/dry_run_link.hpp"
#include "common/process.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <vector>

extern char** environ;

namespace kelvane::qelmin::dry_run {
namespace {

constexpr std::size_t kMaxOutputBytes = 16u << 20;

volatile sig_atomic_t child_pid = 0;
volatile sig_atomic_t pending_signal = 0;

extern "C" void note_signal(int sig) {
  if (pending_signal == 0) pending_signal = sig;
  if (child_pid > 0 && sig != SIGPIPE) ::kill(static_cast<pid_t>(child_pid), sig);
}

// This program's own path, to start it again.
std::string this_program() {
  std::string self(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
  if (n <= 0) fail_errno("dry run: cannot find this program (/proc/self/exe)");
  self.resize(static_cast<std::size_t>(n));
  return self;
}

// This process's environment less what the child is given anew.
std::vector<std::string> inherited_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view var(*e);
    const std::string_view name = var.substr(0, var.find('='));
    // The child's log goes into the report, not into the operator's log file.
    if (name == "KELVANE_ROOT" || name == "KELVANE_PLAN_FILE" || name == common::kDryRunFdVariable ||
        name == "KELVANE_LOG_FILE")
      continue;
    env.emplace_back(var);
  }
  return env;
}

// The null-terminated pointer array that execve takes, into `strings`.
std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

SignalCatch::SignalCatch() {
  struct sigaction act {};
  act.sa_handler = note_signal;
  sigemptyset(&act.sa_mask);
  for (std::size_t i = 0; i < std::size(kCaught); ++i) ::sigaction(kCaught[i], &act, &previous_[i]);
  pending_signal = 0;
}

SignalCatch::~SignalCatch() {
  for (std::size_t i = 0; i < std::size(kCaught); ++i) ::sigaction(kCaught[i], &previous_[i], nullptr);
}

void stop_if_signalled() {
  if (pending_signal == 0) return;
  const int sig = pending_signal;
  throw CommandFailure(std::string("dry run stopped by SIG") + (::sigabbrev_np(sig) ? ::sigabbrev_np(sig) : "?") +
                           "; its scratch copy was removed and nothing on this host was changed",
                       128 + sig);
}

int run_child(const std::string& copy_root, const std::string& plan_file, std::string& output) {
  const std::string self = this_program();
  std::vector<std::string> env = inherited_environment();
  // Plan mode needs more than these settings: the child checks that it holds this
  // process's end of the link, which names the same root and plan file.
  const common::DryRunLink link = common::make_dry_run_link(copy_root, plan_file);
  env.push_back("KELVANE_ROOT=" + copy_root);
  env.push_back("KELVANE_PLAN_FILE=" + plan_file);
  env.push_back(std::string(common::kDryRunFdVariable) + "=" + std::to_string(link.child_end.get()));
  const std::vector<char*> envp = pointers_to(env);
  std::vector<std::string> args = command_line();
  const std::vector<char*> argv = pointers_to(args);

  int pipe_fds[2] = {-1, -1};
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) fail_errno("dry run: cannot start the command");
  Fd in(pipe_fds[0]);
  Fd out(pipe_fds[1]);
  std::cout.flush();

  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  ::sigprocmask(SIG_BLOCK, &all, &old);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out.get(), STDOUT_FILENO);
    ::dup2(out.get(), STDERR_FILENO);
    // The child does not outlive this process (a SIGKILL here): it ends as well.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(128 + SIGTERM);
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    ::execve(self.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  const int fork_errno = errno;
  out.reset();
  if (pid < 0) {
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    errno = fork_errno;
    fail_errno("dry run: cannot start the command");
  }
  child_pid = pid;
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
  // A signal that came before the child could be told.
  if (pending_signal != 0 && pending_signal != SIGPIPE) ::kill(pid, pending_signal);

  char buffer[8192];
  while (true) {
    const ssize_t got = ::read(in.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // What a runaway command prints beyond this is drained, not kept.
    if (output.size() < kMaxOutputBytes) output.append(buffer, static_cast<std::size_t>(got));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  child_pid = 0;
  return common::exit_status_from_wait(status);
}

}  // namespace kelvane::qelmin::dry_run
