// Plan mode: which command lines run on the copy, which are only recorded, and how
// the package query answers after a recorded installer or erase.
#include "test_support.hpp"

#include "common/dry_run_link.hpp"
#include "common/process.hpp"
#include "common/shell_quote.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kelvane::toolkit {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::string self() { return fs::read_symlink("/proc/self/exe").string(); }

std::vector<std::string> records(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> out;
  for (std::string record; std::getline(in, record, '\0');) out.push_back(record);
  return out;
}

struct Planned {
  std::string out;
  std::vector<std::string> plan;
};

Planned plan(const TempDir& dir, const std::vector<std::string>& commands) {
  const std::string root = dir.file("root");
  fs::create_directories(root);
  const std::string file = dir.file("plan");
  std::ofstream(file).close();
  // This process stands for the dry run: the child holds its end of the link.
  const common::DryRunLink link = common::make_dry_run_link(root, file);
  std::string line = "KELVANE_ROOT=" + common::shell_quote(root) + " KELVANE_PLAN_FILE=" + common::shell_quote(file) +
                     " KELVANE_DRY_RUN_FD=" + std::to_string(link.child_end.get()) + " exec " +
                     common::shell_quote(self()) + " --plan";
  for (const std::string& c : commands) line += " " + common::shell_quote(c);
  const common::ProcessResult result = common::run_shell_capture(line);
  EXPECT_EQ(result.status, 0) << result.err;
  return {result.out, records(file)};
}

struct ClassCase {
  const char* name;
  std::string command;  // {root} and {out} stand for the copy's root and a path outside it
  const char* kind;     // "run" or "skip"
};

void PrintTo(const ClassCase& c, std::ostream* os) { *os << c.name; }

class PlanClassTest : public ::testing::TestWithParam<ClassCase> {};

