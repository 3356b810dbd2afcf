#include "common/atomic_file.hpp"
#include "common/file_lock.hpp"
#include "common/file_read.hpp"
#include "common/replacement_leftovers.hpp"
#include "test_files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kelvane::common::FileLock;
using kelvane::common::lock_exclusive;
using kelvane::common::lock_for_update;
using kelvane::common::read_file_if_present;
using kelvane::common::read_whole_file;
using kelvane::common::replace_file_atomically;
using kelvane::common::Replacement;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// Both whole-file readers, giving a string: what one accepts or refuses, the other must.
const std::vector<std::function<std::string(const std::string&)>>& whole_file_readers() {
  static const std::vector<std::function<std::string(const std::string&)>> readers{
      [](const std::string& path) { return read_whole_file(path); },
      [](const std::string& path) { return read_file_if_present(path).value(); }};
  return readers;
}

class AtomicFile : public ::testing::Test {
 protected:
  std::string write_old(const std::string& name, const std::string& content, mode_t mode) {
    const std::string path = dir_.file(name);
    std::ofstream(path, std::ios::binary) << content;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  kelvane::test_support::TempDir dir_;
};

// A new file gets 0666 less the umask, as open() gives it; an existing file keeps its
// mode whatever the umask.
TEST_F(AtomicFile, CreatesNewFileWithTheModeTheUmaskLeaves) {
  const std::string existing = write_old("existing.ini", "old", 0640);
  for (const auto& [umask, expected] : {std::pair<mode_t, mode_t>{077, 0600}, {022, 0644}, {002, 0664}, {0, 0666}}) {
    const std::string path = dir_.file("new.ini");
    const mode_t old_umask = ::umask(umask);
    replace_file_atomically(path, std::string("a\0b", 3));
    replace_file_atomically(existing, "new");
    ::umask(old_umask);
    EXPECT_EQ(read_whole_file(path), std::string("a\0b", 3));
    EXPECT_EQ(stat_of(path).st_mode & 07777, expected) << "umask " << std::oct << umask;
    EXPECT_EQ(stat_of(existing).st_mode & 07777, 0640u) << "umask " << std::oct << umask;
    fs::remove(path);
  }
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"existing.ini"});
}

TEST_F(AtomicFile, KeepsModeAndOwnerOfTheOldFile) {
  const std::string path = write_old("cfg.ini", "old content that is longer", 0640);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(path.c_str(), 1234, 4321), 0);
  }
  replace_file_atomically(path, "new");
  EXPECT_EQ(read_whole_file(path), "new");
  const struct stat st = stat_of(path);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 4321u);
  }
  replace_file_atomically(path, "");
  EXPECT_EQ(read_whole_file(path), "");
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"cfg.ini"});
}

TEST_F(AtomicFile, FollowsSymbolicLinksAndKeepsThem) {
  fs::create_directory(dir_.path() / "real");
  const std::string target = write_old("real/cfg.ini", "old", 0600);
  fs::create_symlink("real/cfg.ini", dir_.path() / "link.ini");
  fs::create_symlink("link.ini", dir_.path() / "link2.ini");           // a chain of links
  fs::create_symlink("real/fresh.ini", dir_.path() / "dangling.ini");  // target does not exist yet

  replace_file_atomically(dir_.file("link2.ini"), "through the chain");
  replace_file_atomically(dir_.file("dangling.ini"), "created");

  EXPECT_TRUE(fs::is_symlink(dir_.path() / "link.ini"));
  EXPECT_TRUE(fs::is_symlink(dir_.path() / "link2.ini"));
  EXPECT_TRUE(fs::is_symlink(dir_.path() / "dangling.ini"));
  EXPECT_EQ(read_whole_file(target), "through the chain");
  EXPECT_EQ(stat_of(target).st_mode & 07777, 0600u);
  EXPECT_EQ(read_whole_file(dir_.file("real/fresh.ini")), "created");
  EXPECT_EQ(names_in(dir_.path() / "real"), (std::vector<std::string>{"cfg.ini", "fresh.ini"}));
}

