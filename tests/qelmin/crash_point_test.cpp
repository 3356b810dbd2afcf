// Lifecycle commands killed at random instants and then run again: the host must end
// as one uninterrupted run leaves it. qelmin runs as a real process with the real
// stand-in layers, /bin/sh and stub host programs, in one sandbox root that is put back
// from a snapshot before each instant. The installer registers the agent (the stub rpm
// answers "installed" from then on) and then keeps working for a while, as real ones
// do.
//
// SIGKILL goes to qelmin's whole process group (an OOM kill or a reboot: nothing of the
// run goes on), SIGTERM to qelmin alone (a kill from another terminal), SIGINT to the
// group (Ctrl-C at the terminal). The kill instants are drawn from a fixed seed over the
// length of an uninterrupted run. KELVANE_CRASH_POINTS=N runs N instants of each kind
// and command instead of the few that CI runs.
#include "common/process.hpp"
#include "common/shell_quote.hpp"
#include "qelmin_host.hpp"

#include <gtest/gtest.h>

#include <iostream>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using kelvane::common::run_shell_capture;
using kelvane::common::shell_quote;
using kelvane::test_support::read_if_present;
using kelvane::test_support::write_file;

namespace {

const std::string& kTemplate = kelvane::test_support::kManifestTemplate;

// {root}, {state}, {dir} are replaced by the test's paths.
const std::string kRpm = R"(#!/bin/sh
echo "rpm $*" >> {state}/calls
case "$1" in
  -q) [ -e {state}/installed ] ;;
  -e) [ -e {state}/installed ] || { echo "error: package $3 is not installed" >&2; exit 1; }
      rm -rf {root}/opt/tessivar/bin {root}/opt/tessivar/lib; rm -f {state}/installed ;;
  *) exit 2 ;;
esac
)";
const std::string kWget = R"(#!/bin/sh
echo "wget $*" >> {state}/calls
out=
while [ $# -gt 0 ]; do case "$1" in -O) out=$2; shift 2 ;; *) shift ;; esac; done
cp {dir}/installer.sh "$out"
)";
const std::string kUserdel = R"(#!/bin/sh
echo "userdel $*" >> {state}/calls
[ -e {state}/account ] || { echo "userdel: user '$2' does not exist" >&2; exit 6; }
rm -f {state}/account
)";
const std::string kId = R"(#!/bin/sh
[ -e {state}/account ]
)";
const std::string kSudo = R"(#!/bin/sh
echo "sudo $*" >> {state}/calls
if [ "$1" = -u ]; then shift 2; fi
exec "$@"
)";
// The agent's main script: removes its instance, or rebuilds its metadata.
const std::string kAgent = R"(import os, sys
root = os.environ["KELVANE_ROOT"]
if sys.argv[1:] == ["--uninstall", "--remove-instance"]:
    path = os.path.join(root, "opt/tessivar/config/tessivar.ini")
    if os.path.exists(path):
        os.remove(path)
elif sys.argv[1:] == ["--rebuild-metadata"]:
    os.makedirs(os.path.join(root, "opt/tessivar/data"), exist_ok=True)
    with open(os.path.join(root, "opt/tessivar/data/metadata.json"), "w") as out:
        out.write('{"rebuilt": true}\n')
else:
    sys.exit(2)
)";
// Registers the agent, then goes on working for a while.
const std::string kInstaller = R"(#!/bin/sh
set -e
key=
while [ $# -gt 0 ]; do case "$1" in --customer-key) key=$2; shift 2 ;; *) shift ;; esac; done
mkdir -p {root}/opt/tessivar/config {root}/opt/tessivar/bin {root}/opt/tessivar/lib
cp {dir}/tvr_agent.py {root}/opt/tessivar/bin/tvr_agent.py
: > {state}/account
{ printf '[agent]\nserver = tessivar.example.invalid:8443\naggregator_url = https://aggregator.example.invalid\n'
  printf 'customer_key = %s\n\n' "$key"
  sed -n '/^\[postgresql\]/,$p' {root}/opt/kelvane/tessivar/manifest.ini; } > {root}/opt/tessivar/config/tessivar.ini
: > {state}/installed
for part in 1 2 3 4 5 6; do
  echo "part $part of the agent" > {root}/opt/tessivar/lib/part$part
  sleep 0.02
done
echo 'installer: done'
)";

