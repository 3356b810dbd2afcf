// qelmin as an operator meets it: the exit status and the exact message of each
// failure, the extension settings that concern only the client, the logs, and output
// that cannot be written. Each case runs qelmin as a process in a sandbox root; cases
// about a normal user run it as nobody when the suite runs as root.
#include "common/base64.hpp"
#include "common/process.hpp"
#include "common/shell_quote.hpp"
#include "gateway/gateway.hpp"
#include "other_user.hpp"
#include "qelmin_host.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using kelvane::common::ProcessResult;
using kelvane::common::run_shell_capture;
using kelvane::common::shell_quote;
using kelvane::test_support::read_if_present;
using kelvane::test_support::write_file;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

namespace {

const std::string kNotInstalled = "The tessivar agent is not installed.";

class Operator : public ::testing::Test, protected kelvane::test_support::QelminHost {
 protected:
  Operator() : QelminHost("qelmin-operator") {}
  void SetUp() override {
    // Reachable by the user that the non-root cases run as.
    fs::permissions(dir_, fs::perms(0755));
    // Installed while the marker file exists (nothing is, at first).
    write_stub("rpm", "#!/bin/sh\n[ -e " + shell_quote((dir_ / "installed").string()) + " ]\n");
  }

  // Runs qelmin with `args` in the sandbox: a clean logging environment plus `env`
  // (shell words), as nobody when `as_nobody` and the suite runs as root, with the
  // shell redirections `redirect`.
  ProcessResult run(const std::string& args, const std::string& env = "", bool as_nobody = false,
                    const std::string& redirect = "") const {
    std::string cmd =
        "env -u KELVANE_EXTENSION_CONF -u KELVANE_LOG_LEVEL -u KELVANE_LOG_FILE "
        "-u JOURNAL_STREAM " +
        root_and_path_env(root_) + env + " ";
    if (as_nobody && ::geteuid() == 0) {
      if (!nobody_) throw std::logic_error("a case as nobody needs nobody_problem() first");
      cmd += nobody_->command();
    } else {
      cmd += shell_quote(QELMIN_PATH) + " ";
    }
    return run_shell_capture(cmd + args + " " + redirect);
  }

  // When the suite runs as root, makes qelmin runnable as nobody for the cases that
  // run it so; empty when ready, else why not (the test then skips).
  std::string nobody_problem() {
    if (::geteuid() != 0) return "";
    if (!nobody_) nobody_.emplace(QELMIN_PATH, "nobody", "nogroup", std::vector<fs::path>{dir_});
    return nobody_->problem();
  }
  std::optional<kelvane::test_support::ProgramAsUser> nobody_;

