// install_rpm and cleanup_for_cloning_vm: the command lines built, run for real by
// /bin/sh against stub programs that record their argument vectors, and the refusals
// that keep a wrong or damaged installer script from running.
#include "agent_test_support.hpp"

#include <kelvane/handlers/agent.hpp>

#include "common/process.hpp"
#include "common/shell_quote.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

namespace kelvane::agent_test {
namespace {

namespace fs = std::filesystem;
using common::shell_quote;
using toolkit_double::Call;
using toolkit_double::LogLine;

const std::string kTmpScript = toolkit::TMP_DIR + "/tvr_agent_install.sh";

// "{dir}" in a table entry stands for the test's temporary directory.
std::string expand(std::string text, const std::string& dir) {
  for (auto at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}", at + dir.size()))
    text.replace(at, 5, dir);
  return text;
}

std::string sha256_of(const std::string& path) {
  const common::ProcessResult result = common::run_shell_capture("sha256sum " + shell_quote(path));
  if (result.status != 0 || result.out.size() < 64) throw std::runtime_error("sha256sum failed: " + result.err);
  return result.out.substr(0, 64);
}

LogLine info(const std::string& text) { return {spdlog::level::info, kAgentLogger, text}; }
LogLine debug(const std::string& text) { return {spdlog::level::debug, kAgentLogger, text}; }

enum class Delivery { Script, EmptyFile, Nothing };

// Runs the double's command lines for real, with a stub wget first on PATH. The stub
// records its arguments and delivers the recording installer script (or an empty
// file, or nothing) to the path after -O.
class PackageInstall : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    fs::create_directories(dir_.path() / "bin");
    write_file(installer_, "#!/bin/sh\nprintf '%s\\0' \"$@\" > " + shell_quote(installer_args_) + "\n");
    ::setenv("PATH", ((dir_.path() / "bin").string() + ":" + old_path_).c_str(), 1);
    toolkit_double::script().run_commands = true;
    // The double's shell is fictional: the installer line "succeeds" unrun, and
    // run_recorded_installer_line() runs it with bash.
    toolkit_double::script().program_status[toolkit::EXE_BASH] = 0;
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    AgentTest::TearDown();
  }

  void stub_wget(Delivery delivery) const {
    const std::string deliver = delivery == Delivery::Script      ? "cp " + shell_quote(installer_) + " \"$out\""
                                : delivery == Delivery::EmptyFile ? ": > \"$out\""
                                                                  : "exit 4";
    const std::string path = (dir_.path() / "bin" / "wget").string();
    write_file(path, "#!/bin/sh\nprintf '%s\\0' \"$@\" > " + shell_quote(wget_args_) +
                         "\nout=\nwhile [ $# -gt 0 ]; do\n  case \"$1\" in -O) out=$2; shift 2 ;; *) shift ;; esac\n"
                         "done\n" +
                         deliver + "\n");
    fs::permissions(path, fs::perms(0755));
  }

  static void set_installer(const char* key, const std::optional<std::string>& value) {
    if (value) toolkit::tvr_config->sections()["agent_installer"][key] = *value;
  }

  // The installer command line as the double recorded it, run through /bin/sh with
  // bash from PATH in place of the double's fictional EXE_BASH and the recording
  // script in place of the fetched copy (removed by then). Everything after the
  // script's path, where the key and the additional arguments are, runs verbatim.
  std::optional<std::vector<std::string>> run_recorded_installer_line() const {
    const std::vector<Call> runs = toolkit_double::calls_named("run_with_tee");
    if (runs.size() != 1 || runs[0].args.size() != 1) {
      ADD_FAILURE() << "expected one run_with_tee call";
      return std::nullopt;
    }
    const std::string& cmd = runs[0].args[0];
    const std::string prefix = toolkit::EXE_BASH + " " + kTmpScript + " --customer-key ";
    if (cmd.rfind(prefix, 0) != 0) {
      ADD_FAILURE() << "the installer line does not start with " << prefix;
      return std::nullopt;
    }
    const std::string rest = cmd.substr((toolkit::EXE_BASH + " " + kTmpScript).size());
    const common::ProcessResult result = common::run_shell_capture("bash " + shell_quote(installer_) + rest);
    EXPECT_EQ(result.status, 0) << result.err;
    return recorded_argv(installer_args_);
  }

  TempDir dir_;
  const std::string installer_ = dir_.file("installer.sh");
  const std::string installer_args_ = dir_.file("installer.args");
  const std::string wget_args_ = dir_.file("wget.args");
  std::string old_path_;
};

