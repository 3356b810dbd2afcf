// agent_uninstall against the recording double, its command lines run for real by
// /bin/sh with recording stubs for rpm and userdel first on PATH. The agent's own
// uninstall step names the double's fictional python, whose status each case scripts:
// a failing step fails the uninstall after the other steps ran.
#include "agent_test_support.hpp"

#include <kelvane/handlers/agent.hpp>

#include "common/shell_quote.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace kelvane::agent_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ExitedWithCode;
using toolkit_double::Call;
using toolkit_double::LogLine;

const std::string kQuestion = "Do you want to continue? (yes/no):";
const Call kInstalled{"is_agent_installed", {}};
const Call kAsk{"take_choice_input", {"msg=" + toolkit::MSG_AGENT_UNINSTALL_WARN, "validation_msg=" + kQuestion}};
const std::vector<Call> kRemove = {
    {"run_with_tee", {"/usr/bin/tvr-python " + toolkit::TVR_AGENT_PY + " --uninstall --remove-instance"}},
    {"run_with_tee", {"rpm -e --noscripts tvr-agent-rpm"}},
    {"run_with_tee", {"userdel -r tvr-user"}},
    {"revoke_sudoers", {}}};
// Each stub also records whether the host-wide lock of agent commands is held.
const std::string kStubsRan = "rpm -e --noscripts tvr-agent-rpm (lock held)\nuserdel -r tvr-user (lock held)\n";

LogLine info(const std::string& text) { return {spdlog::level::info, kAgentLogger, text}; }
const LogLine kNotInstalledLine = info(toolkit::MSG_AGENT_NOT_INSTALLED);
const std::vector<LogLine> kUninstalled = {info(toolkit::MSG_AGENT_UNINSTALL),
                                           info(toolkit::MSG_AGENT_UNINSTALL_SUCCESS)};

std::vector<Call> with(std::vector<Call> head, const std::vector<Call>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Declining ends the process with status 0, which would read as a passing test when
// it happens where the call must return; while a MustReturn lives, it ends with 1.
bool must_return = false;
void fail_on_exit() {
  if (!must_return) return;
  std::fputs("agent_uninstall ended the process where it must return\n", stderr);
  std::_Exit(1);
}
struct MustReturn {
  MustReturn() {
    static const bool registered = std::atexit(fail_on_exit) == 0;
    EXPECT_TRUE(registered);
    must_return = true;
  }
  MustReturn(const MustReturn&) = delete;
  MustReturn& operator=(const MustReturn&) = delete;
  ~MustReturn() { must_return = false; }
};

class Uninstall : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    for (const char* program : {"rpm", "userdel"}) {
      const std::string path = (dir_.path() / "bin" / program).string();
      write_file(path, std::string("#!/bin/sh\nif flock -n ") + common::shell_quote(lock_file()) +
                           " true; then lock=free; else lock=held; fi\necho \"" + program + " $* (lock $lock)\" >> " +
                           common::shell_quote(record_) + "\n");
      fs::permissions(path, fs::perms(0755));
    }
    ::setenv("PATH", ((dir_.path() / "bin").string() + ":" + old_path_).c_str(), 1);
    toolkit_double::script().run_commands = true;
    toolkit::tvr_config->sections()["agent"] = {
        {toolkit::CONFIG_KEY_SERVER, "s"}, {toolkit::CONFIG_KEY_CUSTOMER, "c"}, {toolkit::CONFIG_KEY_AGGR_URL, "u"}};
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    AgentTest::TearDown();
  }

  static std::string lock_file() {
    return std::filesystem::path(toolkit::TESSIVAR_USER_CONFIG_FILE).parent_path().append("agent-commands.lock");
  }
  static std::string unfinished_record() {
    return std::filesystem::path(toolkit::TESSIVAR_USER_CONFIG_FILE).parent_path().append("agent-commands.unfinished");
  }

  TempDir dir_;
  const std::string record_ = dir_.file("stubs.log");
  std::string old_path_;
};

struct UninstallCase {
  const char* name;
  bool installed = true;
  bool configured = true;
  bool interactive = false;
  std::optional<std::string> answer = {};  ///< nullopt: end of input
  std::vector<Call> calls = {};
  std::vector<LogLine> logs = {};
  bool fails = false;
  int uninstall_step_status = 0;  ///< the agent's own uninstall step
};

void PrintTo(const UninstallCase& c, std::ostream* out) { *out << c.name; }

class UninstallCases : public Uninstall, public ::testing::WithParamInterface<UninstallCase> {};