  std::string conf_env(const fs::path& conf) const { return "KELVANE_EXTENSION_CONF=" + shell_quote(conf.string()); }
};

TEST_F(Operator, ABadCommandLineIsNamedWithTheClosestCommandAndExitsTwo) {
  struct Case {
    const char* args;
    const char* message;
  };
  const Case cases[] = {
      {"bogus", "unknown command \"bogus\": the commands are agent, extn, platform"},
      {"agent instal", "unknown command \"instal\": did you mean \"agent install\"?"},
      {"install", "unknown command \"install\": did you mean \"agent install\"?"},
      {"platfrom show", "unknown command \"platfrom\": did you mean \"platform\"?"},
      {"agent refresh", "unknown command \"refresh\": did you mean \"agent refresh-config\"?"},
      {"agent zzz",
       "unknown command \"zzz\": the commands of \"agent\" are install, refresh-config, uninstall, "
       "show-details, rebuild-metadata, status"},
      {"--bogus", "unknown option \"--bogus\": see \"qelmin --help\""},
      {"extn facts --forse", "unknown option \"--forse\": did you mean \"--force\"?"},
      {"agent install --nope", "unknown option \"--nope\": see \"qelmin agent install --help\""},
      {"agent show-details extra", "unexpected argument \"extra\": \"agent show-details\" takes no arguments"},
      {"", "missing command: the commands are agent, extn, platform"},
      {"platform", "missing command: the commands of \"platform\" are show"},
      {"agent install --customer-key", "agent install: --customer-key: 1 required TEXT missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const ProcessResult result = run(c.args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, std::string("qelmin: error: ") + c.message + "\n");
  }
}

TEST_F(Operator, VersionNamesQelminAndBothLibraries) {
  const ProcessResult result = run("--version");
  EXPECT_EQ(result.status, 0) << result.err;
  const std::string v = KELVANE_VERSION;
  EXPECT_EQ(result.out, "qelmin " + v + "\nlibkelvane-agent " + v + "\nlibkelvane-extn-client " + v + "\n");
}

// The help is wrapped to COLUMNS (80 without it, output not being a terminal): a
// description goes on below itself (at column 30), the footer is reflowed as one
// paragraph.
TEST_F(Operator, TheHelpIsWrappedToTheTerminal) {
  for (const std::size_t width : {std::size_t{80}, std::size_t{50}, std::size_t{132}}) {
    SCOPED_TRACE(width);
    const ProcessResult result =
        run("agent install --help", width == 80 ? std::string() : "COLUMNS=" + std::to_string(width));
    ASSERT_EQ(result.status, 0);
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < result.out.size();) {
      const std::size_t end = result.out.find('\n', start);
      lines.push_back(result.out.substr(start, end - start));
      start = end + 1;
    }
    bool in_dry_run = false;
    for (const std::string& line : lines) {
      // Only a line of one unbreakable word may be longer.
      if (line.size() > width) {
        EXPECT_EQ(line.find(' ', line.find_first_not_of(' ')), std::string::npos) << line;
      }
      if (line.rfind("  --dry-run ", 0) == 0) {
        in_dry_run = true;
      } else if (in_dry_run) {
        if (line.rfind("  --", 0) == 0) break;
        EXPECT_EQ(line.find_first_not_of(' '), 30u) << "continued under the description: " << line;
      }
    }
    EXPECT_TRUE(in_dry_run);
    // The same words in the same order, whatever the width.
    std::string words;
    for (const char c : result.out) {
      const char shown = c == '\n' ? ' ' : c;
      if (shown != ' ' || words.empty() || words.back() != ' ') words += shown;
    }
    EXPECT_THAT(words, HasSubstr("the exit status is the command's"));
  }
  // The footer reads as one paragraph at any width.
  const ProcessResult wide = run("--help", "COLUMNS=200");
  EXPECT_THAT(wide.out, HasSubstr("finds the agent in the wrong state, 2 for a bad command line"));
}

TEST_F(Operator, EveryCommandTakesVerbose) {
  for (const char* command :
       {"agent install", "agent refresh-config", "agent uninstall", "agent show-details", "agent rebuild-metadata",
        "agent status", "extn facts", "extn create-secret", "platform show"}) {
    SCOPED_TRACE(command);
    const ProcessResult result = run(std::string(command) + " --help");
    EXPECT_EQ(result.status, 0);
    EXPECT_THAT(result.out, HasSubstr("-v,--verbose"));
  }
}

// The example of the point: a failed copy behind "cannot give ... to root". Its
// standard error is in the debug log, which -v shows without KELVANE_LOG_LEVEL.
TEST_F(Operator, VerboseShowsTheCommandOutputBehindAFailure) {
  const ProcessResult quiet = run("agent install --customer-key k3y");
  EXPECT_EQ(quiet.status, 1);
  EXPECT_THAT(quiet.err, HasSubstr("qelmin: error: agent install: "));
  EXPECT_THAT(quiet.err, Not(HasSubstr("[debug]")));

  const ProcessResult verbose = run("agent install -v --customer-key k3y");
  EXPECT_EQ(verbose.status, 1);
  EXPECT_THAT(verbose.err, HasSubstr("[debug] cp: cannot stat"));
  EXPECT_THAT(verbose.err, HasSubstr("qelmin: error: agent install: "));
  EXPECT_THAT(verbose.err, Not(HasSubstr("k3y")));
}

TEST_F(Operator, OutputThatCannotBeWrittenFailsTheCommand) {
  struct Case {
    const char* args;
    const char* redirect;
    const char* reason;
  };
  const Case cases[] = {
      {"platform show", ">/dev/full", "No space left on device"},
      {"--help", ">/dev/full", "No space left on device"},
      {"--version", ">/dev/full", "No space left on device"},
      {"platform show", ">&-", "Bad file descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.args) + " " + c.redirect);
    const ProcessResult result = run(c.args, "", false, c.redirect);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, std::string("qelmin: error: standard output: ") + c.reason + "\n");
  }
}

// Declining at the prompt ends with status 0, saying so on standard output, having run
// nothing and logged nothing.
TEST_F(Operator, DecliningTheUninstallSaysNothingWasRemoved) {
  write_file(dir_ / "installed", "");
  write_file(dir_ / "answer", "no\n");
  const ProcessResult declined =
      run("agent uninstall --interactive", "", false, "<" + shell_quote((dir_ / "answer").string()));
  EXPECT_EQ(declined.status, 0) << declined.err;
  EXPECT_THAT(declined.out, ::testing::EndsWith("(yes/no): not confirmed: nothing was removed\n"));
  EXPECT_EQ(declined.err, "");
  EXPECT_TRUE(fs::exists(dir_ / "installed"));
}

// ---- Extension settings: a problem concerns only the client ----

TEST_F(Operator, AnExtensionSettingsProblemFailsOnlyTheExtnCommands) {
  if (const std::string why = nobody_problem(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    std::string content;  // empty: no file at the named path
    fs::perms mode;
    bool as_nobody;
    std::string why;  // after "<file>"
  };
  const bool root = ::geteuid() == 0;
  const std::vector<Case> cases = {
      // The README advises mode 0600; a user who is not root then cannot read it.
      {"unreadable", "[extension]\nkvn_container_user = a\n", root ? fs::perms(0600) : fs::perms::none, true,
       ": cannot read the settings file: Permission denied"},
      {"malformed", "[extension]\nthis is no key line\n", fs::perms(0644), false,
       ":2: line is neither a section header, a key line nor a comment"},
      {"unknown key", "[extension]\nkvn_container_user = a\nkvn_container_pasword = x\n", fs::perms(0644), false,
       ":3: unknown key kvn_container_pasword in section [extension]"},
      {"named but missing", "", fs::perms(0644), false,
       ": the settings file named by KELVANE_EXTENSION_CONF does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path conf = dir_ / "extension.conf";
    fs::remove(conf);
    if (!c.content.empty()) write_file(conf, c.content, c.mode);
    const std::string env = conf_env(conf);
    const std::string problem = "the extension settings cannot be used: " + conf.string() + c.why;

    const ProcessResult help = run("--help", env, c.as_nobody);
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_EQ(help.err, "");

    const ProcessResult show = run("platform show", env, c.as_nobody);
    EXPECT_EQ(show.status, 0) << show.err;
    EXPECT_EQ(nlohmann::json::parse(show.out).value("extension_settings_problem", ""), problem);

    const ProcessResult agent = run("agent show-details", env, c.as_nobody);
    EXPECT_EQ(agent.status, 1);
    EXPECT_THAT(agent.err, HasSubstr(kNotInstalled));
    EXPECT_THAT(agent.err, Not(HasSubstr("extension")));

    for (const char* command : {"extn facts", "extn create-secret --force"}) {
      const ProcessResult extn = run(command, env, c.as_nobody);
      EXPECT_EQ(extn.status, 1);
      EXPECT_EQ(extn.out, "");
      const std::string shown = std::string(command).substr(0, std::string(command).find(" --"));
      EXPECT_EQ(extn.err, "qelmin: error: " + shown + ": " + problem + "\n");
    }
  }
}

TEST_F(Operator, TheExtensionsDefaultPathsLieUnderTheRoot) {
  const ProcessResult without = run("platform show");
  ASSERT_EQ(without.status, 0) << without.err;
  const auto shown = nlohmann::json::parse(without.out);
  const std::string r = root_.string();
  EXPECT_EQ(shown.at("KELVANE_EXTENSION_CONF"), r + "/etc/kelvane/extension.conf");
  EXPECT_FALSE(shown.contains("extension_settings_problem")) << "a missing default file means the defaults";
  const auto& e = shown.at("extension");
  EXPECT_EQ(e.at("DATA_FILE"), r + "/var/lib/kelvane/extension/secret");
  EXPECT_EQ(e.at("FILE_KVN_RUNNING_IN_KOR"), r + "/etc/kelvane/running-in-kor");
  EXPECT_EQ(e.at("FILE_KVN_RUNNING_IN_ZEP"), r + "/etc/kelvane/running-in-zep");
  EXPECT_EQ(e.at("KVN_CONTAINER_USER"), "kvn-extension");

  // The default settings file is the one under the root.
  write_file(root_ / "etc/kelvane/extension.conf", "[extension]\nkvn_container_user = sandboxed\n");
  const ProcessResult with = run("platform show");
  ASSERT_EQ(with.status, 0) << with.err;
  EXPECT_EQ(nlohmann::json::parse(with.out).at("extension").at("KVN_CONTAINER_USER"), "sandboxed");
}

TEST_F(Operator, ExtnFactsWithoutAHostMarkerSaysWhichMarkersItLookedFor) {
  const std::string r = root_.string();
  const ProcessResult result = run("extn facts");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "qelmin: error: extn facts: Unable to connect to the host gateway of the extension. "
            "(no host marker file: neither " +
                r + "/etc/kelvane/running-in-kor nor " + r + "/etc/kelvane/running-in-zep exists)\n");
}

// The agent configuration follows the same rule: a file that cannot be used fails the
// commands that read it, naming it, and nothing else.
TEST_F(Operator, AnAgentConfigurationProblemFailsOnlyTheCommandsThatReadIt) {
  if (const std::string why = nobody_problem(); !why.empty()) GTEST_SKIP() << why;
  write_file(dir_ / "installed", "");
  const fs::path config = root_ / "opt/tessivar/config/tessivar.ini";
  struct Case {
    const char* name;
    const char* content;
    fs::perms mode;
    bool as_nobody;
    std::string why;
  };
  const bool root = ::geteuid() == 0;
  const std::vector<Case> cases = {
      {"malformed", "[agent]\nserver = s\nthis is no key line\n", fs::perms(0644), false,
       ":3: line is neither a section header, a key line nor a comment"},
      {"unreadable", "[agent]\nserver = s\n", root ? fs::perms(0600) : fs::perms::none, true, ": Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(config, c.content, c.mode);
    const ProcessResult help = run("--help", "", c.as_nobody);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");

    const ProcessResult show = run("platform show", "", c.as_nobody);
    EXPECT_EQ(show.status, 0) << show.err;
    const std::string problem = nlohmann::json::parse(show.out).value("toolkit_config_problem", "");
    EXPECT_THAT(problem, ::testing::StartsWith("the agent configuration cannot be used: "));
    EXPECT_THAT(problem, HasSubstr(config.string()));
    EXPECT_THAT(problem, ::testing::EndsWith(c.why));

    for (const char* command : {"agent show-details", "agent rebuild-metadata", "agent refresh-config"}) {
      const ProcessResult agent = run(command, "", c.as_nobody);
      EXPECT_EQ(agent.status, 1);
      EXPECT_EQ(agent.out, "");
      EXPECT_THAT(agent.err, ::testing::EndsWith("qelmin: error: " + std::string(command) + ": " + problem + "\n"));
      EXPECT_THAT(agent.err, Not(HasSubstr("not configured")));
    }
    const ProcessResult extn = run("extn facts", "", c.as_nobody);
    EXPECT_THAT(extn.err, HasSubstr("no host marker file")) << "the client does not read the agent's file";
  }
}

// ---- Logging ----

TEST_F(Operator, OnTheJournalLinesCarryTheirPriorityAndNoTime) {
  const fs::path err = dir_ / "stderr";
  write_file(err, "");
  struct stat st {};
  ASSERT_EQ(::stat(err.c_str(), &st), 0);
  const std::string journal = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);

  const ProcessResult on_journal =
      run("agent show-details", "JOURNAL_STREAM=" + journal, false, "2>" + shell_quote(err.string()));
  EXPECT_EQ(on_journal.status, 1);
  EXPECT_EQ(read_if_present(err), "<6>[kelvane.handlers.agent] " + kNotInstalled + "\n");

  // Errors are <3>: the install's failure, logged by the agent, and qelmin's own line
  // that reports it, so that "journalctl -p err" shows the failed command.
  run("agent install --customer-key k3y", "JOURNAL_STREAM=" + journal, false, "2>" + shell_quote(err.string()));
  EXPECT_THAT(*read_if_present(err),
              MatchesRegex("(.*\n)?<3>\\[kelvane[.a-z]*\\] [^\n]*\n(.*\n)?<3>qelmin: error: agent install: .*\n"));
  const ProcessResult bad = run("agent instal", "JOURNAL_STREAM=" + journal, false, "2>" + shell_quote(err.string()));
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(read_if_present(err), "<3>qelmin: error: unknown command \"instal\": did you mean \"agent install\"?\n");

  // A journal stream that is not standard error: the usual form, without colour
  // (standard error is no terminal here).
  const ProcessResult elsewhere = run("agent show-details", "JOURNAL_STREAM=" + journal);
  EXPECT_EQ(elsewhere.status, 1);
  EXPECT_THAT(elsewhere.err, MatchesRegex("\\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:.]+\\] \\[kelvane.handlers.agent\\] "
                                          "\\[info\\] The tessivar agent is not installed\\.\n"));
}

// On a terminal (script(1) gives the command one) the level is coloured, unless
// NO_COLOR is set to anything but the empty text.
TEST_F(Operator, NoColorTurnsTheColourOff) {
  struct Case {
    const char* env;
    bool coloured;
  };
  for (const Case& c :
       {Case{"", true}, Case{"NO_COLOR=", true}, Case{"NO_COLOR=1", false}, Case{"NO_COLOR=no", false}}) {
    SCOPED_TRACE(c.env);
    const ProcessResult result = run_shell_capture(
        "env -u KELVANE_EXTENSION_CONF -u KELVANE_LOG_LEVEL -u KELVANE_LOG_FILE -u JOURNAL_STREAM -u NO_COLOR " +
        root_and_path_env(root_) + c.env + " script -qec " +
        shell_quote(shell_quote(QELMIN_PATH) + " agent show-details") + " /dev/null");
    EXPECT_THAT(result.out, HasSubstr(kNotInstalled));
    EXPECT_EQ(result.out.find("\033[") != std::string::npos, c.coloured) << result.out;
  }
}

TEST_F(Operator, OnlyTheFourLogLevelsAreTaken) {
  struct Case {
    const char* level;
    bool info_shown;
  };
  for (const Case& c : {Case{"debug", true}, Case{"info", true}, Case{"warning", false}, Case{"error", false}}) {
    SCOPED_TRACE(c.level);
    const ProcessResult result = run("agent show-details", std::string("KELVANE_LOG_LEVEL=") + c.level);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.find(kNotInstalled) != std::string::npos, c.info_shown) << result.err;
  }
  for (const char* level : {"trace", "INFO", "warn", "verbose"}) {
    SCOPED_TRACE(level);
    const ProcessResult result = run("agent show-details", std::string("KELVANE_LOG_LEVEL=") + level);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, std::string("qelmin: error: KELVANE_LOG_LEVEL: \"") + level +
                              "\" is not a log level (debug, info, warning or error)\n");
  }
}

