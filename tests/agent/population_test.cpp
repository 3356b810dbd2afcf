// populate_config_file against the recording double: the order and arguments of the
// toolkit calls, and the bytes of the files it fills.
#include "agent_test_support.hpp"

#include <kelvane/handlers/agent.hpp>

namespace kelvane::agent_test {
namespace {

using toolkit_double::Call;
using toolkit_double::LogLine;

const std::string& kManifestFile = toolkit::TESSIVAR_USER_CONFIG_FILE;
const std::string& kConfigFile = toolkit::TESSIVAR_CONFIG_FILE;

// What a filled file holds, section by section, as update_config writes it.
struct Filled {
  std::string password = "@@PASSWORD_TVR_PG@@";
  std::string external_sme = "@@IS_EXTERNAL_SME@@";
  std::optional<std::string> account_id = {};
  std::optional<std::string> instance_id = {};
  std::optional<std::string> nginx_cert = {};
  std::optional<std::string> console_url = {};

  std::string text() const {
    const auto line = [](const char* key, const std::optional<std::string>& value) {
      return value ? std::string(key) + " = " + *value + "\n" : std::string();
    };
    return "[agent]\nx = 1\n\n"
           "[postgresql]\npassword = " +
           password +
           "\n\n"
           "[sme]\nis_external = " +
           external_sme +
           "\n\n"
           "[attributes]\n" +
           line("account_id", account_id) + line("instance_id", instance_id) +
           "\n"
           "[kelvane]\n" +
           line("kelvane_nginx_cert", nginx_cert) +
           "\n"
           "[nginx]\n" +
           line("console_url", console_url) + "\n";
  }
};

// The toolkit calls, for a target file `file`.
Call generate() { return {"generate_random_password", {}}; }
Call password(const std::string& value, const std::string& file) {
  return {"replace_placeholder", {"@@PASSWORD_TVR_PG@@", value, file}};
}
Call nimbrel() { return {"is_nimbrel_instance", {}}; }
Call portal_client() { return {"PortalClient", {"logger=" + kAgentLogger}}; }
Call metadata() { return {"get_metadata", {"fetch_fresh=true"}}; }
Call account_id() { return {"get_account_id", {}}; }
Call external_sme(const std::string& flag, const std::string& file) {
  return {"replace_placeholder", {"@@IS_EXTERNAL_SME@@", flag, file}};
}
Call cert_path() { return {"get_nginx_cert_path", {}}; }
Call fqdn() { return {"get_fqdn", {}}; }

LogLine info(const std::string& text) { return {spdlog::level::info, kAgentLogger, text}; }
LogLine populating(const std::string& file) { return info("double: populating <" + file + ">"); }
LogLine cert_message(const std::string& file) { return info("double: certificate path into <" + file + ">"); }
LogLine url_message(const std::string& file) { return info("double: console URL into <" + file + ">"); }
const LogLine kPortalError{spdlog::level::err, kAgentLogger, "Unable to fetch Metadata or Account ID from Portal"};

const std::string kAttributesLine = "Updating Attributes with Account ID and Instance ID\n";
const toolkit::Metadata kMetadata{{"uuid", "inst-7"}, {"region", "eu"}};

struct PopulateCase {
  const char* name;
  std::string file = kManifestFile;
  bool enterprise = false;
  std::optional<toolkit::Manifest> manifest = {};
  bool is_nimbrel = false;
  std::optional<toolkit::Metadata> portal_metadata = {};
  std::optional<std::string> portal_account = {};
  std::string cert = {};
  std::vector<Call> calls = {};
  std::vector<LogLine> logs = {};
  Filled target = {};                        ///< `file` afterwards
  std::optional<Filled> manifest_file = {};  ///< the manifest file, when it is not `file`
  std::string out = {};
  bool fails = false;
};

void PrintTo(const PopulateCase& c, std::ostream* out) { *out << c.name; }

const std::string& F = kManifestFile;

class PopulateConfigFile : public AgentTest, public ::testing::WithParamInterface<PopulateCase> {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    write_file(kManifestFile, Filled{}.text());
    write_file(kConfigFile, Filled{}.text());
  }
};

TEST_P(PopulateConfigFile, CallsAndWrites) {
  const PopulateCase& c = GetParam();
  toolkit_double::Script& script = toolkit_double::script();
  script.enterprise = !c.enterprise;  // the argument, not the toolkit's answer, decides
  script.nimbrel = c.is_nimbrel;
  script.metadata = c.portal_metadata;
  script.account_id = c.portal_account;
  script.nginx_cert_path = c.cert;
  script.fqdn = "host.example.test";

  StdoutCapture out;
  if (c.fails) {
    EXPECT_THROW(agent::populate_config_file(c.file, c.enterprise, c.manifest), std::exception);
  } else {
    agent::populate_config_file(c.file, c.enterprise, c.manifest);
  }

  EXPECT_EQ(toolkit_double::calls(), c.calls);
  EXPECT_EQ(toolkit_double::log_lines(), c.logs);
  EXPECT_EQ(out.text(), c.out);
  EXPECT_EQ(read_if_present(c.file), c.target.text());
  if (c.manifest_file) {
    EXPECT_EQ(read_if_present(kManifestFile), c.manifest_file->text());
  }
  for (const char* secret : {"S3CRET-generated-1", "S3CRET-stored-pw"})
    EXPECT_FALSE(toolkit_double::logged_anywhere(secret));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PopulateConfigFile,
    ::testing::Values(
        PopulateCase{.name = "ManifestNone",
                     .calls = {generate(), password("S3CRET-generated-1", F), nimbrel(), external_sme("true", F)},
                     .logs = {populating(F)},
                     .target = {.password = "S3CRET-generated-1", .external_sme = "true"}},
        PopulateCase{.name = "ManifestEmpty",
                     .manifest = toolkit::Manifest{},
                     .calls = {generate(), password("S3CRET-generated-1", F), nimbrel(), external_sme("true", F)},
                     .logs = {populating(F)},
                     .target = {.password = "S3CRET-generated-1", .external_sme = "true"}},
        PopulateCase{.name = "ManifestWithoutPostgresql",
                     .manifest = toolkit::Manifest{{"agent", {{"password", "S3CRET-not-this"}}}},
                     .calls = {generate(), password("S3CRET-generated-1", F), nimbrel(), external_sme("true", F)},
                     .logs = {populating(F)},
                     .target = {.password = "S3CRET-generated-1", .external_sme = "true"}},
        PopulateCase{.name = "ManifestWithoutPassword",
                     .manifest = toolkit::Manifest{{"postgresql", {{"user", "pg"}}}},
                     .calls = {generate(), password("S3CRET-generated-1", F), nimbrel(), external_sme("true", F)},
                     .logs = {populating(F)},
                     .target = {.password = "S3CRET-generated-1", .external_sme = "true"}},
        PopulateCase{.name = "ManifestWithPassword",
                     .manifest = toolkit::Manifest{{"postgresql", {{"password", "S3CRET-stored-pw"}}}},
                     .calls = {password("S3CRET-stored-pw", F), nimbrel(), external_sme("true", F)},
                     .logs = {populating(F)},
                     .target = {.password = "S3CRET-stored-pw", .external_sme = "true"}},
        PopulateCase{.name = "EnterpriseWithCertificate",
                     .enterprise = true,
                     .cert = "/etc/nginx/cert path.pem",
                     .calls = {generate(), password("S3CRET-generated-1", F), nimbrel(), external_sme("false", F),
                               cert_path(), fqdn()},
                     .logs = {populating(F), cert_message(F), url_message(F)},
                     .target = {.password = "S3CRET-generated-1",
                                .external_sme = "false",
                                .nginx_cert = "/etc/nginx/cert path.pem",
                                .console_url = "https://host.example.test"}},
        PopulateCase{.name = "EnterpriseWithoutCertificate",
                     .enterprise = true,
                     .calls = {generate(), password("S3CRET-generated-1", F), nimbrel(), external_sme("false", F),
                               cert_path(), fqdn()},
                     .logs = {populating(F), url_message(F)},
                     .target = {.password = "S3CRET-generated-1",
                                .external_sme = "false",
                                .console_url = "https://host.example.test"}},
        PopulateCase{.name = "NimbrelWithBothPortalAnswers",
                     .is_nimbrel = true,
                     .portal_metadata = kMetadata,
                     .portal_account = "1234",
                     .calls = {generate(), password("S3CRET-generated-1", F), nimbrel(), portal_client(), metadata(),
                               account_id(), external_sme("true", F)},
                     .logs = {populating(F)},
                     .target = {.password = "S3CRET-generated-1",
                                .external_sme = "true",
                                .account_id = "1234",
                                .instance_id = "inst-7"},
                     .out = kAttributesLine},
        PopulateCase{.name = "NimbrelWithoutAccountId",
                     .is_nimbrel = true,
                     .portal_metadata = kMetadata,
                     .portal_account = "",
                     .calls = {generate(), password("S3CRET-generated-1", F), nimbrel(), portal_client(), metadata(),
                               account_id(), external_sme("true", F)},
                     .logs = {populating(F), kPortalError},
                     .target = {.password = "S3CRET-generated-1", .external_sme = "true"}},
        PopulateCase{.name = "NimbrelWithoutMetadata",
                     .enterprise = true,
                     .is_nimbrel = true,
                     .portal_account = "1234",
                     .calls = {generate(), password("S3CRET-generated-1", F), nimbrel(), portal_client(), metadata(),
                               account_id(), external_sme("false", F), cert_path(), fqdn()},
                     .logs = {populating(F), kPortalError, url_message(F)},
                     .target = {.password = "S3CRET-generated-1",
                                .external_sme = "false",
                                .console_url = "https://host.example.test"}},
        PopulateCase{.name = "NimbrelMetadataWithoutUuid",
                     .enterprise = true,
                     .is_nimbrel = true,
                     .portal_metadata = toolkit::Metadata{{"region", "eu"}},
                     .portal_account = "1234",
                     .calls = {generate(), password("S3CRET-generated-1", F), nimbrel(), portal_client(), metadata(),
                               account_id()},
                     .logs = {populating(F)},
                     .target = {.password = "S3CRET-generated-1", .account_id = "1234"},
                     .out = kAttributesLine,
                     .fails = true},
        // As the refresh command calls it: everything goes to the agent configuration
        // file except the two attributes, which go to the manifest file.
        PopulateCase{.name = "ConfigFileKeepsAttributesInTheManifestFile",
                     .file = kConfigFile,
                     .enterprise = true,
                     .manifest = toolkit::Manifest{{"postgresql", {{"password", "S3CRET-stored-pw"}}}},
                     .is_nimbrel = true,
                     .portal_metadata = kMetadata,
                     .portal_account = "1234",
                     .cert = "/c.pem",
                     .calls = {password("S3CRET-stored-pw", kConfigFile), nimbrel(), portal_client(), metadata(),
                               account_id(), external_sme("false", kConfigFile), cert_path(), fqdn()},
                     .logs = {populating(kConfigFile), cert_message(kConfigFile), url_message(kConfigFile)},
                     .target = {.password = "S3CRET-stored-pw",
                                .external_sme = "false",
                                .nginx_cert = "/c.pem",
                                .console_url = "https://host.example.test"},
                     .manifest_file = Filled{.account_id = "1234", .instance_id = "inst-7"},
                     .out = kAttributesLine}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(AgentTest, PopulateDefaultsToTheManifestFileAndEnterprise) {
  write_file(kManifestFile, Filled{}.text());
  agent::populate_config_file();
  EXPECT_EQ(
      read_if_present(kManifestFile),
      (Filled{.password = "S3CRET-generated-1", .external_sme = "false", .console_url = "https://kelvane.example.test"}
           .text()));
}

TEST_F(AgentTest, PopulateStopsAtAFailingPlaceholderReplacement) {
  toolkit_double::script().failing = {"replace_placeholder"};
  EXPECT_THROW(agent::populate_config_file(kManifestFile, true, std::nullopt), std::runtime_error);
  EXPECT_EQ(toolkit_double::call_names(),
            (std::vector<std::string>{"generate_random_password", "replace_placeholder"}));
}

TEST_F(AgentTest, PopulateFailsWhenATargetSectionIsMissing) {
  // No file at all: the placeholder replacement itself fails, naming the file.
  const std::string error = error_of([] { agent::populate_config_file(kManifestFile, true, std::nullopt); });
  EXPECT_NE(error.find(kManifestFile), std::string::npos) << error;
  // A file without section "nginx": the console URL write fails, naming the section.
  write_file(kManifestFile, "[postgresql]\npassword = @@PASSWORD_TVR_PG@@\n");
  const std::string missing = error_of([] { agent::populate_config_file(kManifestFile, true, std::nullopt); });
  EXPECT_NE(missing.find("no section 'nginx'"), std::string::npos) << missing;
}

}  // namespace
}  // namespace kelvane::agent_test
