// post_agent_installation_task: which host tasks run, in which order, with what.
#include "agent_test_support.hpp"

#include <kelvane/handlers/agent.hpp>

namespace kelvane::agent_test {
namespace {

using toolkit_double::Call;

struct PostCase {
  const char* name;
  bool enterprise;
  bool configure_agent;
  bool force;
  std::vector<Call> calls;
  std::optional<std::string> failing = {};
};

void PrintTo(const PostCase& c, std::ostream* out) { *out << c.name; }

class PostInstall : public AgentTest, public ::testing::WithParamInterface<PostCase> {
 protected:
  TempDir dir_;
};

// "{file}" stands for the INI file handed to the task.
const std::string kFile = "{file}";
const Call kIsEnterprise{"is_enterprise_instance", {}};
const Call kRepo{"create_tvr_repo_file", {}};
const Call kCountermeasures{"stage_custom_countermeasures", {}};
const Call kSudoers{"assign_sudoers", {}};
const Call kRead{"reader_ini", {kFile}};
const Call kCron{"create_tvr_cron", {}};
Call metrics(const char* force) { return {"configure_metrics", {"[metrics] collect=cpu interval=60", force}}; }

TEST_P(PostInstall, RunsTheTasksInOrder) {
  const PostCase& c = GetParam();
  const std::string file = dir_.file("agent config.ini");
  write_file(file, "[metrics]\ninterval = 60\ncollect = cpu\n");
  toolkit_double::script().enterprise = c.enterprise;
  if (c.failing) toolkit_double::script().failing = {*c.failing};

  if (c.failing) {
    EXPECT_THROW(agent::post_agent_installation_task(file, c.configure_agent, c.force), std::runtime_error);
  } else {
    agent::post_agent_installation_task(file, c.configure_agent, c.force);
  }

  std::vector<Call> expected = c.calls;
  for (Call& call : expected)
    for (std::string& arg : call.args)
      if (arg == kFile) arg = file;
  EXPECT_EQ(toolkit_double::calls(), expected);
  EXPECT_TRUE(toolkit_double::log_lines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PostInstall,
    ::testing::Values(
        PostCase{"NotConfiguringSkipsTheFileMetricsAndCron", false, false, true, {kIsEnterprise, kRepo, kSudoers}},
        PostCase{"NotConfiguringOnEnterpriseStagesCountermeasures",
                 true,
                 false,
                 false,
                 {kIsEnterprise, kRepo, kCountermeasures, kSudoers}},
        PostCase{"ConfiguringWithoutEnterprise",
                 false,
                 true,
                 false,
                 {kIsEnterprise, kRepo, kSudoers, kRead, metrics("false"), kCron}},
        PostCase{"ConfiguringOnEnterpriseForced",
                 true,
                 true,
                 true,
                 {kIsEnterprise, kRepo, kCountermeasures, kSudoers, kRead, metrics("true"), kCron}},
        PostCase{"AFailingTaskStopsTheRest",
                 true,
                 true,
                 false,
                 {kIsEnterprise, kRepo, kCountermeasures},
                 "stage_custom_countermeasures"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(AgentTest, PostInstallDefaultsConfigureAndDoNotForce) {
  TempDir dir;
  const std::string file = dir.file("m.ini");
  write_file(file, "[metrics]\ninterval = 5\n");
  agent::post_agent_installation_task(file);
  EXPECT_EQ(toolkit_double::calls_named("configure_metrics"),
            (std::vector<Call>{{"configure_metrics", {"[metrics] interval=5", "false"}}}));
  EXPECT_EQ(toolkit_double::calls_named("create_tvr_cron").size(), 1u);
}

}  // namespace
}  // namespace kelvane::agent_test