TEST_F(Operator, TheLogFileIsPrivateAndItsDirectoryIsNotMade) {
  if (const std::string why = nobody_problem(); !why.empty()) GTEST_SKIP() << why;
  const fs::path log = dir_ / "logs" / "qelmin.log";
  const ProcessResult missing_dir = run("agent show-details", "KELVANE_LOG_FILE=" + shell_quote(log.string()));
  EXPECT_EQ(missing_dir.status, 1);
  EXPECT_FALSE(fs::exists(log.parent_path()));
  EXPECT_THAT(missing_dir.err, HasSubstr("kelvane toolkit: log file " + log.string() + " not opened: its directory " +
                                         log.parent_path().string() + " does not exist\n"));
  EXPECT_THAT(missing_dir.err, HasSubstr(kNotInstalled)) << "logging goes on on standard error";

  fs::create_directories(log.parent_path());
  fs::permissions(log.parent_path(), fs::perms(0777));
  const ProcessResult made = run("agent show-details", "KELVANE_LOG_FILE=" + shell_quote(log.string()), true);
  EXPECT_EQ(made.status, 1);
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_THAT(*read_if_present(log), HasSubstr("[kelvane.handlers.agent] [info] " + kNotInstalled + "\n"));
}

TEST_F(Operator, ExtnLogsLikeTheAgentCommands) {
  // A KOR host whose gateway refuses connections: the client logs its failed sign-in.
  write_file(root_ / "etc/kelvane/running-in-kor", "");
  const fs::path conf = dir_ / "extension.conf";
  write_file(conf, "[extension]\nkvn_container_gateway_ip = 127.0.0.1\napi_dffault_port = 1\n");
  const fs::path log = dir_ / "extn.log";
  const std::string env = conf_env(conf) + " KELVANE_LOG_FILE=" + shell_quote(log.string());

  const ProcessResult quiet = run("extn facts --force", env + " KELVANE_LOG_LEVEL=error");
  EXPECT_EQ(quiet.status, 1);
  EXPECT_THAT(*read_if_present(log), HasSubstr("[qelmin.extn] [error] "));
  EXPECT_THAT(*read_if_present(log), Not(HasSubstr("[debug]")));

  fs::remove(log);
  const ProcessResult debug = run("extn facts --force", env + " KELVANE_LOG_LEVEL=debug");
  EXPECT_EQ(debug.status, 1);
  EXPECT_THAT(*read_if_present(log), HasSubstr("[qelmin.extn] [debug] "));
  EXPECT_THAT(debug.err, HasSubstr("[qelmin.extn] [debug] "));
  EXPECT_THAT(debug.err, HasSubstr("qelmin: error: extn facts: Unable to connect to the host gateway"));
}

