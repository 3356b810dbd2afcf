// qelmin in a sandbox root: the agent's status commands end to end through the real
// toolkit stand-in, and the tool's command line as an operator meets it.
#include "common/process.hpp"
#include "common/shell_quote.hpp"
#include "test_files.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using kelvane::common::run_shell_capture;
using kelvane::common::shell_quote;

using kelvane::testing::read_file;
using kelvane::testing::write_file;

namespace {

class QelminSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qelmin-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    root_ = dir_ / "root";
    bin_ = dir_ / "bin";
    fs::create_directories(root_);
    // rpm answers "installed" while the state file exists; sudo records its argv.
    write_file(bin_ / "rpm",
               "#!/bin/sh\n[ \"$1\" = -q ] || exit 2\n[ -e " + shell_quote((dir_ / "installed").string()) +
                   " ]\n",
               fs::perms(0755));
    write_file(bin_ / "sudo",
               "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> " +
                   shell_quote((dir_ / "sudo.calls").string()) + "\n",
               fs::perms(0755));
    constants_ = nlohmann::json::parse(run("platform show").out).at("toolkit");
  }
  void TearDown() override { fs::remove_all(dir_); }

  kelvane::common::ProcessResult run(const std::string& args) const {
    const std::string env = "KELVANE_ROOT=" + shell_quote(root_.string()) +
                            " KELVANE_EXTENSION_CONF=" + shell_quote((dir_ / "extension.conf").string()) +
                            " PATH=" + shell_quote(bin_.string() + ":" + std::getenv("PATH")) + " ";
    return run_shell_capture(env + shell_quote(QELMIN_PATH) + " " + args);
  }
  std::string constant(const char* name) const { return constants_.at(name).get<std::string>(); }
  void set_installed() const { write_file(dir_ / "installed", ""); }

  fs::path dir_, root_, bin_;
  nlohmann::json constants_;
};

TEST_F(QelminSandbox, ShowDetailsPrintsTheAgentSectionWithoutItsSecrets) {
  set_installed();
  const fs::path config = constant("TESSIVAR_CONFIG_FILE");
  const std::string ini =
      "[agent]\n"
      "server = tessivar.example.invalid:8443\n"
      "customer_key = K3y-that-must-not-show\n"
      "aggregator_url = https://aggregator.example.invalid\n"
      "note = caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x82\xAC\n"
      "path = C:\\dir \"quoted\"\n"
      "ctl = a\tb\x01" "c\x7f\n"
      "\n[other]\nkey = value\n";
  write_file(config, ini, fs::perms(0600));

  const auto result = run("agent show-details");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "{\n"
            "    \"aggregator_url\": \"https://aggregator.example.invalid\",\n"
            "    \"ctl\": \"a\\tb\\u0001c\\u007f\",\n"
            "    \"note\": \"caf\\u00e9 \\ud83d\\ude00 \\u20ac\",\n"
            "    \"path\": \"C:\\\\dir \\\"quoted\\\"\"\n"
            "}\n");
  EXPECT_EQ(result.err.find("K3y-that-must-not-show"), std::string::npos);
  EXPECT_EQ(read_file(config), ini) << "the file on disk must not change";
}

TEST_F(QelminSandbox, StatusCommandsEndWithStatusOneInTheWrongState) {
  struct Case {
    const char* name;
    bool installed;
    bool configured;
    const char* message;
  };
  const Case cases[] = {
      {"not installed", false, true, "MSG_AGENT_NOT_INSTALLED"},
      {"not installed nor configured", false, false, "MSG_AGENT_NOT_INSTALLED"},
      {"installed without a configuration file", true, false, "MSG_AGENT_NOT_CONFIGURED"},
  };
  for (const auto& c : cases) {
    for (const char* command : {"agent show-details", "agent rebuild-metadata", "agent refresh-config"}) {
      SCOPED_TRACE(std::string(c.name) + ": " + command);
      fs::remove(dir_ / "installed");
      fs::remove(constant("TESSIVAR_CONFIG_FILE"));
      if (c.installed) set_installed();
      if (c.configured)
        write_file(constant("TESSIVAR_CONFIG_FILE"),
                   "[agent]\nserver = s\ncustomer_key = k\naggregator_url = u\n");
      const auto result = run(command);
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.out, "");
      EXPECT_NE(result.err.find(constant(c.message)), std::string::npos) << result.err;
      EXPECT_FALSE(fs::exists(dir_ / "sudo.calls"));
    }
  }
}

TEST_F(QelminSandbox, RebuildMetadataRunsTheAgentAsItsUser) {
  set_installed();
  write_file(constant("TESSIVAR_CONFIG_FILE"), "[agent]\nserver =\ncustomer_key =\naggregator_url =\n");
  const auto result = run("agent rebuild-metadata");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(dir_ / "sudo.calls"),
            "-u\n" + constant("TESSIVAR_USER") + "\n" + constant("EXE_PYTHON") + "\n" +
                constant("TVR_AGENT_PY") + "\n--rebuild-metadata\n");
  EXPECT_NE(result.err.find(constant("MSG_AGENT_REBUILD_METADATA")), std::string::npos);
}

TEST_F(QelminSandbox, CommandLineAsAnOperatorMeetsIt) {
  for (const char* help : {"--help", "agent --help", "agent install --help", "agent refresh-config --help",
                           "agent uninstall --help", "agent show-details --help",
                           "agent rebuild-metadata --help", "extn --help", "extn facts --help",
                           "extn create-secret --help", "platform --help", "platform show --help"}) {
    SCOPED_TRACE(help);
    const auto result = run(help);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("Usage"), std::string::npos) << result.out;
  }
  for (const char* bad : {"", "agent", "agent install --no-such-option", "agent show-details extra",
                          "no-such-command"}) {
    SCOPED_TRACE(bad);
    const auto result = run(bad);
    EXPECT_EQ(result.status, 2);
    EXPECT_FALSE(result.err.empty());
  }
  const auto both = run("agent install --customer-key a --customer-key-file /etc/hostname");
  EXPECT_EQ(both.status, 2);
  EXPECT_EQ(both.err.find("--customer-key a "), std::string::npos);
}

TEST_F(QelminSandbox, PlatformShowLeavesTheGatewayPasswordOut) {
  write_file(dir_ / "extension.conf", "[extension]\nkvn_container_user_password = pw-not-to-print\n");
  const auto result = run("platform show");
  EXPECT_EQ(result.status, 0) << result.err;
  const auto shown = nlohmann::json::parse(result.out);
  EXPECT_EQ(shown.at("toolkit").at("TESSIVAR_CONFIG_FILE").get<std::string>().rfind(root_.string(), 0), 0u);
  EXPECT_FALSE(shown.at("extension").contains("KVN_CONTAINER_USER_PASSWORD"));
  EXPECT_EQ(result.out.find("pw-not-to-print"), std::string::npos);
}

}  // namespace
