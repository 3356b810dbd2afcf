// agent_refresh_config against the recording double: the stages it re-runs on the
// agent configuration file, and what it never does.
#include "agent_test_support.hpp"

#include <kelvane/handlers/agent.hpp>

namespace kelvane::agent_test {
namespace {

using ::testing::ExitedWithCode;
using toolkit_double::Call;
using toolkit_double::LogLine;

const std::string& C = toolkit::TESSIVAR_CONFIG_FILE;
const std::string& M = toolkit::TESSIVAR_USER_CONFIG_FILE;

std::string config_text(const std::string& postgresql) {
  return "[agent]\ntvr_server = s\ntvr_customer_key = c\ntvr_aggr_url = u\n\n"
         "[postgresql]\n" +
         postgresql +
         "\n\n"
         "[attributes]\nis_external_sme = @@IS_EXTERNAL_SME@@\n\n"
         "[kelvane]\n\n[nginx]\n\n[metrics]\ninterval = 60\n";
}
const std::string kPlaceholderPostgresql = "password = @@PASSWORD_TVR_PG@@\nstale = x";

using Calls = std::vector<Call>;

Calls seq(std::initializer_list<Calls> parts) {
  Calls all;
  for (const Calls& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

const Calls kHead = {{"is_agent_installed", {}}, {"is_enterprise_instance", {}}};
const Calls kLookup = {{"get_manifest_from_db", {}}};
const Calls kGenerate = {{"generate_random_password", {}}};
Calls fill(const std::string& password, const char* external_sme) {
  return {{"replace_placeholder", {"@@PASSWORD_TVR_PG@@", password, C}},
          {"is_nimbrel_instance", {}},
          {"replace_placeholder", {"@@IS_EXTERNAL_SME@@", external_sme, C}}};
}
Calls fill_nimbrel(const std::string& password) {
  return {{"replace_placeholder", {"@@PASSWORD_TVR_PG@@", password, C}},
          {"is_nimbrel_instance", {}},
          {"PortalClient", {"logger=" + kAgentLogger}},
          {"get_metadata", {"fetch_fresh=true"}},
          {"get_account_id", {}},
          {"replace_placeholder", {"@@IS_EXTERNAL_SME@@", "true", C}}};
}
const Calls kEnterpriseKeys = {{"get_nginx_cert_path", {}}, {"get_fqdn", {}}};
const Calls kPlugins = {{"stage_custom_plugins", {}}};
// The metrics view is shown as "view": which file was read is what matters here.
Calls post(bool enterprise, const char* force) {
  Calls calls = {{"is_enterprise_instance", {}}, {"create_tvr_repo_file", {}}};
  if (enterprise) calls.push_back({"stage_custom_countermeasures", {}});
  calls.insert(
      calls.end(),
      {{"assign_sudoers", {}}, {"reader_ini", {C}}, {"configure_metrics", {"view", force}}, {"create_tvr_cron", {}}});
  return calls;
}
const Calls kRebuild = {
    {"is_agent_installed", {}},
    {"run_with_tee", {"sudo -u tvr-user /usr/bin/tvr-python " + toolkit::TVR_AGENT_PY + " --rebuild-metadata"}}};

LogLine info(const std::string& text) { return {spdlog::level::info, kAgentLogger, text}; }
const LogLine kDefaultSection = info("double: default section into <" + C + ">");
const LogLine kPopulating = info("double: populating <" + C + ">");
const LogLine kConsoleUrl = info("double: console URL into <" + C + ">");
const LogLine kRebuilding = info(toolkit::MSG_AGENT_REBUILD_METADATA);

struct RefreshCase {
  const char* name;
  bool force = false;
  bool skip_rebuild = false;
  bool enterprise = false;
  bool nimbrel = false;
  std::optional<toolkit::Manifest> stored = {};
  std::string postgresql = kPlaceholderPostgresql;  ///< section "postgresql" of the file before
  Calls calls = {};
  std::vector<LogLine> logs = {};
  std::vector<std::string> config_has = {};  ///< lines of the configuration file afterwards
  std::vector<std::string> config_lacks = {};
  std::vector<std::string> manifest_has = {};
};

void PrintTo(const RefreshCase& c, std::ostream* out) { *out << c.name; }

class RefreshConfig : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    toolkit::tvr_config->sections()["agent"] = {
        {toolkit::CONFIG_KEY_SERVER, "s"}, {toolkit::CONFIG_KEY_CUSTOMER, "c"}, {toolkit::CONFIG_KEY_AGGR_URL, "u"}};
    write_file(toolkit::TESSIVAR_TEMPLATE_FILE, "[postgresql]\npassword = @@PASSWORD_TVR_PG@@\nport = 5432\n");
    write_file(M, "[attributes]\n");
  }
};

class RefreshConfigCases : public RefreshConfig, public ::testing::WithParamInterface<RefreshCase> {};

TEST_P(RefreshConfigCases, RerunsTheStagesOnTheConfigurationFile) {
  const RefreshCase& c = GetParam();
  toolkit_double::Script& script = toolkit_double::script();
  script.enterprise = c.enterprise;
  script.nimbrel = c.nimbrel;
  script.manifest = c.stored;
  script.metadata = toolkit::Metadata{{"uuid", "inst-9"}};
  script.account_id = "42";
  write_file(C, config_text(c.postgresql));

  agent::CommandArgs args;
  args.force = c.force;
  args.is_skip_rebuild_metadata = c.skip_rebuild;
  StdoutCapture out;
  agent::agent_refresh_config(args);

  Calls calls = toolkit_double::calls();
  for (Call& call : calls)
    if (call.name == "configure_metrics" && !call.args.empty()) call.args[0] = "view";
  EXPECT_EQ(calls, c.calls);
  EXPECT_EQ(toolkit_double::log_lines(), c.logs);
  EXPECT_TRUE(toolkit_double::calls_named("save_manifest_to_db").empty()) << "the database is never written";

  const std::string config = read_if_present(C).value_or("");
  for (const std::string& line : c.config_has)
    EXPECT_NE(config.find(line + "\n"), std::string::npos) << line << " in\n" << config;
  for (const std::string& text : c.config_lacks)
    EXPECT_EQ(config.find(text), std::string::npos) << text << " in\n" << config;
  const std::string manifest = read_if_present(M).value_or("");
  if (c.manifest_has.empty()) {
    EXPECT_EQ(manifest, "[attributes]\n");
  }
  for (const std::string& line : c.manifest_has)
    EXPECT_NE(manifest.find(line + "\n"), std::string::npos) << line << " in\n" << manifest;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefreshConfigCases,
    ::testing::Values(
        RefreshCase{.name = "PlainOnANonEnterpriseInstance",
                    .calls = seq({kHead, kGenerate, fill("S3CRET-generated-1", "true"), kPlugins, post(false, "false"),
                                  kRebuild}),
                    .logs = {kPopulating, kRebuilding},
                    .config_has = {"password = S3CRET-generated-1", "stale = x", "is_external_sme = true"}},
        RefreshCase{.name = "ForceRestoresPostgresqlBeforeFillingAndForcesTheMetrics",
                    .force = true,
                    .postgresql = "password = old-pw\nstale = x",
                    .calls = seq({kHead, kGenerate, fill("S3CRET-generated-1", "true"), kPlugins, post(false, "true"),
                                  kRebuild}),
                    .logs = {kDefaultSection, kPopulating, kRebuilding},
                    .config_has = {"[postgresql]\npassword = S3CRET-generated-1\nport = 5432"},
                    .config_lacks = {"old-pw", "stale"}},
        RefreshCase{.name = "EnterpriseUsesTheStoredPassword",
                    .enterprise = true,
                    .stored = toolkit::Manifest{{"postgresql", {{"password", "S3CRET-stored-pw"}}}},
                    .calls = seq({kHead, kLookup, fill("S3CRET-stored-pw", "false"), kEnterpriseKeys, kPlugins,
                                  post(true, "false"), kRebuild}),
                    .logs = {kPopulating, kConsoleUrl, kRebuilding},
                    .config_has = {"password = S3CRET-stored-pw", "console_url = https://kelvane.example.test"}},
        RefreshCase{.name = "EnterpriseWithoutAStoredManifestStoresNone",
                    .enterprise = true,
                    .calls = seq({kHead, kLookup, kGenerate, fill("S3CRET-generated-1", "false"), kEnterpriseKeys,
                                  kPlugins, post(true, "false"), kRebuild}),
                    .logs = {kPopulating, kConsoleUrl, kRebuilding},
                    .config_has = {"password = S3CRET-generated-1"}},
        RefreshCase{.name = "NimbrelAttributesGoToTheManifestFile",
                    .nimbrel = true,
                    .calls = seq({kHead, kGenerate, fill_nimbrel("S3CRET-generated-1"), kPlugins, post(false, "false"),
                                  kRebuild}),
                    .logs = {kPopulating, kRebuilding},
                    .config_lacks = {"account_id", "instance_id"},
                    .manifest_has = {"account_id = 42", "instance_id = inst-9"}},
        RefreshCase{
            .name = "SkipRebuildRunsEverythingElse",
            .skip_rebuild = true,
            .calls = seq({kHead, kGenerate, fill("S3CRET-generated-1", "true"), kPlugins, post(false, "false")}),
            .logs = {kPopulating},
            .config_has = {"password = S3CRET-generated-1"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

using RefreshConfigDeathTest = RefreshConfig;

// The install check speaks first, so an agent neither installed nor configured only
// hears that it is not installed. Nothing is written either way.
TEST_F(RefreshConfigDeathTest, ExitsOneWhenNotInstalledOrNotConfigured) {
  const std::string before = config_text(kPlaceholderPostgresql);
  write_file(C, before);
  agent::CommandArgs args;
  args.force = true;

  toolkit_double::script().installed = false;
  toolkit::tvr_config->sections().clear();
  EXPECT_EXIT(agent::agent_refresh_config(args), ExitedWithCode(1),
              "^\\[" + kAgentLogger + "\\] \\[info\\] " + toolkit::MSG_AGENT_NOT_INSTALLED + "\n$");

  // The death test's first child held the command lock since this process loaded
  // its view, so the second reads the file again: the file on disk lacks the key too.
  EXPECT_EQ(read_if_present(C), before);
  std::string unconfigured = before;
  const std::string aggr_line = toolkit::CONFIG_KEY_AGGR_URL + " = u\n";
  ASSERT_NE(unconfigured.find(aggr_line), std::string::npos);
  unconfigured.erase(unconfigured.find(aggr_line), aggr_line.size());
  write_file(C, unconfigured);
  toolkit_double::script().installed = true;
  toolkit::tvr_config->sections()["agent"] = {{toolkit::CONFIG_KEY_SERVER, "s"}, {toolkit::CONFIG_KEY_CUSTOMER, "c"}};
  EXPECT_EXIT(agent::agent_refresh_config(args), ExitedWithCode(1),
              "^\\[" + kAgentLogger + "\\] \\[info\\] " + toolkit::MSG_AGENT_NOT_CONFIGURED + "\n$");
  EXPECT_EQ(read_if_present(C), unconfigured);
}

}  // namespace
}  // namespace kelvane::agent_test
