// kelvane_bench_launch RUNS COMMAND [ARGS...]
//
// Runs a command RUNS times, one after the other, and prints one line per run: the
// wall time in seconds from fork to reaped exit, and the peak resident memory in
// bytes. The launcher is kept small and forks (rather than sharing its memory with
// the child until exec), because the kernel counts the pre-exec image in the child's
// peak: a large parent such as a Python interpreter would show up in every figure.
// The command's standard output goes to /dev/null; a failing run ends the launcher
// with the command's status.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: kelvane_bench_launch RUNS COMMAND [ARGS...]\n");
    return 2;
  }
  const long runs = std::strtol(argv[1], nullptr, 10);
  for (long i = 0; i < runs; ++i) {
    timespec start{}, end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const pid_t pid = fork();
    if (pid < 0) {
      std::perror("kelvane_bench_launch: fork");
      return 1;
    }
    if (pid == 0) {
      const int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, 1);
      execvp(argv[2], argv + 2);
      std::perror("kelvane_bench_launch: exec");
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
      if (errno != EINTR) {
        std::perror("kelvane_bench_launch: wait4");
        return 1;
      }
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "kelvane_bench_launch: %s failed\n", argv[2]);
      return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    const double wall =
        static_cast<double>(end.tv_sec - start.tv_sec) + static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
    std::printf("%.9f %ld\n", wall, usage.ru_maxrss * 1024L);
  }
  return 0;
}
