// qelmin agent install end to end: the real toolkit stand-in in a sandbox root, with
// recording stubs for rpm and wget first on PATH. The stub wget delivers a recording
// installer script, which the stand-in runs with bash from PATH.
#include "common/process.hpp"
#include "common/shell_quote.hpp"
#include "test_files.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using kelvane::common::run_shell_capture;
using kelvane::common::shell_quote;

using kelvane::testing::read_file;
using kelvane::testing::recorded_argv;
using kelvane::testing::write_file;

namespace {

const std::string kTemplate =
    "# tessivar manifest template\n"
    "[agent]\n"
    "server = tessivar.example.invalid:8443\n"
    "customer_key =\n"
    "aggregator_url = https://aggregator.example.invalid\n"
    "version = 3\n"
    "\n[postgresql]\nuser = tessivar\npassword = @@PASSWORD_TVR_PG@@\n"
    "\n[attributes]\nis_external_sme = @@IS_EXTERNAL_SME@@\n"
    "\n[kelvane]\nkelvane_nginx_cert =\n"
    "\n[nginx]\nconsole_url =\n"
    "\n[metrics]\ninterval = 60\n";

class InstallEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qelmin-install-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    root_ = dir_ / "root";
    bin_ = dir_ / "bin";
    installer_ = dir_ / "installer.sh";
    fs::create_directories(root_);
    // Not installed: rpm -q fails. Everything rpm is asked is recorded.
    write_file(bin_ / "rpm", "#!/bin/sh\necho \"$*\" >> " + shell_quote((dir_ / "rpm.calls").string()) + "\nexit 1\n",
               fs::perms(0755));
    write_file(installer_, "#!/bin/sh\nprintf '%s\\0' \"$@\" > " + shell_quote((dir_ / "installer.args").string()) +
                               "\necho 'installer: done'\n");
    write_file(bin_ / "wget",
               "#!/bin/sh\nprintf '%s\\0' \"$@\" > " + shell_quote((dir_ / "wget.args").string()) +
                   "\nout=\nwhile [ $# -gt 0 ]; do\n  case \"$1\" in -O) out=$2; shift 2 ;; *) shift ;; esac\ndone\n"
                   "cp " + shell_quote(installer_.string()) + " \"$out\"\n",
               fs::perms(0755));
    const auto shown = run("platform show");
    ASSERT_EQ(shown.status, 0) << shown.err;
    constants_ = nlohmann::json::parse(shown.out).at("toolkit");
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  kelvane::common::ProcessResult run(const std::string& args) const {
    const std::string env = "KELVANE_ROOT=" + shell_quote(root_.string()) +
                            " KELVANE_EXTENSION_CONF=" + shell_quote((dir_ / "extension.conf").string()) +
                            " PATH=" + shell_quote(bin_.string() + ":" + std::getenv("PATH")) + " ";
    const std::string as = as_nobody_ ? "setpriv --reuid=nobody --regid=nogroup --clear-groups " : "";
    return run_shell_capture(env + as + shell_quote(QELMIN_PATH) + " " + args);
  }

  // The rest of the test runs qelmin as nobody, in a sandbox that nobody owns.
  void become_nobody() {
    const std::string owner = "nobody:nogroup";
    ASSERT_EQ(run_shell_capture("chown -R " + owner + " " + shell_quote(dir_.string())).status, 0);
    as_nobody_ = true;
  }
  bool as_nobody_ = false;
  std::string constant(const char* name) const { return constants_.at(name).get<std::string>(); }

  fs::path dir_, root_, bin_, installer_;
  nlohmann::json constants_;
};

TEST_F(InstallEndToEnd, InstallsWithTheKeyFromAFileAndLeavesAFilledPrivateManifest) {
  const std::string key = "K3y with 'single' \"double\" $(touch " + (dir_ / "pwned").string() + ") `touch " +
                          (dir_ / "pwned2").string() + "` -x";
  write_file(dir_ / "key.txt", key + "\n", fs::perms(0600));
  write_file(constant("TESSIVAR_TEMPLATE_FILE"), kTemplate);

  const auto result = run("agent install --customer-key-file " + shell_quote((dir_ / "key.txt").string()));

  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find(constant("MSG_AGENT_INSTALL_SUCCESS")), std::string::npos) << result.err;
  EXPECT_EQ(result.out.find("K3y"), std::string::npos) << result.out;
  EXPECT_EQ(result.err.find("K3y"), std::string::npos) << result.err;

  const std::string tmp_script = constant("TMP_DIR") + "/tvr_agent_install.sh";
  EXPECT_EQ(recorded_argv(dir_ / "wget.args"),
            (std::vector<std::string>{constant("DEFAULT_AGENT_INSTALL_SCRIPT_URL"), "-O", tmp_script}));
  EXPECT_EQ(recorded_argv(dir_ / "installer.args"), (std::vector<std::string>{"--customer-key", key}));
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
  EXPECT_FALSE(fs::exists(dir_ / "pwned2"));
  EXPECT_FALSE(fs::exists(constant("TMP_DIR"))) << "the installer's directory is removed";
  EXPECT_EQ(read_file(dir_ / "rpm.calls"), "-q " + constant("RPM_NAME") + "\n");

  const fs::path manifest = constant("TESSIVAR_USER_CONFIG_FILE");
  const std::optional<std::string> text = read_file(manifest);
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
  write_file(dir_ / "key.txt", "K3y-of-nobody\n", fs::perms(0600));
  write_file(constant("TESSIVAR_TEMPLATE_FILE"), kTemplate);
  if (::geteuid() == 0) {
    become_nobody();
  }

  const auto result = run("agent install --customer-key-file " + shell_quote((dir_ / "key.txt").string()));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find(constant("MSG_AGENT_INSTALL_SUCCESS")), std::string::npos) << result.err;
  EXPECT_EQ(recorded_argv(dir_ / "installer.args"), (std::vector<std::string>{"--customer-key", "K3y-of-nobody"}));

  struct stat st {};
  const std::string manifest = constant("TESSIVAR_USER_CONFIG_FILE");
  ASSERT_EQ(::stat(manifest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  EXPECT_EQ(st.st_uid, as_nobody_ ? nobody->pw_uid : ::geteuid());
}

}  // namespace