struct Kill {
  const char* name;
  int signal;
  bool whole_group;
  int per_command;  ///< instants in CI
};
const Kill kKills[] = {{"SIGKILL", SIGKILL, true, 6}, {"SIGTERM", SIGTERM, false, 4}, {"SIGINT", SIGINT, true, 2}};

class CrashPoints : public ::testing::Test, protected kelvane::test_support::QelminHost {
 protected:
  CrashPoints() : QelminHost("qelmin-crash") {}

  void SetUp() override {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    fs::create_directories(state_);
    fs::create_directories(bin_);
    take_constants(run_capture("platform show"));
    const auto fill = [this](std::string text) {
      for (const auto& [mark, value] : std::map<std::string, std::string>{
               {"{root}", root_.string()}, {"{state}", state_.string()}, {"{dir}", dir_.string()}}) {
        for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
          text.replace(at, mark.size(), value);
      }
      return text;
    };
    write_stub("rpm", fill(kRpm));
    write_stub("wget", fill(kWget));
    write_stub("userdel", fill(kUserdel));
    write_stub("id", fill(kId));
    write_stub("sudo", fill(kSudo));
    write_file(dir_ / "tvr_agent.py", kAgent);
    write_file(dir_ / "installer.sh", fill(kInstaller), fs::perms(0755));

    write_file(constant("TESSIVAR_TEMPLATE_FILE"), kTemplate);
    write_file(root_ / "etc/kelvane/enterprise", "");
    write_file(root_ / "etc/nginx/certs/kelvane.crt", "test certificate\n");
    if (const char* n = std::getenv("KELVANE_CRASH_POINTS")) many_ = std::max(1, std::atoi(n));
  }