TEST_F(AtomicFile, TargetThatCannotBeOpenedForWritingFailsBeforeAnyChange) {
  fs::create_directory(dir_.path() / "in-the-way");
  std::ofstream(dir_.path() / "in-the-way" / "keep") << "x";
  const std::string path = dir_.file("in-the-way");
  try {
    replace_file_atomically(path, "new");
    FAIL() << "replacing a directory succeeded";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EISDIR);
    EXPECT_EQ(std::string(e.what()), "cannot replace file " + path + ": Is a directory");
  }
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"in-the-way"});

  if (::geteuid() != 0) {  // root writes through permission bits
    const std::string readonly = write_old("ro.ini", "old", 0444);
    EXPECT_THROW(replace_file_atomically(readonly, "new"), std::system_error);
    EXPECT_EQ(read_whole_file(readonly), "old");
  }
  const std::string missing_dir = dir_.file("no/such/file.ini");
  EXPECT_THROW(replace_file_atomically(missing_dir, "new"), std::system_error);
}

TEST_F(AtomicFile, WriteFailingPartWayLeavesOldBytesAndNoTemporaryFile) {
  const std::string old_content(5000, 'o');
  const std::string path = write_old("cfg.ini", old_content, 0600);
  // A child whose file size limit stops the write after 1 KiB (SIGXFSZ ignored, so
  // write() reports EFBIG) reports through its exit status what it saw.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    try {
      replace_file_atomically(path, std::string(100000, 'n'));
    } catch (const std::system_error& e) {
      const bool expected =
          e.code().value() == EFBIG && std::string(e.what()) == "cannot replace file " + path + ": File too large";
      ::_exit(expected ? 0 : 2);
    } catch (...) {
      ::_exit(3);
    }
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no error, 2: wrong error, 3: other exception";
  EXPECT_EQ(read_whole_file(path), old_content);
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"cfg.ini"});
}

TEST_F(AtomicFile, ReadOfMissingFileNamesIt) {
  const std::string path = dir_.file("absent");
  try {
    read_whole_file(path);
    ADD_FAILURE() << path << " was read";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot open file " + path + ": No such file or directory");
  }
  EXPECT_EQ(read_file_if_present(path), std::nullopt) << "missing is no error for the other reader";
}

// The content whole: empty, with NULs, longer than a first read's buffer, and from a
// file of /proc that reports no length and is longer than the first guess (the buffer
// grows, keeping what was read).
TEST_F(AtomicFile, ReadGivesTheWholeContent) {
  std::string large(300000, 'x');
  for (std::size_t i = 0; i < large.size(); i += 61) large[i] = static_cast<char>('a' + i % 26);
  for (const std::string& content : {std::string(), std::string("a\0b\n", 4), large}) {
    const std::string path = write_old("content", content, 0600);
    for (const auto& read : whole_file_readers()) EXPECT_EQ(read(path), content);
  }
  // The kernel's table of crypto algorithms: 0 in stat(), several KiB long, and the
  // same from one read to the next.
  const std::string proc = "/proc/crypto";
  if (::access(proc.c_str(), R_OK) != 0) GTEST_SKIP() << proc << " cannot be read here";
  ASSERT_EQ(stat_of(proc).st_size, 0);
  const std::string through_string = read_whole_file(proc);
  const std::string through_bytes = whole_file_readers()[1](proc);
  if (through_string.size() <= 4096) GTEST_SKIP() << proc << " is too short to make the buffer grow here";
  EXPECT_EQ(through_bytes, through_string);
}

