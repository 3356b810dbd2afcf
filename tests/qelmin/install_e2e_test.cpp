// qelmin agent install end to end: the real toolkit stand-in in a sandbox root, with
// recording stubs for rpm and wget first on PATH. The stub wget delivers a recording
// installer script, which the stand-in runs with bash from PATH. Files in the test's
// directory script the faults: wget.mode (ok, half: half the script then status 4,
// fail: status 4) and installer.mode (ok, fail: status 1, lie: status 0 without
// installing, block: wait for installer.release).
#include "common/process.hpp"
#include "common/shell_quote.hpp"
#include "other_user.hpp"
#include "qelmin_host.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using kelvane::common::run_shell_capture;
using kelvane::common::shell_quote;

using kelvane::test_support::read_if_present;
using kelvane::test_support::recorded_argv;
using kelvane::test_support::write_file;

namespace {

const std::string& kTemplate = kelvane::test_support::kManifestTemplate;

class InstallEndToEnd : public ::testing::Test, protected kelvane::test_support::QelminHost {
 protected:
  InstallEndToEnd() : QelminHost("qelmin-install") {}
  void SetUp() override {
    take_constants(run("platform show"));
    installer_ = dir_ / "installer.sh";
    const std::string d = shell_quote(dir_.string());
    // Installed once the installer has made the state file. Every call is recorded.
    write_stub("rpm", "#!/bin/sh\necho \"$*\" >> " + d + "/rpm.calls\ncase \"$1\" in\n  -q) [ -e " + d +
                          "/installed ] ;;\n  -e) rm -f " + d + "/installed ;;\n  *) exit 2 ;;\nesac\n");
    write_file(installer_, "#!/bin/sh\nprintf '%s\\0' \"$@\" > " + d + "/installer.args\necho run >> " + d +
                               "/installer.runs\n" + "mode=$(cat " + d +
                               "/installer.mode 2>/dev/null || echo ok)\n"
                               "case $mode in\n"
                               "  fail) echo 'installer: cannot install here' >&2; exit 1 ;;\n"
                               "  lie) echo 'installer: done'; exit 0 ;;\n"
                               "  block) : > " +
                               d +
                               "/installer.started\n"
                               "    i=0; while [ ! -e " +
                               d +
                               "/installer.release ] && [ $i -lt 1200 ]; do sleep 0.05; "
                               "i=$((i+1)); done ;;\n"
                               "esac\n: > " +
                               d + "/installed\n" + configure_agent_lines() + "echo 'installer: done'\n");
    write_stub("wget",
               "#!/bin/sh\nprintf '%s\\0' \"$@\" > " + d + "/wget.args\n" +
                   "out=\nwhile [ $# -gt 0 ]; do\n  case \"$1\" in -O) out=$2; shift 2 ;; *) shift ;; esac\ndone\n"
                   "case $(cat " +
                   d +
                   "/wget.mode 2>/dev/null || echo ok) in\n"
                   "  half) head -c 20 " +
                   shell_quote(installer_.string()) +
                   " > \"$out\"; "
                   "echo 'wget: connection reset' >&2; exit 4 ;;\n"
                   "  fail) echo 'wget: unable to resolve host address' >&2; exit 4 ;;\n"
                   "esac\ncp " +
                   shell_quote(installer_.string()) + " \"$out\"\n");
  }

  // What a real installer writes once the package is in: the agent configuration file
  // with the keys that make the agent configured.
  std::string configure_agent_lines() const {
    const std::string config = shell_quote(constant("TESSIVAR_CONFIG_FILE"));
    return "mkdir -p \"$(dirname " + config +
           ")\"\nprintf '[agent]\\nserver = s\\ncustomer_key = k\\n"
           "aggregator_url = u\\n' > " +
           config + "\n";
  }

  kelvane::common::ProcessResult run(const std::string& args) const {
    const std::string env = sandbox_env(root_);
    const std::string program = nobody_ ? nobody_->command() : shell_quote(QELMIN_PATH) + " ";
    return run_shell_capture(env + program + args);
  }