  void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }

  std::string command_line(const std::string& args) const {
    return "exec env " + sandbox_env(root_) + shell_quote(QELMIN_PATH) + " " + args;
  }
  kelvane::common::ProcessResult run_capture(const std::string& args) const {
    return run_shell_capture(command_line(args));
  }

  // Puts the root and the stubs' state back as `name` saved them.
  void save(const std::string& name) const {
    const fs::path to = dir_ / "snapshots" / name;
    fs::create_directories(to);
    ASSERT_EQ(run_shell_capture("cp -a " + shell_quote(root_.string()) + " " + shell_quote(state_.string()) + " " +
                                shell_quote(to.string()))
                  .status,
              0);
  }
  void restore(const std::string& name) const {
    const fs::path from = dir_ / "snapshots" / name;
    ASSERT_EQ(run_shell_capture("rm -rf " + shell_quote(root_.string()) + " " + shell_quote(state_.string()) +
                                " && cp -a " + shell_quote((from / "root").string()) + " " +
                                shell_quote((from / "state").string()) + " " + shell_quote(dir_.string()))
                  .status,
              0);
  }

  // The tree as the comparison sees it: every entry's type and mode, each file's
  // content with random passwords masked, the stored manifest as its text, the
  // lock file's holder mark left out; and which of the stubs' state files exist.
  std::map<std::string, std::string> tree() const {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator(); ++it) {
      const std::string relative = it->path().lexically_relative(root_).string();
      struct stat st {};
      ::lstat(it->path().c_str(), &st);
      std::ostringstream entry;
      entry << std::oct << (st.st_mode & 0177777) << std::dec;
      if (S_ISREG(st.st_mode) && it->path().filename() != "agent-commands.lock") {
        std::string text;
        if (it->path().filename() == "platform.db") {
          text = run_shell_capture("python3 -c " +
                                   shell_quote("import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute("
                                               "'SELECT content FROM manifest WHERE id = 1').fetchone()[0])") +
                                   " " + shell_quote(it->path().string()))
                     .out;
        } else {
          text = read_if_present(it->path()).value_or("<unreadable>");
        }
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
          entry << '\n' << (line.rfind("password = ", 0) == 0 ? "password = <random>" : line);
      }
      out[relative] = entry.str();
    }
    for (const char* file : {"installed", "account"})
      out[std::string("state:") + file] = fs::exists(state_ / file) ? "yes" : "no";
    return out;
  }

  static std::string differences(const std::map<std::string, std::string>& want,
                                 const std::map<std::string, std::string>& got) {
    std::string text;
    for (const auto& [path, value] : want) {
      const auto it = got.find(path);
      if (it == got.end())
        text += "  missing: " + path + "\n";
      else if (it->second != value)
        text += "  differs: " + path + "\n    want: " + value + "\n    got:  " + it->second + "\n";
    }
    for (const auto& [path, value] : got)
      if (!want.contains(path)) text += "  left over: " + path + "\n";
    return text;
  }

  struct Ended {
    int status;
    std::chrono::milliseconds took;
    std::string err;
  };
  // Runs `args`; after `delay` (when given) sends `kill`, then waits for the run and,
  // for a group kill, for everything it started to be gone.
  // With `ready` (a FIFO opened for reading) instead of a delay, the kill goes when a
  // stub writes a line to it.
  Ended run_killed(const std::string& args, std::optional<std::chrono::microseconds> delay, const Kill* kill,
                   int ready = -1) const {
    const fs::path err_file = dir_ / "run.err";
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      const std::string cmd = command_line(args) + " </dev/null >/dev/null 2>" + shell_quote(err_file.string());
      ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(pid, pid);
    if (delay) {
      std::this_thread::sleep_for(*delay);  // the kill instant itself, not a wait for readiness
      ::kill(kill->whole_group ? -pid : pid, kill->signal);
    } else if (ready >= 0) {
      pollfd wait{ready, POLLIN, 0};
      const bool reached = ::poll(&wait, 1, 30000) == 1;
      char line[64];
      while (::read(ready, line, sizeof line) > 0) {
      }
      EXPECT_TRUE(reached) << args << " never reached the stub that was to be interrupted";
      ::kill(kill->whole_group ? -pid : pid, kill->signal);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // What the run started and left behind comes to this process (a subreaper): wait
    // until none of it is left, so that nothing of a killed run works on beside the next.
    if (kill && kill->whole_group) ::kill(-pid, SIGKILL);
    for (int reaped = 0; ::waitpid(-pid, &reaped, 0) > 0 || errno == EINTR;) {
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    const int code = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    return {code, took, read_if_present(err_file).value_or("")};
  }

  // For each kind of kill, `many_` (or the kind's CI count) instants over the length
  // of one uninterrupted run of `args` from the snapshot `from`; each killed run is
  // followed by the same command, and the tree must then be `want`.
  void kill_at_random_instants(const std::string& args, const std::string& from,
                               const std::map<std::string, std::string>& want, std::chrono::milliseconds length,
                               unsigned seed) {
    std::mt19937 random(seed);
    const long long span = std::max<long long>(1, length.count() * 1000);
    for (const Kill& kill : kKills) {
      const int count = many_ > 0 ? many_ : kill.per_command;
      for (int i = 0; i < count; ++i) {
        const auto delay = std::chrono::microseconds(std::uniform_int_distribution<long long>(0, span)(random));
        SCOPED_TRACE(std::string(kill.name) + " after " + std::to_string(delay.count()) + " us of " + args);
        restore(from);
        const Ended killed = run_killed(args, delay, &kill);
        EXPECT_TRUE(killed.status == 0 || killed.status == 128 + kill.signal) << killed.status << "\n" << killed.err;
        if (kill.signal != SIGKILL) {
          EXPECT_FALSE(fs::exists(constant("TMP_DIR"))) << "the installer's directory stayed after " << kill.name;
        }
        const Ended again = run_killed(args, std::nullopt, nullptr);
        EXPECT_EQ(again.status, 0) << again.err;
        const std::string diff = differences(want, tree());
        EXPECT_EQ(diff, "") << "after the run again:\n" << again.err;
        if (HasFailure()) return;  // one instant's report is enough
      }
    }
  }

  const fs::path state_ = dir_ / "state";
  int many_ = 0;
};

TEST_F(CrashPoints, InstallRefreshAndUninstallKilledAnywhereConvergeWhenRunAgain) {
  const std::string install = "agent install --customer-key S3CRET-crash-key";
  save("fresh");
  const Ended installed = run_killed(install, std::nullopt, nullptr);
  ASSERT_EQ(installed.status, 0) << installed.err;
  const auto after_install = tree();
  ASSERT_TRUE(after_install.contains("etc/cron.d/tessivar"));
  ASSERT_TRUE(after_install.contains("etc/sudoers.d/tessivar"));
  ASSERT_EQ(after_install.at("state:installed"), "yes");
  save("installed");

  const Ended refreshed = run_killed("agent refresh-config", std::nullopt, nullptr);
  ASSERT_EQ(refreshed.status, 0) << refreshed.err;
  const auto after_refresh = tree();
  ASSERT_TRUE(after_refresh.contains("opt/tessivar/data/metadata.json"));

  restore("installed");
  const Ended uninstalled = run_killed("agent uninstall", std::nullopt, nullptr);
  ASSERT_EQ(uninstalled.status, 0) << uninstalled.err;
  const auto after_uninstall = tree();
  ASSERT_EQ(after_uninstall.at("state:account"), "no");
  ASSERT_FALSE(after_uninstall.contains("etc/sudoers.d/tessivar")) << "the sudo rule goes with the account";
  ASSERT_FALSE(after_uninstall.contains("etc/cron.d/tessivar")) << "the scheduled job goes with the account";

  std::cerr << "uninterrupted: install " << installed.took.count() << " ms, refresh-config " << refreshed.took.count()
            << " ms, uninstall " << uninstalled.took.count() << " ms\n";
  kill_at_random_instants(install, "fresh", after_install, installed.took, 27);
  kill_at_random_instants("agent refresh-config", "installed", after_refresh, refreshed.took, 28);
  kill_at_random_instants("agent uninstall", "installed", after_uninstall, uninstalled.took, 29);
}

}  // namespace