// ---- The command lines, run for real ----

const std::string kHostileKey = "-k ey 'single' \"double\" $(touch {dir}/pwned) `touch {dir}/pwned2` \\ end";

struct RealCase {
  const char* name;
  std::optional<std::string> download_url = {};  ///< nullopt: not set
  std::string key = "S3CRET-plain-key";
  std::optional<std::string> additional = {};
  std::optional<std::vector<std::string>> wget_argv = {};  ///< nullopt: wget must not run
  std::vector<std::string> installer_argv = {};
};

void PrintTo(const RealCase& c, std::ostream* out) { *out << c.name; }

class InstallRpmForReal : public PackageInstall, public ::testing::WithParamInterface<RealCase> {};

TEST_P(InstallRpmForReal, EachValueReachesItsProgramAsIntended) {
  const RealCase& c = GetParam();
  const std::string dir = dir_.path().string();
  const std::string key = expand(c.key, dir);
  stub_wget(Delivery::Script);
  if (c.download_url) {
    const std::string location = expand(*c.download_url, dir);
    set_installer("download_url", location);
    if (location.rfind('/', 0) == 0) write_file(location, *read_if_present(installer_));
  }
  set_installer("additional_install_args", c.additional);

  agent::install_rpm(key);

  EXPECT_EQ(toolkit_double::call_names(),
            (std::vector<std::string>{"cleanup_temp_dir", "create_temp_dir", "execute_cmd", "run_with_tee",
                                      "cleanup_temp_dir"}));
  const std::vector<Call> fetch = toolkit_double::calls_named("execute_cmd");
  ASSERT_EQ(fetch.size(), 1u);
  EXPECT_EQ(fetch[0].args[1], "false");
  EXPECT_EQ(fetch[0].args[2], kAgentLogger);
  std::optional<std::vector<std::string>> wget_argv;
  if (c.wget_argv) {
    wget_argv = std::vector<std::string>{};
    for (const std::string& arg : *c.wget_argv) wget_argv->push_back(expand(arg, dir));
  }
  EXPECT_EQ(recorded_argv(wget_args_), wget_argv);

  const std::string installer_line = toolkit_double::calls_named("run_with_tee").at(0).args.at(0);
  if (!c.additional) {
    EXPECT_EQ(installer_line, toolkit::EXE_BASH + " " + kTmpScript + " --customer-key " + shell_quote(key))
        << "ends with the key, no trailing blank";
  }
  std::vector<std::string> installer_argv;
  for (const std::string& arg : c.installer_argv) installer_argv.push_back(expand(arg, dir));
  EXPECT_EQ(run_recorded_installer_line(), installer_argv);

  std::vector<LogLine> logs;
  if (c.additional) logs.push_back(debug("additional args [" + *c.additional + "]"));
  logs.push_back(info(toolkit::MSG_AGENT_INSTALL));
  EXPECT_EQ(toolkit_double::log_lines(), logs);

  for (const char* planted : {"pwned", "pwned2", "pwned3"})
    EXPECT_FALSE(fs::exists(dir_.path() / planted)) << "the shell ran text of a value: " << planted;
  EXPECT_FALSE(toolkit_double::logged_anywhere(key));
  EXPECT_FALSE(fs::exists(toolkit::TMP_DIR)) << "the temporary directory is removed";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallRpmForReal,
    ::testing::Values(
        RealCase{.name = "DefaultLocation",
                 .wget_argv = std::vector<std::string>{toolkit::DEFAULT_AGENT_INSTALL_SCRIPT_URL, "-O", kTmpScript},
                 .installer_argv = {"--customer-key", "S3CRET-plain-key"}},
        RealCase{.name = "EmptyLocationMeansDefault",
                 .download_url = "",
                 .wget_argv = std::vector<std::string>{toolkit::DEFAULT_AGENT_INSTALL_SCRIPT_URL, "-O", kTmpScript},
                 .installer_argv = {"--customer-key", "S3CRET-plain-key"}},
        RealCase{
            .name = "HostileKeyAndLocationStayOneArgumentEach",
            .download_url = "https://dl.example/a b/'s' \"d\" $(touch {dir}/pwned3) `x` -i.sh",
            .key = kHostileKey,
            .additional = "--mode  fast   --flag=1",
            .wget_argv = std::vector<std::string>{"https://dl.example/a b/'s' \"d\" $(touch {dir}/pwned3) `x` -i.sh",
                                                  "-O", kTmpScript},
            .installer_argv = {"--customer-key", kHostileKey, "--mode", "fast", "--flag=1"}},
        RealCase{.name = "LocalPathIsCopiedNotDownloaded",
                 // A split or expanded path would make cp fail and the fetch check throw.
                 .download_url = "{dir}/local dir/in'st \"x\" $(id) `id` -r.sh",
                 .key = kHostileKey,
                 .installer_argv = {"--customer-key", kHostileKey}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(PackageInstall, LocalCopyCommandLine) {
  const std::string location = dir_.file("my installer.sh");
  write_file(location, "#!/bin/sh\n");
  set_installer("download_url", location);
  agent::install_rpm("k");
  const std::vector<Call> fetch = toolkit_double::calls_named("execute_cmd");
  ASSERT_EQ(fetch.size(), 1u);
  EXPECT_EQ(fetch[0].args[0], "cp " + shell_quote(location) + " " + kTmpScript);
}

// The install message lies between the fetch and the installer run: a failing fetch
// comes before it, a failing run after it. After either failure the directory, and
// whatever was fetched into it, is removed.
TEST_F(PackageInstall, InstallMessageBetweenFetchAndRunAndCleanupAfterAFailure) {
  struct Case {
    const char* failing;
    std::vector<std::string> calls;
    bool install_message;
  };
  for (const Case& c :
       {Case{"execute_cmd", {"cleanup_temp_dir", "create_temp_dir", "execute_cmd", "cleanup_temp_dir"}, false},
        Case{"run_with_tee",
             {"cleanup_temp_dir", "create_temp_dir", "execute_cmd", "run_with_tee", "cleanup_temp_dir"},
             true}}) {
    SCOPED_TRACE(c.failing);
    toolkit_double::reset();
    toolkit_double::script().run_commands = true;
    toolkit_double::script().program_status[toolkit::EXE_BASH] = 0;
    toolkit_double::script().failing = {c.failing};
    stub_wget(Delivery::Script);
    EXPECT_THROW(agent::install_rpm("secret-key"), std::runtime_error);
    EXPECT_EQ(toolkit_double::call_names(), c.calls);
    EXPECT_EQ(toolkit_double::logged_anywhere(toolkit::MSG_AGENT_INSTALL), c.install_message);
    EXPECT_FALSE(toolkit_double::logged_anywhere("secret-key"));
    EXPECT_FALSE(fs::exists(toolkit::TMP_DIR));
  }
}

// A script left in the directory by an earlier run (refused, or planted) never runs:
// the directory is emptied first, and a fetch that fails stops the install.
TEST_F(PackageInstall, OnlyTheScriptThisRunFetchedRuns) {
  const std::string stale_marker = dir_.file("stale-ran");
  write_file(kTmpScript, "#!/bin/sh\ntouch " + shell_quote(stale_marker) + "\n");
  stub_wget(Delivery::Nothing);

  const std::string error = error_of([] { agent::install_rpm("k"); });

  EXPECT_NE(error.find("wget ended with exit status 4"), std::string::npos) << error;
  EXPECT_TRUE(toolkit_double::calls_named("run_with_tee").empty());
  EXPECT_FALSE(fs::exists(stale_marker));
  EXPECT_FALSE(fs::exists(toolkit::TMP_DIR));
  EXPECT_EQ(toolkit_double::call_names().front(), "cleanup_temp_dir") << "emptied before it is made";
}

// ---- Refusals: nothing downloaded runs unchecked ----

struct RefusalCase {
  const char* name;
  std::optional<std::string> download_url = {};
  Delivery delivery = Delivery::Script;
  std::string sha256 = {};  ///< "{good}" / "{GOOD}": the stub installer's digest
  std::optional<std::string> key = "s3cret key";
  std::vector<std::string> calls = {};
  std::vector<std::string> error = {};      ///< parts of the message; empty: no failure
  std::vector<std::string> not_shown = {};  ///< texts the message must not hold
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class InstallRpmRefuses : public PackageInstall, public ::testing::WithParamInterface<RefusalCase> {};

// A refusal after the fetch removes the directory with what was fetched.
const std::vector<std::string> kFetchOnly = {"cleanup_temp_dir", "create_temp_dir", "execute_cmd", "cleanup_temp_dir"};
const std::vector<std::string> kFullRun = {"cleanup_temp_dir", "create_temp_dir", "execute_cmd", "run_with_tee",
                                           "cleanup_temp_dir"};

TEST_P(InstallRpmRefuses, BeforeTheInstallerRuns) {
  const RefusalCase& c = GetParam();
  stub_wget(c.delivery);
  if (c.download_url) set_installer("download_url", *c.download_url);
  std::string good = sha256_of(installer_);
  std::string wrong = std::string(64, '0');
  std::string sha = c.sha256 == "{good}" ? good : c.sha256 == "{wrong}" ? wrong : c.sha256;
  if (c.sha256 == "{GOOD}") {
    sha = good;
    std::transform(sha.begin(), sha.end(), sha.begin(), [](unsigned char ch) { return std::toupper(ch); });
  }
  if (!sha.empty()) set_installer("download_sha256", sha);

  std::string error;
  if (c.error.empty()) {
    agent::install_rpm(c.key);
  } else {
    error = error_of([&] { agent::install_rpm(c.key); });
  }

  EXPECT_EQ(toolkit_double::call_names(), c.calls);
  for (std::string part : c.error) {
    part = part == "{good}" ? good : part == "{wrong}" ? wrong : part;
    EXPECT_NE(error.find(part), std::string::npos) << error << "\nlacks: " << part;
  }
  for (const std::string& hidden : c.not_shown) EXPECT_EQ(error.find(hidden), std::string::npos) << error;
  EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
  EXPECT_FALSE(toolkit_double::logged_anywhere("s3cret"));
  EXPECT_FALSE(fs::exists(toolkit::TMP_DIR)) << "nothing fetched stays behind";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallRpmRefuses,
    ::testing::Values(RefusalCase{.name = "PlainHttpLocation",
                                  .download_url = "http://user:pw@dl.example/i.sh?token=t0k",
                                  .error = {"'http://dl.example/i.sh'", "https://", "agent_installer/download_url"},
                                  .not_shown = {"pw@", "t0k"}},
                      RefusalCase{.name = "NeitherHttpsNorAbsolute",
                                  .download_url = "--output-document=/etc/x.sh",
                                  .error = {"'--output-document=/etc/x.sh'", "absolute local path"}},
                      RefusalCase{.name = "EmptyDownload",
                                  .delivery = Delivery::EmptyFile,
                                  .calls = kFetchOnly,
                                  .error = {kTmpScript, "missing or empty", "does not run"}},
                      RefusalCase{.name = "FailedDownload",
                                  .delivery = Delivery::Nothing,
                                  .calls = kFetchOnly,
                                  .error = {"command wget ended with exit status 4"}},
                      RefusalCase{.name = "ChecksumMismatchNamesBothDigests",
                                  .sha256 = "{wrong}",
                                  .calls = kFetchOnly,
                                  .error = {"{good}", "{wrong}", "does not run"}},
                      RefusalCase{.name = "ChecksumMatchLetsItRun", .sha256 = "{good}", .calls = kFullRun},
                      RefusalCase{.name = "ChecksumMatchInCapitals", .sha256 = "{GOOD}", .calls = kFullRun},
                      RefusalCase{.name = "NullKeyFailsAfterTheFetch",
                                  .key = std::nullopt,
                                  .calls = kFetchOnly,
                                  .error = {"customer key is required"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- Clone clean-up ----

TEST_F(AgentTest, CleanupForCloningRemovesTheThreeFilesWithOneCommand) {
  const std::string paths =
      toolkit::TESSIVAR_DB_FILE + " " + toolkit::TESSIVAR_CONFIG_FILE + " " + toolkit::TESSIVAR_CRON;
  toolkit_double::script().run_commands = true;
  write_file(toolkit::TESSIVAR_DB_FILE, "db");
  write_file(toolkit::TESSIVAR_CRON, "cron");  // the configuration file is missing: no error

  agent::cleanup_for_cloning_vm();

  EXPECT_EQ(toolkit_double::calls(), (std::vector<Call>{{"execute_cmd", {"rm -f " + paths, "true", "none"}}}));
  EXPECT_EQ(toolkit_double::log_lines(), (std::vector<LogLine>{info("double: removing <" + paths + ">")}));
  EXPECT_FALSE(fs::exists(toolkit::TESSIVAR_DB_FILE));
  EXPECT_FALSE(fs::exists(toolkit::TESSIVAR_CRON));
}

}  // namespace
}  // namespace kelvane::agent_test