// Anything but a regular file is refused at once: a FIFO without a writer would
// block an ordinary open and read for ever.
TEST_F(AtomicFile, ReadRefusesWhatIsNotARegularFileWithoutBlocking) {
  const std::string fifo = dir_.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir_.path() / "dir");
  fs::create_symlink(write_old("real", "through the link", 0600), dir_.path() / "link");
  for (const auto& read : whole_file_readers()) {
    for (const std::string& path : {fifo, dir_.file("dir"), std::string("/dev/null")}) {
      try {
        read(path);
        ADD_FAILURE() << path << " was read";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "cannot read file " + path + ": not a regular file");
      }
    }
    EXPECT_EQ(read(dir_.file("link")), "through the link");
  }
}

// A single bind-mounted file (a common container layout) cannot be renamed over
// (EBUSY): its content is rewritten in place instead, whole and flushed, and the file
// that was mounted holds the new content. Runs in a child with a mount namespace of
// its own; skipped where the kernel or the sandbox does not allow one.
TEST_F(AtomicFile, BindMountedFileIsRewrittenInPlace) {
  const std::string source = write_old("source.ini", "old content, longer than the new one\n", 0640);
  const std::string target = write_old("target.ini", "", 0600);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
      ::_exit(77);
    try {
      const Replacement how = replace_file_atomically(target, "new\n");
      ::_exit(how == Replacement::rewritten_in_place && read_whole_file(target) == "new\n" ? 0 : 1);
    } catch (...) {
      ::_exit(2);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace with a bind mount here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not rewritten in place or wrong content, 2: it threw";
  EXPECT_EQ(read_whole_file(source), "new\n");
  EXPECT_EQ(stat_of(source).st_mode & 07777, 0640u) << "the file's mode stays";
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"source.ini", "target.ini"}));
}

// A bind-mounted file on a file system that is full: the rewrite in place reserves
// the whole new length before it writes, so a longer content fails with ENOSPC and
// leaves every old byte, while a shorter one, which needs no new space, is written.
// Runs in a child with a mount namespace of its own and a small tmpfs; skipped where
// the kernel or the sandbox does not allow them.
TEST_F(AtomicFile, RewriteInPlaceOnAFullFileSystemLeavesTheOldBytes) {
  fs::create_directory(dir_.path() / "small");
  const std::string small = dir_.file("small");
  const std::string target = write_old("target.ini", "", 0600);
  std::string old_content(8192, 'o');
  for (std::size_t i = 0; i < old_content.size(); i += 64) old_content[i] = '\n';
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string source = small + "/source.ini";
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
      ::_exit(77);
    std::ofstream(source, std::ios::binary) << old_content;
    // Fill the rest of the file system.
    {
      const int filler = ::open((small + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      const std::string block(4096, 'f');
      while (filler >= 0 && ::write(filler, block.data(), block.size()) > 0) {
      }
      if (filler < 0 || errno != ENOSPC) ::_exit(3);
      ::close(filler);
    }
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(77);
    try {
      replace_file_atomically(target, std::string(100000, 'n'));
      ::_exit(1);
    } catch (const std::system_error& e) {
      if (e.code().value() != ENOSPC ||
          std::string(e.what()) != "cannot rewrite file " + target + ": No space left on device")
        ::_exit(2);
    }
    if (read_whole_file(source) != old_content) ::_exit(4);
    try {
      if (replace_file_atomically(target, "shorter\n") != Replacement::rewritten_in_place) ::_exit(5);
    } catch (...) {
      ::_exit(6);
    }
    ::_exit(read_whole_file(source) == "shorter\n" ? 0 : 7);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace with a tmpfs and a bind mount here";
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: the longer content was written, 2: another error, 3: the tmpfs did not fill, "
         "4: old bytes lost, 5/6/7: the shorter content was not written in place";
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"small", "target.ini"})) << "no temporary file is left";
}

TEST_F(AtomicFile, AnOrdinaryReplacementRenames) {
  EXPECT_EQ(replace_file_atomically(write_old("a.ini", "old", 0600), "new"), Replacement::renamed);
}

