// The host-wide lock of the install, refresh-config and uninstall commands: held for
// the whole command, released when it returns, and a command that finds it held by
// another process fails naming that process instead of running alongside it.
#include "agent_test_support.hpp"

#include <kelvane/handlers/agent.hpp>

#include "common/shell_quote.hpp"

#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace kelvane::agent_test {
namespace {

namespace fs = std::filesystem;

std::string lock_file() {
  return fs::path(toolkit::TESSIVAR_USER_CONFIG_FILE).parent_path().append("agent-commands.lock").string();
}

// True when someone holds the lock now.
bool lock_is_held() {
  const int fd = ::open(lock_file().c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

void configure() {
  toolkit::tvr_config->sections()["agent"] = {
      {toolkit::CONFIG_KEY_SERVER, "s"}, {toolkit::CONFIG_KEY_CUSTOMER, "c"}, {toolkit::CONFIG_KEY_AGGR_URL, "u"}};
}

// Another process that holds the lock as an agent command does (its process id in
// the file) until the object is destroyed.
class OtherHolder {
 public:
  OtherHolder() {
    int ready[2];
    if (::pipe(ready) != 0 || ::pipe(release_) != 0) throw std::runtime_error("pipe failed");
    fs::create_directories(fs::path(lock_file()).parent_path());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(release_[1]);  // so that the parent's close reads as end of file here
      const int fd = ::open(lock_file().c_str(), O_RDWR | O_CREAT, 0644);
      const std::string pid = std::to_string(::getpid()) + "\n";
      const bool ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 && ::ftruncate(fd, 0) == 0 &&
                      ::write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
      char c = ok ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(release_[0], &c, 1);
      ::_exit(0);
    }
    char c = 0;
    if (::read(ready[0], &c, 1) != 1 || c != 'y') throw std::runtime_error("the holder did not take the lock");
    ::close(ready[0]);
    ::close(ready[1]);
  }
  OtherHolder(const OtherHolder&) = delete;
  OtherHolder& operator=(const OtherHolder&) = delete;
  ~OtherHolder() {
    ::close(release_[1]);
    ::close(release_[0]);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  int release_[2] = {-1, -1};
  pid_t pid_ = -1;
};

class CommandLock : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    agent::set_command_lock_timeout(std::chrono::milliseconds(200));
  }
  void TearDown() override {
    agent::set_command_lock_timeout(std::chrono::minutes(10));
    AgentTest::TearDown();
  }
};

TEST_F(CommandLock, ASecondCommandWaitsThenFailsNamingTheHolderAndDoesNothing) {
  configure();
  toolkit_double::script().installed = false;
  OtherHolder holder;

  agent::CommandArgs args;
  args.customer_key = "S3CRET-lock-key";
  const std::string error = error_of([&] { agent::agent_install(args); });

  EXPECT_NE(error.find("another agent command (install, refresh-config or uninstall) is running: process " +
                       std::to_string(holder.pid()) + "; it holds the lock " + lock_file() +
                       " (waited 0.2 s); try again when it has finished"),
            std::string::npos)
      << error;
  EXPECT_TRUE(toolkit_double::logged_anywhere("waiting up to 0.2 s for the lock " + lock_file() + ": process " +
                                              std::to_string(holder.pid()) + " holds it"));
  EXPECT_TRUE(toolkit_double::calls().empty()) << "not even the state is asked";
}

// A holder in another PID namespace (a container that shares the files) is not named
// by a process id as if it were one of this host's.
TEST_F(CommandLock, AHolderInAnotherPidNamespaceIsNotShownAsALocalProcess) {
  OtherHolder holder;
  write_file(lock_file(), "2\ncommand = install\nstarted = 2027-01-02 10:00:00 UTC\npid_namespace = pid:[1]\n");
  const std::string error = error_of([] { agent::agent_uninstall({}); });
  EXPECT_NE(error.find("a process in another PID namespace"), std::string::npos) << error;
  EXPECT_NE(error.find("running agent install since 2027-01-02 10:00:00 UTC"), std::string::npos) << error;
  EXPECT_EQ(error.find("process 2"), std::string::npos) << error;
}

// Another command held the lock after this library loaded its view (its mark is in
// the lock file): the view is read again, so an install that another one finished
// meanwhile only says so.
TEST_F(CommandLock, AfterAnotherCommandTheConfigurationIsReadAgain) {
  write_file(lock_file(), "999999\ncommand = install\nstarted = earlier\nrun = 1\n");
  write_file(toolkit::TESSIVAR_CONFIG_FILE, "[agent]\n" + toolkit::CONFIG_KEY_SERVER + " = s\n" +
                                                toolkit::CONFIG_KEY_CUSTOMER + " = c\n" + toolkit::CONFIG_KEY_AGGR_URL +
                                                " = u\n");
  ASSERT_FALSE(agent::is_agent_configured());

  agent::CommandArgs args;
  args.customer_key = "S3CRET-lock-key";
  agent::agent_install(args);

  EXPECT_EQ(toolkit_double::call_names(), (std::vector<std::string>{"reader_ini", "is_agent_installed"}));
  EXPECT_TRUE(toolkit_double::logged_anywhere(toolkit::MSG_AGENT_INSTALLED));
  EXPECT_TRUE(agent::is_agent_configured());
}

// refresh-config ends with the rebuild command line, run here through a stub sudo
// that records whether the lock is held; uninstall's stubs do the same.
TEST_F(CommandLock, HeldWhileACommandRunsAndReleasedAfterIt) {
  configure();
  TempDir dir;
  const std::string record = dir.file("sudo.log");
  write_file(dir.file("bin/sudo"), "#!/bin/sh\nif flock -n " + common::shell_quote(lock_file()) +
                                       " true; then echo free; else echo held; fi > " + common::shell_quote(record) +
                                       "\n");
  fs::permissions(dir.file("bin/sudo"), fs::perms(0755));
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (dir.file("bin") + ":" + old_path).c_str(), 1);
  toolkit_double::script().run_commands = true;
  write_file(toolkit::TESSIVAR_CONFIG_FILE, "[attributes]\n");

  agent::CommandArgs args;
  agent::agent_refresh_config(args);
  ::setenv("PATH", old_path.c_str(), 1);

  EXPECT_EQ(read_if_present(record), "held\n");
  EXPECT_FALSE(lock_is_held()) << "released when the command returned";
  const std::string mark = read_if_present(lock_file()).value_or("");
  EXPECT_EQ(mark.rfind(std::to_string(::getpid()) + "\ncommand = refresh-config\nstarted = ", 0), 0u)
      << "the holder's process id and command: " << mark;
}

}  // namespace
}  // namespace kelvane::agent_test