namespace {

// What killed runs leave (temporary files of interrupted replacements, the installer's
// directory) goes with the next lifecycle command, even one that then has nothing to
// do; files of the same directories that are not such leftovers stay.
TEST_F(CrashPoints, TheNextCommandRemovesWhatKilledRunsLeft) {
  const fs::path manifest = constant("TESSIVAR_USER_CONFIG_FILE");
  const fs::path config = constant("TESSIVAR_CONFIG_FILE");
  const std::vector<fs::path> leftovers = {
      manifest.parent_path() / ".manifest.ini.tmpAb12Cd",       // a named temporary file (mkostemp)
      config.parent_path() / ".tessivar.ini.tmp0a1b2c3d",       // an unnamed one, linked in
      root_ / "etc/sudoers.d/.tessivar.tmp9f8e7d6c",            // beside the sudo rule
      root_ / "opt/tessivar/config/.metrics.ini.tmpQwErTy",     // beside the metrics settings
      root_ / "opt/tessivar/plugins/deep/.check.sh.tmpZZ11aa",  // in a staged tree
      manifest.parent_path() / "sedYXoVZX"};                    // of a sed -i on the manifest
  const std::vector<fs::path> kept = {manifest.parent_path() / ".manifest.ini.tmpTooLong12",  // not the pattern
                                      root_ / "etc/sudoers.d/.other.tmp9f8e7d6c",             // another program's file
                                      manifest.parent_path() / "notes.tmpAb12Cd", manifest.parent_path() / "sed-notes"};
  for (const fs::path& path : leftovers) write_file(path, "torn");
  for (const fs::path& path : kept) write_file(path, "keep");
  write_file(fs::path(constant("TMP_DIR")) / "tvr_agent_install.sh", "#!/bin/sh\n");

  const Ended ended = run_killed("agent uninstall", std::nullopt, nullptr);

  EXPECT_EQ(ended.status, 0) << ended.err;
  EXPECT_NE(ended.err.find(constant("MSG_AGENT_NOT_INSTALLED")), std::string::npos) << ended.err;
  for (const fs::path& path : leftovers) EXPECT_FALSE(fs::exists(path)) << path;
  for (const fs::path& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_FALSE(fs::exists(constant("TMP_DIR")));
}

// A SIGINT from the terminal while the package query that decides whether a command
// runs at all is under way ends the run as that signal (the query fails, killed by it,
// and must not be reported as a failure of its own), for each lifecycle command.
TEST_F(CrashPoints, ASignalDuringTheFirstStateQueryEndsTheRunAsTheSignal) {
  const std::string install = "agent install --customer-key S3CRET-crash-key";
  ASSERT_EQ(run_killed(install, std::nullopt, nullptr).status, 0);
  const fs::path fifo = dir_ / "querying";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int ready = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(ready, 0);
  write_stub("rpm", "#!/bin/sh\ncase \"$1\" in -q) echo querying >" + shell_quote(fifo.string()) +
                        "; exec sleep 30 ;; esac\nexit 2\n");
  const Kill& sigint = kKills[2];
  for (const std::string& args : {install, std::string("agent refresh-config"), std::string("agent uninstall")}) {
    const Ended ended = run_killed(args, std::nullopt, &sigint, ready);
    EXPECT_EQ(ended.status, 128 + SIGINT) << args << "\n" << ended.err;
    EXPECT_LT(ended.took, std::chrono::seconds(20)) << args << " waited for the interrupted query";
  }
  ::close(ready);
}

}  // namespace
