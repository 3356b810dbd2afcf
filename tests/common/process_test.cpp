#include "common/process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using kelvane::common::exit_status_from_wait;
using kelvane::common::run_shell;
using kelvane::common::run_shell_capture;
using kelvane::common::run_shell_lines;

TEST(Process, ReturnsExitStatusOrSignalStatus) {
  EXPECT_EQ(run_shell("exit 0"), 0);
  EXPECT_EQ(run_shell("exit 7"), 7);
  EXPECT_EQ(run_shell_capture("exit 3").status, 3);
  EXPECT_EQ(run_shell_capture("kill -TERM $$").status, 128 + SIGTERM);
  EXPECT_EQ(run_shell_lines("kill -KILL $$", [](std::string_view) {}), 128 + SIGKILL);
  EXPECT_EQ(run_shell_capture("no-such-program-kelvane").status, 127);
}

// The wait status of a child that exited, and of one that a signal ended, read as
// the shell reports them.
TEST(Process, ExitStatusFromWait) {
  const auto status_of = [](auto&& child) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      child();
      ::_exit(99);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return exit_status_from_wait(status);
  };
  EXPECT_EQ(status_of([] { ::_exit(0); }), 0);
  EXPECT_EQ(status_of([] { ::_exit(7); }), 7);
  EXPECT_EQ(status_of([] { ::_exit(255); }), 255);
  EXPECT_EQ(status_of([] { ::raise(SIGKILL); }), 128 + SIGKILL);
  EXPECT_EQ(status_of([] {
              ::signal(SIGTERM, SIG_DFL);
              ::raise(SIGTERM);
            }),
            128 + SIGTERM);
}

TEST(Process, CapturesBothStreamsWithInputFromDevNull) {
  const auto result = run_shell_capture("printf 'out 1\\n'; printf 'err 1\\n' >&2; cat; printf 'out 2'");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "out 1\nout 2");
  EXPECT_EQ(result.err, "err 1\n");
}

TEST(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // Several megabytes on standard error first, then on standard output: a reader that
  // drained one stream before the other would block forever on a full pipe.
  const auto result = run_shell_capture(
      "head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 2000000 /dev/zero | tr '\\0' o; "
      "head -c 1000000 /dev/zero | tr '\\0' E >&2");
  EXPECT_EQ(result.status, 0);
  ASSERT_EQ(result.out.size(), 2000000u);
  ASSERT_EQ(result.err.size(), 4000000u);
  EXPECT_EQ(result.out.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(result.err.find_first_not_of('e'), 3000000u);
}

TEST(Process, LinesCallbackGetsMergedLinesAndTheLastPartialOne) {
  std::vector<std::string> lines;
  const int status = run_shell_lines("printf 'one\\n\\n'; printf 'two\\n' >&2; seq 1 50000; printf 'tail'; exit 4",
                                     [&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_EQ(status, 4);
  ASSERT_EQ(lines.size(), 50004u);
  EXPECT_EQ(lines[0], "one");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "two");
  EXPECT_EQ(lines[3], "1");
  EXPECT_EQ(lines[50002], "50000");
  EXPECT_EQ(lines[50003], "tail");
}

}  // namespace
