// agent_install against the recording double, with the double's command lines run for
// real: the template or input-manifest copy, the sed clean-up, a local installer
// "download" and the clone clean-up all act on real files under the double's root.
#include "agent_test_support.hpp"

#include <kelvane/handlers/agent.hpp>

#include "common/shell_quote.hpp"

#include <algorithm>
#include <filesystem>

namespace kelvane::agent_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ExitedWithCode;
using toolkit_double::Call;
using toolkit_double::LogLine;

const std::string& F = toolkit::TESSIVAR_USER_CONFIG_FILE;
const std::string kArgsKey = "args-key-1";
const std::string kManifestKey = "manifest key 'm'";

const std::string kTemplate =
    "[agent]\n"
    "tvr_server = srv.example:8443\n"
    "tvr_customer_key =\n"
    "tvr_aggr_url = https://aggr.example\n"
    "tvr_version = 7\n"
    "\n[postgresql]\npassword = @@PASSWORD_TVR_PG@@\n"
    "\n[attributes]\nis_external_sme = @@IS_EXTERNAL_SME@@\n"
    "\n[kelvane]\n\n[nginx]\n"
    "\n[metrics]\ninterval = 60\n";

// An input manifest as an operator writes it: its own key, and its own metrics.
const std::string kInputManifest =
    "[agent]\n"
    "customer_key = manifest key 'm'\n"
    "tvr_server = from-manifest:1\n"
    "\n[postgresql]\npassword = @@PASSWORD_TVR_PG@@\n"
    "\n[attributes]\nis_external_sme = @@IS_EXTERNAL_SME@@\n"
    "\n[kelvane]\n\n[nginx]\n"
    "\n[metrics]\ninterval = 30\n";

using Names = std::vector<std::string>;