TEST_P(UninstallCases, RunsTheThreeCommandLinesOrNone) {
  const UninstallCase& c = GetParam();
  toolkit_double::script().installed = c.installed;
  toolkit_double::script().choice_answer = c.answer;
  toolkit_double::script().program_status[toolkit::EXE_PYTHON] = c.uninstall_step_status;
  if (!c.configured) toolkit::tvr_config->sections().clear();
  agent::CommandArgs args;
  args.interactive = c.interactive;

  {
    MustReturn guard;
    if (c.fails) {
      EXPECT_THROW(agent::agent_uninstall(args), std::runtime_error);
    } else {
      agent::agent_uninstall(args);
    }
  }

  EXPECT_EQ(toolkit_double::calls(), c.calls);
  EXPECT_EQ(toolkit_double::log_lines(), c.logs);
  const bool removed = toolkit_double::calls_named("run_with_tee").size() == 3;
  EXPECT_EQ(read_if_present(record_), removed ? std::optional(kStubsRan) : std::nullopt);
  // The record of the run is gone after a success and kept after a failure that came
  // after it was written.
  EXPECT_EQ(fs::exists(unfinished_record()), removed && c.fails);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UninstallCases,
    ::testing::Values(
        UninstallCase{.name = "NotInstalledOnlySaysSo",
                      .installed = false,
                      .interactive = true,
                      .answer = "yes",
                      .calls = {kInstalled},
                      .logs = {kNotInstalledLine}},
        UninstallCase{.name = "NonInteractiveRunsAllThree", .calls = with({kInstalled}, kRemove), .logs = kUninstalled},
        // A failing step is a failed uninstall, but the other steps still run.
        UninstallCase{.name = "FailingFirstStepRunsTheOthersAndFails",
                      .calls = with({kInstalled}, kRemove),
                      .logs = {kUninstalled.front()},
                      .fails = true,
                      .uninstall_step_status = 1},
        UninstallCase{.name = "AnswerYes",
                      .interactive = true,
                      .answer = "yes",
                      .calls = with({kInstalled, kAsk, kInstalled}, kRemove),
                      .logs = kUninstalled},
        UninstallCase{.name = "AnswerInCapitals",
                      .interactive = true,
                      .answer = "YES",
                      .calls = with({kInstalled, kAsk, kInstalled}, kRemove),
                      .logs = kUninstalled},
        UninstallCase{.name = "AnswerCapitalised",
                      .interactive = true,
                      .answer = "Yes",
                      .calls = with({kInstalled, kAsk, kInstalled}, kRemove),
                      .logs = kUninstalled},
        UninstallCase{.name = "InstalledButNotConfiguredIsUninstalled",
                      .configured = false,
                      .calls = with({kInstalled}, kRemove),
                      .logs = kUninstalled},
        UninstallCase{
            .name = "NoAnswerAtEndOfInputFails", .interactive = true, .calls = {kInstalled, kAsk}, .fails = true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The error names the failed step by program and status; no success is logged.
TEST_F(Uninstall, AFailedStepIsNamedInTheError) {
  toolkit_double::script().program_status[toolkit::EXE_PYTHON] = 3;
  const std::string error = error_of([] { agent::agent_uninstall({}); });
  EXPECT_NE(error.find("ended with exit status 3 (the agent's own uninstall step)"), std::string::npos) << error;
  EXPECT_EQ(error.find("--uninstall"), std::string::npos) << "no arguments: " << error;
  EXPECT_FALSE(toolkit_double::logged_anywhere(toolkit::MSG_AGENT_UNINSTALL_SUCCESS));
}

// A run that did not finish is run again, though the package is gone, and its
// record goes; the scheduled job that the post-installation tasks wrote goes too.
TEST_F(Uninstall, AnUnfinishedRunIsRunAgainWhenThePackageIsGone) {
  write_file(unfinished_record(), "command = uninstall\nstarted = then\npid = 1\n");
  write_file(toolkit::TESSIVAR_CRON, "* * * * * tvr-user true\n");
  toolkit_double::script().installed = false;

  agent::agent_uninstall({});

  const Call remove_cron{"execute_cmd", {"rm -f " + toolkit::TESSIVAR_CRON, "false", kAgentLogger}};
  EXPECT_EQ(toolkit_double::calls(),
            (std::vector<Call>{kInstalled, kRemove[0], kRemove[1], kRemove[2], remove_cron, kRemove[3]}));
  EXPECT_TRUE(toolkit_double::logged_anywhere("an earlier agent uninstall (started then by process 1) did not finish"));
  EXPECT_TRUE(toolkit_double::logged_anywhere(toolkit::MSG_AGENT_UNINSTALL_SUCCESS));
  EXPECT_FALSE(fs::exists(unfinished_record()));
  EXPECT_FALSE(fs::exists(toolkit::TESSIVAR_CRON));
}

using UninstallDeathTest = Uninstall;

// Any answer but "yes" in some letter case ends the process with status 0 before
// anything is logged or run.
TEST_F(UninstallDeathTest, DecliningEndsWithStatusZeroHavingDoneNothing) {
  agent::CommandArgs args;
  args.interactive = true;
  for (const char* answer : {"y", "no", "", " yes", "yes ", "yes\n"}) {
    SCOPED_TRACE(std::string("answer '") + answer + "'");
    toolkit_double::script().choice_answer = answer;
    EXPECT_EXIT(agent::agent_uninstall(args), ExitedWithCode(0), "^$");
    EXPECT_FALSE(fs::exists(record_));
  }
}

}  // namespace
}  // namespace kelvane::agent_test