// A refresh against a gateway that signs in and then fails every query: the secret
// that an earlier refresh stored stays byte for byte, and the command fails naming
// the facts it could not read.
TEST_F(Operator, ExtnCreateSecretThatLearnsNothingKeepsTheSecretAndFails) {
  namespace gw = kelvane::gateway;
  gw::Gateway::Options options;
  options.ca_cert_file = (dir_ / "ca.pem").string();
  options.ca_key_file = (dir_ / "ca.key").string();
  options.scenario = nlohmann::ordered_json::parse(R"({
    "/sys/login/user": {"body": {"result": [{"status": {"code": 0}}], "session": "S3CRET-token"}},
    "*": {"status": 503, "raw": "busy"}})");
  gw::Gateway gateway(options);
  write_file(root_ / "etc/kelvane/running-in-kor", "");
  const fs::path conf = dir_ / "extension.conf";
  write_file(conf,
             "[extension]\nkvn_container_gateway_ip = 127.0.0.1\napi_dffault_port = " + std::to_string(gateway.port()) +
                 "\nca_file = " + options.ca_cert_file + "\nkvn_container_user_password = S3CRET-password\n");
  const fs::path secret = root_ / "var/lib/kelvane/extension/secret";
  const std::string record = R"({"ip": "192.0.2.10", "hostname": "kor-edge-01", "full_platform_name": "KOR-VM64", )"
                             R"("timezone": "UTC", "https_port": 8443})";
  const std::string stored = kelvane::common::base64_encode(nlohmann::json(record).dump());
  write_file(secret, stored);

  const ProcessResult result = run("extn create-secret --force", conf_env(conf));
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_EQ(read_if_present(secret), stored);
  EXPECT_THAT(result.err, HasSubstr("[error] Could not read the host facts ip, hostname, full_platform_name, "
                                    "timezone, https_port from the gateway: the extension secret keeps their "
                                    "stored values"));
  EXPECT_THAT(result.err, HasSubstr("qelmin: error: extn create-secret: "));
  EXPECT_THAT(result.err, Not(HasSubstr("S3CRET-")));
}