// A recorded command never runs: each one would create {out}/ran.
TEST_P(PlanClassTest, OnlyFileWorkInsideTheCopyRuns) {
  const ClassCase& c = GetParam();
  TempDir dir;
  fs::create_directories(dir.file("out"));
  std::ofstream(dir.file("root-file")).close();
  std::string command = c.command;
  for (const auto& [from, to] :
       {std::pair<std::string, std::string>{"{root}", dir.file("root")}, {"{out}", dir.file("out")}})
    for (std::size_t at; (at = command.find(from)) != std::string::npos;) command.replace(at, from.size(), to);
  fs::create_directories(dir.file("root/d"));
  std::ofstream(dir.file("root/d/f")) << "a\n";

  const Planned p = plan(dir, {command});
  ASSERT_EQ(p.plan.size(), 1u);
  EXPECT_EQ(p.plan[0], std::string(c.kind) + " " + command);
  if (std::string(c.kind) == "skip") {
    EXPECT_EQ(p.out, "0\n") << "a recorded command is answered as success";
    EXPECT_FALSE(fs::exists(dir.file("out/ran"))) << "a recorded command ran";
    EXPECT_TRUE(fs::exists(dir.file("root/d/f")));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlanClassTest,
    ::testing::Values(ClassCase{"copy_into_the_copy", "cp '{out}/../root-file' {root}/d/g", "run"},
                      ClassCase{"sed_substitution", "sed -i \"s/^\\s*a *=.*$\"//g '{root}/d/f'", "run"},
                      ClassCase{"rm_in_the_copy", "rm -f {root}/d/x {root}/d/y", "run"},
                      ClassCase{"wget_into_the_copy", "wget 'https://x.invalid/a' -O {root}/d/s", "run"},
                      ClassCase{"other_program", "touch {out}/ran", "skip"},
                      ClassCase{"chained_after_a_copy", "cp {root}/d/f {root}/d/g; touch {out}/ran", "skip"},
                      ClassCase{"and_list", "rm -f {root}/d/f && touch {out}/ran", "skip"},
                      ClassCase{"substitution_in_an_argument", "cp {root}/d/f \"$(touch {out}/ran)\"", "skip"},
                      ClassCase{"backquotes", "cp {root}/d/f `touch {out}/ran`", "skip"},
                      ClassCase{"redirection", "cp {root}/d/f {root}/d/g >{out}/ran", "skip"},
                      ClassCase{"rm_outside_the_copy", "rm -f {out}/ran {root}/d/f", "skip"},
                      ClassCase{"rm_recursive", "rm -rf {root}/d", "skip"},
                      ClassCase{"copy_out_of_the_copy", "cp {root}/d/f {out}/ran", "skip"},
                      ClassCase{"copy_up_and_out", "cp {root}/d/f {root}/../out/ran", "skip"},
                      ClassCase{"sed_that_writes_a_file", "sed -i 's/a/b/w {out}/ran' {root}/d/f", "skip"},
                      ClassCase{"sed_that_runs_a_command", "sed -i 's/a/touch {out}\\/ran/e' {root}/d/f", "skip"},
                      ClassCase{"wget_elsewhere", "wget 'https://x.invalid/a' -O {out}/ran", "skip"},
                      ClassCase{"pattern", "rm -f {root}/d/*", "skip"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The installer and the erase are recorded; the query then answers as they would
// have left the package, and the customer key never reaches the plan.
TEST(PlanMode, RecordedInstallerAndEraseDecideThePackageQuery) {
  TempDir dir;
  const std::string root = dir.file("root");
  const std::string installer = root + "/tmp/tvr_agent_install/tvr_agent_install.sh";
  const Planned p = plan(dir, {"?", "bash " + installer + " --customer-key 'S3CRET-k'\"'\"'ey' --x 1", "?",
                               "rpm -e --noscripts tessivar-agent", "?"});
  EXPECT_EQ(p.out, "not installed\n0\ninstalled\n0\nnot installed\n");
  EXPECT_EQ(p.plan, (std::vector<std::string>{
                        "query rpm -q 'tessivar-agent' -> not installed",
                        "skip bash " + installer + " --customer-key <customer-key> --x 1",
                        "query rpm -q 'tessivar-agent' -> installed (as the recorded commands leave it)",
                        "skip rpm -e --noscripts tessivar-agent",
                        "query rpm -q 'tessivar-agent' -> not installed (as the recorded commands leave it)"}));
}

// Plan mode is for a copy that qelmin's dry run made: on the real root, with a plan
// file that is not this user's existing file, or on a sandbox root with the settings
// alone (no link from the parent, or a link that names another root or plan file),
// every operation refuses and nothing runs.
TEST(PlanMode, RefusedWithoutACopyAPlanFileOrTheDryRunsLink) {
  TempDir dir;
  const std::string marker = dir.file("ran");
  const std::string root = dir.file("root");
  fs::create_directories(root);
  std::ofstream(dir.file("plan")).close();
  std::ofstream(dir.file("other-plan")).close();
  const common::DryRunLink other = common::make_dry_run_link(root, dir.file("other-plan"));
  const common::DryRunLink good = common::make_dry_run_link(root, dir.file("plan"));
  const std::string env = "KELVANE_ROOT=" + root + " KELVANE_PLAN_FILE=" + dir.file("plan");
  struct Case {
    std::string env;
    std::string message;
    std::string via = "";  // a program between the test and the command
  } cases[] = {
      {"KELVANE_ROOT=/ KELVANE_PLAN_FILE=" + dir.file("plan"), "KELVANE_ROOT names no scratch copy"},
      {"KELVANE_ROOT=" + root + " KELVANE_PLAN_FILE=" + dir.file("missing"),
       "it must be an existing regular file of this user"},
      {env, "no dry run started this process"},
      {env + " KELVANE_DRY_RUN_FD=0", "KELVANE_DRY_RUN_FD names no link from a dry run"},
      {env + " KELVANE_DRY_RUN_FD=" + std::to_string(other.child_end.get()),
       "the dry run started no command on this root with this plan file"},
      // The right link, held by a process that the dry run did not start (a shell in
      // between): its parent is not the link's peer.
      {env + " KELVANE_DRY_RUN_FD=" + std::to_string(good.child_end.get()),
       "the link is not from this process's parent", "/bin/sh -c '\"$0\" \"$@\"; exit $?' "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env);
    const common::ProcessResult r = common::run_shell_capture(c.env + " exec " + c.via + common::shell_quote(self()) +
                                                              " --plan " + common::shell_quote("touch " + marker));
    EXPECT_THAT(r.out, ::testing::HasSubstr(c.message));
    EXPECT_FALSE(fs::exists(marker));
  }
}

}  // namespace
}  // namespace kelvane::toolkit