// Content produced piece by piece ends up whole and in order.
TEST_F(AtomicFile, ContentWrittenInPiecesIsWhole) {
  const std::string path = write_old("a.ini", "old content", 0600);
  const std::string big(200000, 'x');
  replace_file_atomically(path, [&](const std::function<void(std::string_view)>& put) {
    put("first ");
    put("");
    put(big);
    put(" last");
  });
  EXPECT_EQ(read_whole_file(path), "first " + big + " last");
}

// The update lock of a file lies beside the file that a link leads to, so every
// path to one file shares one lock; a missing directory needs none.
TEST_F(AtomicFile, UpdateLockLiesBesideTheRealFile) {
  fs::create_directory(dir_.path() / "real");
  write_old("real/cfg.ini", "x", 0600);
  fs::create_symlink("real/cfg.ini", dir_.path() / "link.ini");
  {
    const FileLock lock = lock_for_update(dir_.file("link.ini"));
    ASSERT_TRUE(lock.held());
    const int fd = ::open(dir_.file("real/.cfg.ini.lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the lock is held";
    ::close(fd);
  }
  EXPECT_EQ(names_in(dir_.path() / "real"), (std::vector<std::string>{".cfg.ini.lock", "cfg.ini"}));
  EXPECT_FALSE(lock_for_update(dir_.file("no/such/dir/cfg.ini")).held());
}

TEST_F(AtomicFile, ExclusiveLockFailsAfterItsWaitNamingTheHolder) {
  EXPECT_FALSE(lock_exclusive(dir_.file("run/agent.lock"), std::chrono::milliseconds(0), "x").held());
  EXPECT_FALSE(fs::exists(dir_.path() / "run")) << "a missing directory is not created";
  fs::create_directory(dir_.path() / "run");
  const std::string lock_file = dir_.file("run/agent.lock");
  const FileLock first = lock_exclusive(lock_file, std::chrono::milliseconds(0), "the first");
  ASSERT_TRUE(first.held());
  EXPECT_EQ(read_whole_file(lock_file), std::to_string(::getpid()) + "\n");
  try {
    (void)lock_exclusive(lock_file, std::chrono::milliseconds(50), "another command");
    FAIL() << "taken twice";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "another command is running: process " + std::to_string(::getpid()) +
                                         " holds the lock " + lock_file + "; try again when it has finished");
  }
}

TEST_F(AtomicFile, ExclusiveLockRefusesALinkInItsPlace) {
  const std::string victim = write_old("victim", "precious", 0600);
  fs::create_symlink(victim, dir_.path() / "agent.lock");
  EXPECT_THROW(lock_exclusive(dir_.file("agent.lock"), std::chrono::milliseconds(0), "x"), std::system_error);
  EXPECT_EQ(read_whole_file(victim), "precious");
}

}  // namespace

namespace {

// The names of the temporary files that an interrupted replacement leaves: ".NAME.tmp"
// and six letters or digits (mkostemp) or eight hex digits (an unnamed file linked in).
TEST(ReplacementLeftovers, NamesThatAreLeftoversAndNamesThatAreNot) {
  struct Case {
    const char* entry;
    const char* base;
    bool leftover;
  };
  const Case cases[] = {
      {".manifest.ini.tmpAb12Cd", "manifest.ini", true},
      {".manifest.ini.tmp0a1b2c3d", "manifest.ini", true},
      {".manifest.ini.tmpAb12Cd", "", true},
      {".manifest.ini.tmpAb12Cd", "other.ini", false},
      {".manifest.ini.tmpAb12C", "manifest.ini", false},
      {".manifest.ini.tmpAb12Cd_", "manifest.ini", false},
      {"manifest.ini.tmpAb12Cd", "manifest.ini", false},
      {".tmpAb12Cd", "", false},
      {".manifest.ini.lock", "manifest.ini", false},
      {".manifest.ini.tmp-b12Cd", "manifest.ini", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(kelvane::common::is_replacement_leftover(c.entry, c.base), c.leftover) << c.entry << " / " << c.base;
}

}  // namespace