  // The rest of the test runs qelmin as nobody, in a sandbox that nobody owns; false
  // (with the reason in nobody_->problem()) when nobody cannot run it.
  bool become_nobody() {
    nobody_.emplace(QELMIN_PATH, "nobody", "nogroup", std::vector<fs::path>{dir_.parent_path()});
    if (!nobody_->problem().empty()) return false;
    const std::string owner = "nobody:nogroup";
    EXPECT_EQ(run_shell_capture("chown -R " + owner + " " + shell_quote(dir_.string())).status, 0);
    return true;
  }
  std::optional<kelvane::test_support::ProgramAsUser> nobody_;
  void set_mode(const char* program, const char* mode) const {
    write_file(dir_ / (std::string(program) + ".mode"), mode);
  }
  void write_config(const std::string& text) const { write_file(constant("TESSIVAR_CONFIG_FILE"), text); }
  // Makes `path` appear, or gives up after 30 s (a command that failed early).
  static bool wait_for(const fs::path& path) {
    for (int i = 0; i < 3000 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fs::exists(path);
  }

  fs::path installer_;
};

TEST_F(InstallEndToEnd, InstallsWithTheKeyFromAFileAndLeavesAFilledPrivateManifest) {
  const std::string key = "K3y with 'single' \"double\" $(touch " + (dir_ / "pwned").string() + ") `touch " +
                          (dir_ / "pwned2").string() + "` -x";
  write_file(dir_ / "key.txt", key + "\n", fs::perms(0600));
  write_file(constant("TESSIVAR_TEMPLATE_FILE"), kTemplate);

  const auto result = run("agent install --customer-key-file " + shell_quote((dir_ / "key.txt").string()));

  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find(constant("MSG_AGENT_INSTALL_SUCCESS")), std::string::npos) << result.err;
  // The installer's line shows once: on standard output, not again as a log line.
  EXPECT_EQ(result.out, "installer: done\n");
  EXPECT_EQ(result.err.find("installer: done"), std::string::npos) << result.err;
  EXPECT_EQ(result.out.find("K3y"), std::string::npos) << result.out;
  EXPECT_EQ(result.err.find("K3y"), std::string::npos) << result.err;

  const std::string tmp_script = constant("TMP_DIR") + "/tvr_agent_install.sh";
  EXPECT_EQ(recorded_argv(dir_ / "wget.args"),
            (std::vector<std::string>{constant("DEFAULT_AGENT_INSTALL_SCRIPT_URL"), "-O", tmp_script}));
  EXPECT_EQ(recorded_argv(dir_ / "installer.args"), (std::vector<std::string>{"--customer-key", key}));
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
  EXPECT_FALSE(fs::exists(dir_ / "pwned2"));
  EXPECT_FALSE(fs::exists(constant("TMP_DIR"))) << "the installer's directory is removed";
  // Asked before, and again after the installer ran: it must have installed the package.
  EXPECT_EQ(read_if_present(dir_ / "rpm.calls"), "-q " + constant("RPM_NAME") + "\n-q " + constant("RPM_NAME") + "\n");