Names seq(std::initializer_list<Names> parts) {
  Names all;
  for (const Names& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The toolkit calls of each stage, by name.
const Names kHead = {"is_agent_installed", "is_enterprise_instance"};
const Names kPrepare = {"execute_cmd", "assign_perms", "execute_cmd", "execute_cmd", "execute_cmd"};
const Names kPrepareKeepingServer = {"execute_cmd", "assign_perms", "execute_cmd", "execute_cmd"};
const Names kLookup = {"get_manifest_from_db"};
const Names kPopulate = {"generate_random_password", "replace_placeholder", "is_nimbrel_instance",
                         "replace_placeholder"};
const Names kPopulateStored = {"replace_placeholder", "is_nimbrel_instance", "replace_placeholder"};
const Names kEnterpriseKeys = {"get_nginx_cert_path", "get_fqdn"};
const Names kPlugins = {"stage_custom_plugins", "is_docker"};
// The installer's run, then the check that it did install the package.
const Names kInstaller = {"cleanup_temp_dir", "create_temp_dir",  "execute_cmd",
                          "run_with_tee",     "cleanup_temp_dir", "is_agent_installed"};
const Names kPostBase = {"is_enterprise_instance", "create_tvr_repo_file", "assign_sudoers"};
const Names kPostEnterprise = {"is_enterprise_instance", "create_tvr_repo_file", "stage_custom_countermeasures",
                               "assign_sudoers"};
const Names kPostConfigure = {"reader_ini", "configure_metrics", "create_tvr_cron"};
const Names kClone = {"execute_cmd"};
const Names kSave = {"save_manifest_to_db"};

const Names kFullEnterpriseRun = seq({kHead, kPrepare, kLookup, kPopulate, kEnterpriseKeys, kPlugins, kInstaller,
                                      kPostEnterprise, kPostConfigure, kSave});

enum class Input { None, Manifest, ManifestWithoutKey, ManifestWithoutAgent, NoTemplate };

struct InstallCase {
  const char* name;
  bool installed = false;
  bool installed_after = true;  ///< what is_agent_installed says after the installer ran
  bool configured = false;      ///< the configuration view holds the three keys
  bool enterprise = true;
  bool docker = false;
  bool configure_agent = true;
  bool preserve_server_key = false;
  std::optional<toolkit::Manifest> stored = {};
  Input input = Input::None;
  std::optional<std::string> key = kArgsKey;
  // Expected:
  Names calls = {};
  std::string installed_with = {};        ///< the key on the installer line; "" when none runs
  std::vector<std::string> in_file = {};  ///< lines the manifest file holds afterwards
  std::vector<std::string> not_in_file = {};
  std::string metrics_force = {};  ///< configure_metrics' flag; "" when not called
  std::string error = {};          ///< the exact failure; "" for success
};

void PrintTo(const InstallCase& c, std::ostream* out) { *out << c.name; }

class AgentInstall : public AgentTest, public ::testing::WithParamInterface<InstallCase> {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    toolkit_double::script().run_commands = true;
    toolkit_double::script().program_status[toolkit::EXE_BASH] = 0;  // the fictional shell
    write_file(toolkit::TESSIVAR_TEMPLATE_FILE, kTemplate);
    write_file(installer_, "#!/bin/sh\nexit 0\n");
    toolkit::tvr_config->sections()["agent_installer"]["download_url"] = installer_;
  }

  TempDir dir_;
  const std::string installer_ = dir_.file("installer.sh");
  const std::string input_ = dir_.file("in put 'x'.ini");
};

TEST_P(AgentInstall, RunsTheStagesThatTheCaseCallsFor) {
  const InstallCase& c = GetParam();
  toolkit_double::Script& script = toolkit_double::script();
  script.installed_answers = {c.installed};
  script.installed = c.installed_after;
  script.enterprise = c.enterprise;
  script.docker = c.docker;
  script.manifest = c.stored;
  script.passwords = {"S3CRET-fresh-pw"};
  toolkit::Section& agent = toolkit::tvr_config->sections()["agent"];
  agent = {{toolkit::CONFIG_KEY_SERVER, "s"}, {toolkit::CONFIG_KEY_CUSTOMER, "c"}};
  if (c.configured) agent[toolkit::CONFIG_KEY_AGGR_URL] = "u";

  agent::CommandArgs args;
  args.configure_agent = c.configure_agent;
  args.customer_key = c.key;
  args.preserve_server_key = c.preserve_server_key;
  if (c.input == Input::NoTemplate) std::filesystem::remove(toolkit::TESSIVAR_TEMPLATE_FILE);
  if (c.input != Input::None && c.input != Input::NoTemplate) {
    args.input_manifest = input_;
    std::string text = kInputManifest;
    if (c.input == Input::ManifestWithoutKey) text.replace(text.find("customer_key"), 12, "other_key");
    if (c.input == Input::ManifestWithoutAgent) text.replace(text.find("[agent]"), 7, "[agents]");
    write_file(input_, text);
  }

  std::string error;
  if (c.error.empty()) {
    agent::agent_install(args);
  } else {
    error = error_of([&] { agent::agent_install(args); });
  }
  std::string expected_error = c.error;
  if (auto at = expected_error.find("{input}"); at != std::string::npos) expected_error.replace(at, 7, input_);
  EXPECT_EQ(error, expected_error);

  EXPECT_EQ(toolkit_double::call_names(), c.calls);
  const std::vector<Call> commands = toolkit_double::calls_named("execute_cmd");
  const std::string source = c.input == Input::None || c.input == Input::NoTemplate ? toolkit::TESSIVAR_TEMPLATE_FILE
                                                                                    : common::shell_quote(input_);
  if (!commands.empty()) {
    EXPECT_EQ(commands[0], (Call{"execute_cmd", {"cp " + source + " " + F, "false", kAgentLogger}}));
    if (c.input != Input::NoTemplate) {
      EXPECT_EQ(toolkit_double::calls_named("assign_perms"), (std::vector<Call>{{"assign_perms", {F, "root"}}}));
    }
  }
  if (c.input != Input::None && c.input != Input::NoTemplate) {
    EXPECT_EQ(toolkit_double::calls_named("reader_ini").at(0).args, std::vector<std::string>{input_})
        << "the input manifest is read at its own path";
  }

  const std::vector<Call> runs = toolkit_double::calls_named("run_with_tee");
  if (c.installed_with.empty()) {
    EXPECT_TRUE(runs.empty());
  } else {
    ASSERT_EQ(runs.size(), 1u);
    const std::string& line = runs[0].args.at(0);
    const std::string tail = " --customer-key " + common::shell_quote(c.installed_with);
    EXPECT_EQ(line.substr(line.size() - std::min(line.size(), tail.size())), tail) << line;
  }

  const std::vector<Call> metrics = toolkit_double::calls_named("configure_metrics");
  if (c.metrics_force.empty()) {
    EXPECT_TRUE(metrics.empty());
  } else {
    ASSERT_EQ(metrics.size(), 1u);
    EXPECT_EQ(metrics[0].args.at(1), c.metrics_force);
  }
  for (const Call& save : toolkit_double::calls_named("save_manifest_to_db"))
    EXPECT_EQ(save.args, std::vector<std::string>{F});

  const std::optional<std::string> manifest = read_if_present(F);
  if (c.in_file.empty() && c.not_in_file.empty()) {
    EXPECT_EQ(manifest, std::nullopt) << "nothing is written";
  } else {
    ASSERT_TRUE(manifest.has_value());
    for (const std::string& line : c.in_file)
      EXPECT_NE(manifest->find(line + "\n"), std::string::npos) << line << " in\n" << *manifest;
    for (const std::string& text : c.not_in_file)
      EXPECT_EQ(manifest->find(text), std::string::npos) << text << " in\n" << *manifest;
  }

  // The last word is the outcome; no key in any log line or in the error.
  const std::vector<LogLine>& logs = toolkit_double::log_lines();
  const LogLine installed{spdlog::level::info, kAgentLogger, toolkit::MSG_AGENT_INSTALLED};
  if (c.installed && c.configured) {
    EXPECT_EQ(logs, std::vector<LogLine>{installed});
  } else if (c.error.empty()) {
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back(), (LogLine{spdlog::level::info, kAgentLogger, toolkit::MSG_AGENT_INSTALL_SUCCESS}));
  } else {
    EXPECT_FALSE(toolkit_double::logged_anywhere(toolkit::MSG_AGENT_INSTALL_SUCCESS));
  }
  for (const std::string& key : {kArgsKey, kManifestKey}) {
    EXPECT_FALSE(toolkit_double::logged_anywhere(key)) << key;
    EXPECT_EQ(error.find(key), std::string::npos) << error;
  }
}