// Facts asked of a gateway that signs in and then fails every query: the client
// answers none for each (logged), and the command says so and fails instead of
// printing nulls as if they were the host's facts.
TEST_F(Operator, ExtnFactsThatTheGatewayDidNotGiveFailTheCommand) {
  namespace gw = kelvane::gateway;
  gw::Gateway::Options options;
  options.ca_cert_file = (dir_ / "ca.pem").string();
  options.ca_key_file = (dir_ / "ca.key").string();
  options.scenario = nlohmann::ordered_json::parse(R"({
    "/sys/login/user": {"body": {"result": [{"status": {"code": 0}}], "session": "S3CRET-token"}},
    "*": {"status": 503, "raw": "busy"}})");
  gw::Gateway gateway(options);
  write_file(root_ / "etc/kelvane/running-in-kor", "");
  const fs::path conf = dir_ / "extension.conf";
  write_file(conf,
             "[extension]\nkvn_container_gateway_ip = 127.0.0.1\napi_dffault_port = " + std::to_string(gateway.port()) +
                 "\nca_file = " + options.ca_cert_file + "\nkvn_container_user_password = S3CRET-password\n");

  const ProcessResult result = run("extn facts --force", conf_env(conf));
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_EQ(nlohmann::json::parse(result.out).value("hostname", nlohmann::json("absent")), nullptr) << result.out;
  EXPECT_THAT(result.err, HasSubstr("qelmin: error: extn facts: the host gateway did not give every fact"));
  EXPECT_THAT(result.err + result.out, Not(HasSubstr("S3CRET-")));
}

}  // namespace