  const fs::path manifest = constant("TESSIVAR_USER_CONFIG_FILE");
  const std::optional<std::string> text = read_if_present(manifest);
  ASSERT_TRUE(text.has_value()) << "no manifest file at " << manifest;
  EXPECT_EQ(text->find("@@"), std::string::npos) << *text;
  EXPECT_NE(text->find("is_external_sme = true\n"), std::string::npos) << *text;
  EXPECT_EQ(text->find("password = \n"), std::string::npos) << *text;
  EXPECT_NE(text->find("password = "), std::string::npos) << *text;
  for (const char* removed : {"aggregator_url", "version", "server ="})
    EXPECT_EQ(text->find(removed), std::string::npos) << removed << " is blanked by the clean-up:\n" << *text;
  struct stat st {};
  ASSERT_EQ(::stat(manifest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid()) << "given to root by root; kept by a caller who is not root";
}

// In a sandbox root a normal user installs to the end: the manifest stays the
// caller's, with mode 0600.
TEST_F(InstallEndToEnd, AUserWhoIsNotRootInstallsInASandbox) {
  write_file(dir_ / "key.txt", "S3CRET-K3y-of-nobody\n", fs::perms(0600));
  write_file(constant("TESSIVAR_TEMPLATE_FILE"), kTemplate);
  if (::geteuid() == 0 && !become_nobody()) GTEST_SKIP() << nobody_->problem();

  const auto result = run("agent install --customer-key-file " + shell_quote((dir_ / "key.txt").string()));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find(constant("MSG_AGENT_INSTALL_SUCCESS")), std::string::npos) << result.err;
  EXPECT_EQ(recorded_argv(dir_ / "installer.args"),
            (std::vector<std::string>{"--customer-key", "S3CRET-K3y-of-nobody"}));