// Lines of the filled manifest file.
const std::string kFreshPassword = "password = S3CRET-fresh-pw";
const std::string kConsoleUrl = "console_url = https://kelvane.example.test";
const std::string kNoPlaceholder = "@@";

INSTANTIATE_TEST_SUITE_P(
    Cases, AgentInstall,
    ::testing::Values(
        InstallCase{.name = "InstalledAndConfiguredDoesNothing",
                    .installed = true,
                    .configured = true,
                    .calls = {"is_agent_installed"}},
        InstallCase{.name = "InstalledButNotConfiguredRunsEverything",
                    .installed = true,
                    .calls = kFullEnterpriseRun,
                    .installed_with = kArgsKey,
                    .in_file = {kFreshPassword, kConsoleUrl, "is_external_sme = false", "interval = 60"},
                    .not_in_file = {kNoPlaceholder, "tvr_server", "tvr_aggr_url", "tvr_version"},
                    .metrics_force = "false"},
        // Only an installed agent is asked whether it is configured.
        InstallCase{.name = "NotInstalledIgnoresAConfiguredView",
                    .configured = true,
                    .calls = kFullEnterpriseRun,
                    .installed_with = kArgsKey,
                    .in_file = {kFreshPassword},
                    .metrics_force = "false"},
        InstallCase{.name = "EnterpriseReusesAStoredManifestAndSavesNothing",
                    .stored = toolkit::Manifest{{"postgresql", {{"password", "S3CRET-stored-pw"}}}},
                    .calls = seq({kHead, kPrepare, kLookup, kPopulateStored, kEnterpriseKeys, kPlugins, kInstaller,
                                  kPostEnterprise, kPostConfigure}),
                    .installed_with = kArgsKey,
                    .in_file = {"password = S3CRET-stored-pw"},
                    .metrics_force = "false"},
        InstallCase{.name = "EnterpriseWithAnEmptyStoredManifestMakesAPasswordAndSavesNothing",
                    .stored = toolkit::Manifest{},
                    .calls = seq({kHead, kPrepare, kLookup, kPopulate, kEnterpriseKeys, kPlugins, kInstaller,
                                  kPostEnterprise, kPostConfigure}),
                    .installed_with = kArgsKey,
                    .in_file = {kFreshPassword},
                    .metrics_force = "false"},
        InstallCase{.name = "NotConfiguringPreparesForCloning",
                    .configure_agent = false,
                    .stored = toolkit::Manifest{{"postgresql", {{"password", "S3CRET-stored-pw"}}}},
                    .calls = seq({kHead, kPrepare, kPlugins, kInstaller, kPostEnterprise, kClone}),
                    .installed_with = kArgsKey,
                    .in_file = {"password = @@PASSWORD_TVR_PG@@"}},
        InstallCase{.name = "NonEnterpriseLooksUpAndSavesNothing",
                    .enterprise = false,
                    .stored = toolkit::Manifest{{"postgresql", {{"password", "S3CRET-stored-pw"}}}},
                    .calls = seq({kHead, kPrepare, kPopulate, kPlugins, kInstaller, kPostBase, kPostConfigure}),
                    .installed_with = kArgsKey,
                    .in_file = {kFreshPassword, "is_external_sme = true"},
                    .not_in_file = {"console_url", kNoPlaceholder},
                    .metrics_force = "false"},
        InstallCase{.name = "InputManifestSuppliesTheKeyAndForcesTheMetrics",
                    .input = Input::Manifest,
                    .calls = seq({kHead,
                                  {"reader_ini"},
                                  kPrepare,
                                  kLookup,
                                  kPopulate,
                                  kEnterpriseKeys,
                                  kPlugins,
                                  kInstaller,
                                  kPostEnterprise,
                                  kPostConfigure,
                                  kSave}),
                    .installed_with = kManifestKey,
                    .in_file = {"customer_key = manifest key 'm'", "interval = 30", kFreshPassword},
                    .not_in_file = {"from-manifest"},
                    .metrics_force = "true"},
        InstallCase{.name = "ContainerWritesTheKeyInsteadOfInstalling",
                    .docker = true,
                    .calls = seq({kHead, kPrepare, kLookup, kPopulate, kEnterpriseKeys, kPlugins, kPostEnterprise,
                                  kPostConfigure, kSave}),
                    .in_file = {"tvr_customer_key = args-key-1", kFreshPassword},
                    .metrics_force = "false"},
        InstallCase{
            .name = "PreserveServerKeyKeepsTheServerLine",
            .enterprise = false,
            .preserve_server_key = true,
            .calls = seq({kHead, kPrepareKeepingServer, kPopulate, kPlugins, kInstaller, kPostBase, kPostConfigure}),
            .installed_with = kArgsKey,
            .in_file = {"tvr_server = srv.example:8443"},
            .not_in_file = {"tvr_aggr_url", "tvr_version"},
            .metrics_force = "false"},
        // An installer that exits 0 without installing the package is a failure: no
        // success message, no save.
        InstallCase{.name = "InstallerThatDidNotInstallFails",
                    .installed_after = false,
                    .calls = seq({kHead, kPrepare, kLookup, kPopulate, kEnterpriseKeys, kPlugins, kInstaller}),
                    .installed_with = kArgsKey,
                    .in_file = {kFreshPassword},
                    .error = "the agent installer ran, but the package tvr-agent-rpm is not installed"},
        // In a container no installer runs, so nothing asks for the package after it.
        InstallCase{.name = "ContainerDoesNotAskForThePackageAgain",
                    .installed_after = false,
                    .docker = true,
                    .calls = seq({kHead, kPrepare, kLookup, kPopulate, kEnterpriseKeys, kPlugins, kPostEnterprise,
                                  kPostConfigure, kSave}),
                    .in_file = {"tvr_customer_key = args-key-1"},
                    .metrics_force = "false"},
        // A failing copy of the template stops the install before anything works on
        // the manifest file (the template is missing here).
        InstallCase{.name = "FailingCopyStopsBeforeTheManifestIsTouched",
                    .input = Input::NoTemplate,
                    .calls = seq({kHead, {"execute_cmd"}}),
                    .error = "double: command cp ended with exit status 1"},
        // A missing key fails before the manifest file is touched.
        InstallCase{.name = "NoCustomerKeyFailsBeforeTheCopy",
                    .key = std::nullopt,
                    .calls = kHead,
                    .error = "a customer key is required: give --customer-key or an input manifest with "
                             "agent/customer_key"},
        InstallCase{.name = "InputManifestWithoutKeyFailsBeforeTheCopy",
                    .input = Input::ManifestWithoutKey,
                    .calls = seq({kHead, {"reader_ini"}}),
                    .error = "a customer key is required: give --customer-key or an input manifest with "
                             "agent/customer_key"},
        InstallCase{.name = "InputManifestWithoutAgentSectionFailsNamingTheFile",
                    .input = Input::ManifestWithoutAgent,
                    .calls = seq({kHead, {"reader_ini"}}),
                    .error = "input manifest {input} has no section 'agent'"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

using AgentInstallDeathTest = AgentInstall;

// An input manifest that is not a regular file: one error line, status 1, and the
// manifest file is never written.
TEST_F(AgentInstallDeathTest, InputManifestThatIsNotARegularFileExitsOne) {
  const std::string missing = dir_.file("no such.ini");
  for (const std::string& path : {std::string(), dir_.path().string(), missing}) {
    SCOPED_TRACE("input manifest '" + path + "'");
    agent::CommandArgs args;
    args.input_manifest = path;
    args.customer_key = kArgsKey;
    toolkit_double::script().installed = false;
    EXPECT_EXIT(agent::agent_install(args), ExitedWithCode(1),
                "^\\[" + kAgentLogger + "\\] \\[error\\] double: no file <" + path + ">\n$");
    EXPECT_FALSE(fs::exists(F));
  }
}

}  // namespace
}  // namespace kelvane::agent_test
