// Command lines run for real through /bin/sh against stub programs; platform facts
// from marker files.
#include "test_support.hpp"

#include <gmock/gmock.h>

#include <cstdlib>
#include <filesystem>

namespace kelvane::toolkit::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kSecret = "S3CRET-KEY-42";

// fakeinst EXIT...: prints one line on each stream and exits with EXIT.
void write_fakeinst() { write_stub("fakeinst", "echo 'working on it'\necho 'warn line' >&2\nexit \"$1\""); }

struct ExecCase {
  const char* name;
  std::string cmd;
  bool ignore_failure;
  int status;         // what it returns, or the status in the error
  const char* error;  // nullptr: it returns; else the whole message it throws
};

void PrintTo(const ExecCase& c, std::ostream* os) { *os << c.name; }

class ExecuteCmdTest : public SandboxTest, public ::testing::WithParamInterface<ExecCase> {};

// A failure throws naming the program, its status and the last line of its standard
// error; never an argument. A tolerated failure returns its status.
TEST_P(ExecuteCmdTest, FailureThrowsNamingOnlyTheProgram) {
  const ExecCase& c = GetParam();
  write_fakeinst();
  write_stub("chatty", "printf 'first line\\n  second \\001line  \\n\\n' >&2\nexit 2");
  const CapturedLog log(c.name, spdlog::level::debug);
  if (c.error) {
    try {
      execute_cmd(c.cmd, c.ignore_failure, log.logger);
      FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    EXPECT_THAT(log.text(), HasSubstr(std::string("error: ") + c.error));
  } else {
    EXPECT_EQ(execute_cmd(c.cmd, c.ignore_failure, log.logger), c.status);
    EXPECT_THAT(log.text(), Not(HasSubstr("error:")));
  }
  EXPECT_THAT(log.text(), Not(HasSubstr(kSecret)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExecuteCmdTest,
    ::testing::Values(
        ExecCase{"success", "fakeinst 0 --customer-key 'S3CRET-KEY-42'", false, 0, nullptr},
        ExecCase{"failure", "fakeinst 3 --customer-key 'S3CRET-KEY-42'", false, 3,
                 "command fakeinst ended with exit status 3: warn line"},
        ExecCase{"failure_tolerated", "fakeinst 3 'S3CRET-KEY-42'", true, 3, nullptr},
        ExecCase{"last_line_of_several_cleaned", "chatty 'S3CRET-KEY-42'", false, 2,
                 "command chatty ended with exit status 2: second line"},
        ExecCase{"assignment_before_program", "KEY=S3CRET-KEY-42 fakeinst 5", false, 5,
                 "command fakeinst ended with exit status 5: warn line"},
        ExecCase{"quoted_first_word", "'S3CRET-KEY-42' 2>/dev/null; exit 4", false, 4,
                 "command (shell command) ended with exit status 4"},
        ExecCase{"program_not_found", "no-such-program-xyz S3CRET-KEY-42", false, 127,
                 "command no-such-program-xyz ended with exit status 127: /bin/sh: 1: no-such-program-xyz: not "
                 "found"},
        // A program that could not be run gave no answer to tolerate.
        ExecCase{"program_not_found_never_tolerated", "no-such-program-xyz S3CRET-KEY-42", true, 127,
                 "command no-such-program-xyz ended with exit status 127: /bin/sh: 1: no-such-program-xyz: not "
                 "found"},
        ExecCase{"not_executable_never_tolerated", "/dev/null S3CRET-KEY-42", true, 126,
                 "command /dev/null ended with exit status 126: /bin/sh: 1: /dev/null: Permission denied"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(SandboxTest, ExecuteCmdLogsTheCommandsOutputAtDebug) {
  write_fakeinst();
  const CapturedLog log("exec-output", spdlog::level::debug);
  execute_cmd("fakeinst 0", false, log.logger);
  EXPECT_THAT(log.text(), HasSubstr("debug: working on it"));
  EXPECT_THAT(log.text(), HasSubstr("debug: warn line"));
}

TEST_F(SandboxTest, RunWithTeeStreamsOutputAndThrowsOnFailure) {
  write_fakeinst();
  ::testing::internal::CaptureStdout();
  const int ok = run_with_tee("fakeinst 0 'S3CRET-KEY-42' tee-marker-ok");
  std::string error;
  try {
    run_with_tee("fakeinst 6 'S3CRET-KEY-42' tee-marker-failed");
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  const std::string terminal = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(ok, 0);
  EXPECT_EQ(error, "command fakeinst ended with exit status 6");
  EXPECT_EQ(terminal, "working on it\nwarn line\nworking on it\nwarn line\n");
  const std::string log = read_existing(log_file());
  EXPECT_THAT(log, HasSubstr("[info] working on it"));
  EXPECT_THAT(log, HasSubstr("[info] warn line"));
  EXPECT_THAT(log, HasSubstr("[error] command fakeinst ended with exit status 6"));
  EXPECT_THAT(log, Not(HasSubstr(kSecret)));
  EXPECT_THAT(log, Not(HasSubstr("tee-marker")));
}

TEST_F(SandboxTest, ExecuteCmdWithoutLoggerUsesTheToolkitLog) {
  write_fakeinst();
  EXPECT_THROW(execute_cmd("fakeinst 9 'S3CRET-KEY-42'"), std::runtime_error);
  EXPECT_EQ(execute_cmd("fakeinst 8 'S3CRET-KEY-42'", true), 8);
  const std::string log = read_existing(log_file());
  EXPECT_THAT(log, HasSubstr("[error] command fakeinst ended with exit status 9: warn line"));
  EXPECT_THAT(log, HasSubstr("[debug] command fakeinst ended with exit status 8 (tolerated)"));
  EXPECT_THAT(log, Not(HasSubstr(kSecret)));
}

TEST_F(SandboxTest, IsAgentInstalledAsksRpmQuietly) {
  // The stub records its arguments, talks, and succeeds only when "installed" exists.
  write_stub("rpm",
             "echo \"$@\" >> \"$KELVANE_TEST_STUBS/rpm.args\"\n"
             "echo 'package noise'\n"
             "[ -e \"$KELVANE_TEST_STUBS/installed\" ]");
  ::testing::internal::CaptureStdout();
  const bool before = is_agent_installed();
  write_file(stubs_dir() + "/installed", "");
  const bool after = is_agent_installed();
  const std::string terminal = ::testing::internal::GetCapturedStdout();

  EXPECT_FALSE(before);
  EXPECT_TRUE(after);
  EXPECT_EQ(terminal, "");
  EXPECT_EQ(read_existing(stubs_dir() + "/rpm.args"), "-q tessivar-agent\n-q tessivar-agent\n");
}

// Only rpm's own answer counts: when the shell cannot run rpm, or rpm is killed, the
// question fails naming why instead of reading as "not installed".
TEST_F(SandboxTest, IsAgentInstalledFailsWhenRpmCannotAnswer) {
  struct Case {
    const char* name;
    const char* stub;  // nullptr: no rpm at all
    mode_t mode;
    std::string error;
  };
  const std::string prefix = "cannot tell whether tessivar-agent is installed: command rpm ended with exit status ";
  const Case cases[] = {
      {"missing", nullptr, 0, prefix + "127: /bin/sh: 1: rpm: not found"},
      {"not executable", "#!/bin/sh\nexit 0\n", 0644, prefix + "127: /bin/sh: 1: rpm: Permission denied"},
      {"killed", "#!/bin/sh\nkill -9 $$\n", 0755, prefix + "137: Killed"},
  };
  // The stubs alone on PATH, so that no rpm of this machine answers instead.
  const std::string saved = std::getenv("PATH");
  ASSERT_EQ(::setenv("PATH", stubs_dir().c_str(), 1), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(stubs_dir() + "/rpm");
    if (c.stub) write_file(stubs_dir() + "/rpm", c.stub, c.mode);
    try {
      is_agent_installed();
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  ::setenv("PATH", saved.c_str(), 1);
}

TEST_F(SandboxTest, FactsComeFromMarkersUnderTheRoot) {
  struct Fact {
    const char* marker;
    bool (*query)();
  };
  for (const Fact& fact : {Fact{"enterprise", &is_enterprise_instance}, Fact{"nimbrel", &is_nimbrel_instance},
                           Fact{"container", &is_docker}}) {
    SCOPED_TRACE(fact.marker);
    const std::string marker = in_root(std::string("etc/kelvane/") + fact.marker);
    EXPECT_FALSE(fact.query());
    write_file(marker, "");
    EXPECT_TRUE(fact.query());
    // Only its own marker counts.
    EXPECT_EQ(is_enterprise_instance() + is_nimbrel_instance() + is_docker(), 1);
    std::filesystem::remove(marker);
    std::filesystem::create_directories(marker);  // anything existing counts
    EXPECT_TRUE(fact.query());
    std::filesystem::remove(marker);
  }
}

}  // namespace
}  // namespace kelvane::toolkit::test