  struct stat st {};
  const std::string manifest = constant("TESSIVAR_USER_CONFIG_FILE");
  ASSERT_EQ(::stat(manifest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  EXPECT_EQ(st.st_uid, nobody_ ? nobody->pw_uid : ::geteuid());
}

const std::string kKey = "S3CRET-e2e-key";

struct FaultCase {
  const char* name;
  const char* wget = "ok";
  const char* installer = "ok";
  bool template_missing = false;
  std::string error;  ///< what qelmin's error line says after "qelmin: error: agent install: "
  bool installer_ran = false;
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class InstallFaults : public InstallEndToEnd, public ::testing::WithParamInterface<FaultCase> {};

// On an enterprise instance without a stored manifest, so that a success would store
// the manifest: a failed step ends the command with status 1 and its error, nothing is
// stored, no success is logged and nothing fetched stays behind.
TEST_P(InstallFaults, FailedStepEndsTheInstallWithItsError) {
  const FaultCase& c = GetParam();
  write_file(root_ / "etc/kelvane/enterprise", "");
  write_file(constant("TESSIVAR_TEMPLATE_FILE"), kTemplate);
  if (c.template_missing) fs::remove(constant("TESSIVAR_TEMPLATE_FILE"));
  const std::string old_manifest = "[agent]\nserver = from an earlier install\n";
  write_file(constant("TESSIVAR_USER_CONFIG_FILE"), old_manifest);
  set_mode("wget", c.wget);
  set_mode("installer", c.installer);

  const auto result = run("agent install --customer-key " + kKey);

  EXPECT_EQ(result.status, 1) << result.err;
  std::string error = c.error;
  if (auto at = error.find("{template}"); at != std::string::npos)
    error.replace(at, 10, constant("TESSIVAR_TEMPLATE_FILE"));
  EXPECT_NE(result.err.find("qelmin: error: agent install: " + error + "\n"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find(constant("MSG_AGENT_INSTALL_SUCCESS")), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find(kKey), std::string::npos);
  EXPECT_EQ(result.out.find(kKey), std::string::npos);
  EXPECT_EQ(fs::exists(dir_ / "installer.args"), c.installer_ran);
  EXPECT_FALSE(fs::exists(constant("TMP_DIR"))) << "the fetched script stayed behind";
  EXPECT_FALSE(fs::exists(root_ / "var/lib/kelvane/platform.db")) << "a failed install stored its manifest";
  if (c.template_missing) {
    EXPECT_EQ(read_if_present(constant("TESSIVAR_USER_CONFIG_FILE")), old_manifest);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallFaults,
    ::testing::Values(FaultCase{.name = "InstallerFails",
                                .installer = "fail",
                                .error = "command bash ended with exit status 1",
                                .installer_ran = true},
                      FaultCase{.name = "InstallerSucceedsWithoutInstalling",
                                .installer = "lie",
                                .error = "the agent installer ran, but the package tessivar-agent is not installed",
                                .installer_ran = true},
                      FaultCase{.name = "HalfDownloadWithAFailingWget",
                                .wget = "half",
                                .error = "command wget ended with exit status 4: wget: connection reset"},
                      FaultCase{
                          .name = "FailingTemplateCopyLeavesTheOldManifestUnfilled",
                          .template_missing = true,
                          .error = "command cp ended with exit status 1: cp: cannot stat '{template}': No such file or "
                                   "directory"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A script refused for its checksum is removed with its directory; a later run whose
// fetch fails stops there and never runs what an earlier run fetched.
TEST_F(InstallEndToEnd, ARefusedScriptNeverRunsLater) {
  write_file(constant("TESSIVAR_TEMPLATE_FILE"), kTemplate);
  write_config("[agent_installer]\ndownload_sha256 = " + std::string(64, '0') + "\n");
  const auto refused = run("agent install --customer-key " + kKey);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("expected " + std::string(64, '0') + "; the installer does not run"), std::string::npos)
      << refused.err;
  EXPECT_FALSE(fs::exists(constant("TMP_DIR")));

  write_config("[agent_installer]\n");
  set_mode("wget", "fail");
  const auto failed = run("agent install --customer-key " + kKey);
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("qelmin: error: agent install: command wget ended with exit status 4: wget: unable to "
                            "resolve host address"),
            std::string::npos)
      << failed.err;
  EXPECT_FALSE(fs::exists(dir_ / "installer.args")) << "a script ran";
  EXPECT_FALSE(fs::exists(constant("TMP_DIR")));
}

// Two installs at once: the second waits its bounded time, then fails naming the
// first, which goes on undisturbed and leaves a whole, filled manifest.
// While one install runs, a second one with a short --lock-timeout fails naming the
// first; one with the default wait waits, then reads the state again and only says that
// the agent is installed and configured: the installer ran once.
TEST_F(InstallEndToEnd, TwoInstallsAtOnceDoNotInterleave) {
  write_file(constant("TESSIVAR_TEMPLATE_FILE"), kTemplate);
  set_mode("installer", "block");
  auto first = std::async(std::launch::async, [this] { return run("agent install --customer-key " + kKey); });
  ASSERT_TRUE(wait_for(dir_ / "installer.started")) << "the first install did not reach its installer";

  const auto impatient = run("agent install --lock-timeout 0.2 --customer-key " + kKey);
  auto patient = std::async(std::launch::async, [this] { return run("agent install --customer-key " + kKey); });
  const std::string lock_file = fs::path(constant("TESSIVAR_USER_CONFIG_FILE")).parent_path() / "agent-commands.lock";
  const std::string holder = read_if_present(lock_file).value_or("?");
  write_file(dir_ / "installer.release", "");
  const auto done = first.get();
  const auto waited = patient.get();

  EXPECT_EQ(impatient.status, 1) << impatient.err;
  const std::string pid = holder.substr(0, holder.find('\n'));
  EXPECT_NE(impatient.err.find("qelmin: error: agent install: another agent command (install, refresh-config or "
                               "uninstall) is running: process " +
                               pid + ", running agent install since "),
            std::string::npos)
      << impatient.err;
  EXPECT_NE(impatient.err.find("; it holds the lock " + lock_file + " (waited 0.2 s); try again when it has finished"),
            std::string::npos)
      << impatient.err;
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(waited.status, 0) << waited.err;
  EXPECT_NE(waited.err.find(constant("MSG_AGENT_INSTALLED")), std::string::npos) << waited.err;
  EXPECT_EQ(read_if_present(dir_ / "installer.runs"), "run\n") << "the installer ran once";
  const std::optional<std::string> manifest = read_if_present(constant("TESSIVAR_USER_CONFIG_FILE"));
  ASSERT_TRUE(manifest.has_value());
  EXPECT_NE(manifest->find("[postgresql]\nuser = tessivar\npassword = "), std::string::npos) << *manifest;
  EXPECT_EQ(manifest->find("@@"), std::string::npos) << *manifest;
}

// Many installs started at once on a fresh host (a fleet run that retries): one
// installs, each of the others waits for it, reads the state again and only says that
// the agent is installed and configured. KELVANE_CONCURRENT_INSTALLS sets how many
// (50 by default). Refreshes started at once then run one after the other, none fails.
TEST_F(InstallEndToEnd, ManyInstallsAtOnceInstallOnce) {
  int count = 50;
  if (const char* n = std::getenv("KELVANE_CONCURRENT_INSTALLS")) count = std::max(2, std::atoi(n));
  write_file(constant("TESSIVAR_TEMPLATE_FILE"), kTemplate);
  std::vector<std::future<kelvane::common::ProcessResult>> runs;
  for (int i = 0; i < count; ++i)
    runs.push_back(std::async(std::launch::async, [this] { return run("agent install --customer-key " + kKey); }));
  int installed = 0;
  int said_done = 0;
  for (auto& pending : runs) {
    const auto result = pending.get();
    EXPECT_EQ(result.status, 0) << result.err;
    if (result.err.find(constant("MSG_AGENT_INSTALL_SUCCESS")) != std::string::npos) ++installed;
    if (result.err.find(constant("MSG_AGENT_INSTALLED")) != std::string::npos) ++said_done;
  }
  EXPECT_EQ(installed, 1);
  EXPECT_EQ(said_done, count - 1);
  EXPECT_EQ(read_if_present(dir_ / "installer.runs"), "run\n") << "the installer ran once";
  EXPECT_EQ(read_if_present(constant("TESSIVAR_USER_CONFIG_FILE")).value_or("@@").find("@@"), std::string::npos);

  write_stub("sudo", "#!/bin/sh\n");  // the metadata rebuild at the end of each refresh
  std::vector<std::future<kelvane::common::ProcessResult>> refreshes;
  for (int i = 0; i < 10; ++i)
    refreshes.push_back(std::async(std::launch::async, [this] { return run("agent refresh-config"); }));
  for (auto& pending : refreshes) {
    const auto result = pending.get();
    EXPECT_EQ(result.status, 0) << result.err;
  }
}

// A manifest file that is a single bind-mount (a container layout) cannot be renamed
// over: it is filled in place. Runs qelmin in a mount namespace of its own.
TEST_F(InstallEndToEnd, ABindMountedManifestIsFilledInPlace) {
  if (run_shell_capture("unshare -m true").status != 0) GTEST_SKIP() << "no mount namespaces here (unshare -m)";
  write_file(constant("TESSIVAR_TEMPLATE_FILE"), kTemplate);
  const fs::path outside = dir_ / "mounted-manifest.ini";
  write_file(outside, "");
  write_file(constant("TESSIVAR_USER_CONFIG_FILE"), "");
  const std::string env = "KELVANE_LOG_LEVEL=debug " + sandbox_env(root_);
  const std::string inner = "mount --make-rprivate / && mount --bind " + shell_quote(outside.string()) + " " +
                            shell_quote(constant("TESSIVAR_USER_CONFIG_FILE")) + " && env " + env +
                            shell_quote(QELMIN_PATH) + " agent install --customer-key " + kKey;
  const auto result = run_shell_capture("unshare -m sh -c " + shell_quote(inner));

  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find(constant("TESSIVAR_USER_CONFIG_FILE") + " cannot be renamed over"), std::string::npos)
      << result.err;
  const std::optional<std::string> filled = read_if_present(outside);
  ASSERT_TRUE(filled.has_value());
  EXPECT_NE(filled->find("is_external_sme = true"), std::string::npos) << *filled;
  EXPECT_EQ(filled->find("@@"), std::string::npos) << *filled;
}

}  // namespace
