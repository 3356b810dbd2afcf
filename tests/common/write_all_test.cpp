// The write-all loop: every byte arrives even when signals interrupt the writes (short
// writes and EINTR), and a failure gives the error number instead of a crash.
#include "common/write_all.hpp"

#include "common/fd.hpp"
#include "test_files.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace kelvane::common {
namespace {

using test_support::TempDir;

void on_alarm(int) {}

// A timer that interrupts this thread every millisecond, with a handler installed
// without SA_RESTART: a write into a full pipe then ends early (a short write, or
// EINTR when nothing was written yet).
class Interrupting {
 public:
  Interrupting() {
    struct sigaction act {};
    act.sa_handler = on_alarm;
    sigemptyset(&act.sa_mask);
    ::sigaction(SIGALRM, &act, &old_);
    const itimerval every{{0, 1000}, {0, 1000}};
    ::setitimer(ITIMER_REAL, &every, nullptr);
  }
  Interrupting(const Interrupting&) = delete;
  Interrupting& operator=(const Interrupting&) = delete;
  ~Interrupting() {
    const itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &old_, nullptr);
  }

 private:
  struct sigaction old_ {};
};

// Ends within a few seconds: the pipe's reader takes everything.
TEST(WriteAll, EveryByteArrivesThroughInterruptedWrites) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);
  std::string data(8 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);

  // The reader never takes the signal: it starts with SIGALRM blocked.
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  sigset_t old;
  ::pthread_sigmask(SIG_BLOCK, &alarm, &old);
  std::string got;
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(read_end.get(), buffer, sizeof buffer)) != 0;) {
      if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
      // Slower than the writer, so that the pipe is full when a signal comes.
      if (got.size() % (1 << 16) == 0) std::this_thread::yield();
    }
  });
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  int error = -1;
  {
    const Interrupting interrupting;
    error = write_all(write_end.get(), data);
  }
  write_end.reset();
  reader.join();
  EXPECT_EQ(error, 0);
  EXPECT_TRUE(got == data) << "got " << got.size() << " of " << data.size() << " bytes, or other bytes";
}

TEST(WriteAll, PwriteWritesAtTheOffsetAndLeavesThePosition) {
  TempDir dir;
  const Fd fd(::open(dir.file("f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  ASSERT_EQ(write_all(fd.get(), "0123456789"), 0);
  ASSERT_EQ(::lseek(fd.get(), 2, SEEK_SET), 2);
  EXPECT_EQ(pwrite_all(fd.get(), "abc", 5), 0);
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 2);
  EXPECT_EQ(test_support::read_if_present(dir.file("f")), "01234abc89");
}

// Each failure gives the error number of the write; a socket whose peer has gone
// gives EPIPE, and the process lives on (no SIGPIPE).
TEST(WriteAll, FailuresGiveTheErrorNumber) {
  TempDir dir;
  test_support::write_file(dir.file("f"), "x");
  const Fd read_only(::open(dir.file("f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(read_only);
  EXPECT_EQ(write_all(read_only.get(), "data"), EBADF);
  EXPECT_EQ(pwrite_all(read_only.get(), "data", 0), EBADF);

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const Fd pipe_read(fds[0]);
  const Fd pipe_write(fds[1]);
  EXPECT_EQ(pwrite_all(pipe_write.get(), "data", 0), ESPIPE);

  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const Fd ours(fds[0]);
  Fd peer(fds[1]);
  peer.reset();
  EXPECT_EQ(send_all(ours.get(), "data"), EPIPE);
  EXPECT_EQ(write_all(ours.get(), ""), 0) << "nothing to write is no write at all";
}

}  // namespace
}  // namespace kelvane::common
