#include "common/process.hpp"

#include "common/fd.hpp"

#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kelvane::common {

namespace {

// Command lines can carry secrets, so no error message repeats them.
[[noreturn]] void fail_start(int error) {
  throw std::system_error(error, std::generic_category(), "cannot run /bin/sh");
}

class Pipe {
 public:
  Pipe() {
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0) fail_start(errno);
    read_ = Fd(fds[0]);
    write_ = Fd(fds[1]);
  }
  int read_end() const { return read_.get(); }
  int write_end() const { return write_.get(); }
  void close_write() { write_.reset(); }

 private:
  Fd read_;
  Fd write_;
};

class FileActions {
 public:
  FileActions() {
    if (const int rc = ::posix_spawn_file_actions_init(&actions_); rc != 0) fail_start(rc);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  void dup2(int from, int to) {
    if (const int rc = ::posix_spawn_file_actions_adddup2(&actions_, from, to); rc != 0) fail_start(rc);
  }
  void open(int fd, const char* path, int flags) {
    if (const int rc = ::posix_spawn_file_actions_addopen(&actions_, fd, path, flags, 0); rc != 0) {
      fail_start(rc);
    }
  }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
};

pid_t spawn_shell(const std::string& cmd, FileActions* actions) {
  std::string sh = "/bin/sh";
  std::string dash_c = "-c";
  std::string command = cmd;
  char* argv[] = {sh.data(), dash_c.data(), command.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, "/bin/sh", actions ? actions->get() : nullptr, nullptr, argv, environ);
  if (rc != 0) fail_start(rc);
  return pid;
}

int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "cannot wait for /bin/sh");
  }
  return exit_status_from_wait(status);
}

// Reads every given descriptor until all reach end of file, handing each chunk to
// `sink(index, data, size)`. poll() keeps both streams drained, so a child that
// fills one pipe while we wait on the other cannot deadlock.
template <typename Sink>
void drain(int* fds, int count, Sink&& sink) {
  pollfd polls[2] = {};
  for (int i = 0; i < count; ++i) polls[i] = {fds[i], POLLIN, 0};
  int open_count = count;
  char buffer[65536];
  while (open_count > 0) {
    const int ready = ::poll(polls, static_cast<nfds_t>(count), -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot read output of /bin/sh");
    }
    for (int i = 0; i < count; ++i) {
      if (polls[i].fd < 0 || polls[i].revents == 0) continue;
      const ssize_t n = ::read(polls[i].fd, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        throw std::system_error(errno, std::generic_category(), "cannot read output of /bin/sh");
      }
      if (n == 0) {
        polls[i].fd = -1;
        --open_count;
        continue;
      }
      sink(i, buffer, static_cast<std::size_t>(n));
    }
  }
}

// Waits for the child even when reading fails, so no zombie is left behind.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  ~ChildGuard() {
    if (pid_ > 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  int wait() {
    const int status = wait_status(pid_);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

}  // namespace

int exit_status_from_wait(int wait_status) noexcept {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  // Neither (a stopped child, which waitpid() without WUNTRACED never reports).
  return wait_status;
}

int run_shell(const std::string& cmd) {
  ChildGuard child(spawn_shell(cmd, nullptr));
  return child.wait();
}

ProcessResult run_shell_capture(const std::string& cmd) {
  Pipe out_pipe;
  Pipe err_pipe;
  FileActions actions;
  actions.open(STDIN_FILENO, "/dev/null", O_RDONLY);
  actions.dup2(out_pipe.write_end(), STDOUT_FILENO);
  actions.dup2(err_pipe.write_end(), STDERR_FILENO);
  ChildGuard child(spawn_shell(cmd, &actions));
  out_pipe.close_write();
  err_pipe.close_write();

  ProcessResult result;
  int fds[2] = {out_pipe.read_end(), err_pipe.read_end()};
  drain(fds, 2, [&](int index, const char* data, std::size_t size) {
    (index == 0 ? result.out : result.err).append(data, size);
  });
  result.status = child.wait();
  return result;
}

int run_shell_lines(const std::string& cmd, const std::function<void(std::string_view)>& on_line) {
  Pipe pipe;
  FileActions actions;
  actions.dup2(pipe.write_end(), STDOUT_FILENO);
  actions.dup2(pipe.write_end(), STDERR_FILENO);
  ChildGuard child(spawn_shell(cmd, &actions));
  pipe.close_write();

  std::string pending;
  int fds[1] = {pipe.read_end()};
  drain(fds, 1, [&](int, const char* data, std::size_t size) {
    pending.append(data, size);
    std::size_t start = 0;
    for (auto nl = pending.find('\n', start); nl != std::string::npos; nl = pending.find('\n', start)) {
      on_line(std::string_view(pending).substr(start, nl - start));
      start = nl + 1;
    }
    pending.erase(0, start);
  });
  if (!pending.empty()) on_line(pending);
  return child.wait();
}

}  // namespace kelvane::common
