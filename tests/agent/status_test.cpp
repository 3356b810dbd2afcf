// Agent status: is_agent_configured, show-details and rebuild-metadata.
#include "agent_test_support.hpp"

#include <kelvane/handlers/agent.hpp>

#include <cstdlib>

namespace kelvane::agent_test {
namespace {

using ::testing::ExitedWithCode;
using toolkit_double::Call;
using toolkit_double::LogLine;

const std::string& kServer = toolkit::CONFIG_KEY_SERVER;
const std::string& kCustomer = toolkit::CONFIG_KEY_CUSTOMER;
const std::string& kAggrUrl = toolkit::CONFIG_KEY_AGGR_URL;

// An anchored pattern for a child's whole standard error: exactly one info line.
std::string only_info_line(const std::string& text) { return "^\\[" + kAgentLogger + "\\] \\[info\\] " + text + "\n$"; }

class Status : public AgentTest {
 protected:
  void configure(toolkit::Section agent) { toolkit::tvr_config->sections()["agent"] = std::move(agent); }
};

struct ConfiguredCase {
  const char* name;
  toolkit::Sections sections;
  bool configured;
};

void PrintTo(const ConfiguredCase& c, std::ostream* out) { *out << c.name; }

class IsAgentConfigured : public Status, public ::testing::WithParamInterface<ConfiguredCase> {};

TEST_P(IsAgentConfigured, ByPresenceOfTheThreeKeys) {
  toolkit::tvr_config->sections() = GetParam().sections;
  EXPECT_EQ(agent::is_agent_configured(), GetParam().configured);
  EXPECT_TRUE(toolkit_double::calls().empty()) << "only the bound view is consulted";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IsAgentConfigured,
    ::testing::Values(
        ConfiguredCase{"NoSections", {}, false},
        ConfiguredCase{"KeysInAnotherSection", {{"Agent", {{kServer, "s"}, {kCustomer, "c"}, {kAggrUrl, "u"}}}}, false},
        ConfiguredCase{"LacksAggregatorUrl", {{"agent", {{kServer, "s"}, {kCustomer, "c"}}}}, false},
        ConfiguredCase{"LacksServer", {{"agent", {{kCustomer, "c"}, {kAggrUrl, "u"}}}}, false},
        ConfiguredCase{"LacksCustomerKey", {{"agent", {{kServer, "s"}, {kAggrUrl, "u"}}}}, false},
        ConfiguredCase{"KeyInOtherCase", {{"agent", {{"TVR_SERVER", "s"}, {kCustomer, "c"}, {kAggrUrl, "u"}}}}, false},
        ConfiguredCase{"EmptyValues", {{"agent", {{kServer, ""}, {kCustomer, ""}, {kAggrUrl, ""}}}}, true},
        ConfiguredCase{"ExtraKeys",
                       {{"agent", {{kServer, "s"}, {kCustomer, "c"}, {kAggrUrl, "u"}, {"extra", "x"}}}, {"nginx", {}}},
                       true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(Status, ShowDetailsPrintsEscapedSortedJsonWithoutHiddenKeys) {
  const std::string on_disk = "[agent]\ntvr_server = on disk\n";
  write_file(toolkit::TESSIVAR_CONFIG_FILE, on_disk);
  configure({{kServer, "srv.example"},
             {kCustomer, "secret-customer-key"},
             {kAggrUrl, "https://aggr.example/x"},
             {"zeta", "caf\xc3\xa9 \xe2\x82\xac"},        // é €: inside the BMP
             {"alpha", "clef \xf0\x9d\x84\x9e"},          // U+1D11E: beyond it
             {"Beta", "q\"b\\s/\b\f\n\r\t\x01\x1f end"},  // short escapes, \u form
             {"empty", ""}});

  StdoutCapture out;
  agent::agent_show_details({});

  EXPECT_EQ(out.text(),
            "{\n"
            "    \"Beta\": \"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f end\",\n"
            "    \"alpha\": \"clef \\ud834\\udd1e\",\n"
            "    \"empty\": \"\",\n"
            "    \"tvr_aggr_url\": \"https://aggr.example/x\",\n"
            "    \"zeta\": \"caf\\u00e9 \\u20ac\"\n"
            "}\n");
  // Printing reads: the shared view keeps every key, so the agent is still configured.
  const toolkit::Section* agent = toolkit::tvr_config->get("agent");
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(agent->size(), 7u);
  EXPECT_EQ(agent->at(kCustomer), "secret-customer-key");
  EXPECT_TRUE(agent::is_agent_configured());
  EXPECT_EQ(read_if_present(toolkit::TESSIVAR_CONFIG_FILE), on_disk);
  EXPECT_TRUE(toolkit_double::log_lines().empty());
  EXPECT_EQ(toolkit_double::calls(), (std::vector<Call>{{"is_agent_installed", {}}}));
}

TEST_F(Status, ShowDetailsOfTheRequiredKeysAloneIsOneMember) {
  configure({{kServer, "s"}, {kCustomer, "c"}, {kAggrUrl, "u"}});
  StdoutCapture out;
  agent::agent_show_details({});
  EXPECT_EQ(out.text(), "{\n    \"tvr_aggr_url\": \"u\"\n}\n");
}

using StatusDeathTest = Status;

TEST_F(StatusDeathTest, CommandsExitOneWhenNotInstalledOrNotConfigured) {
  struct Command {
    const char* name;
    void (*run)(const agent::CommandArgs&);
  };
  for (const Command& command : {Command{"show-details", agent::agent_show_details},
                                 Command{"rebuild-metadata", agent::agent_rebuild_metadata}}) {
    SCOPED_TRACE(command.name);
    // Neither installed nor configured: only the install check speaks.
    toolkit_double::script().installed = false;
    EXPECT_EXIT(command.run({}), ExitedWithCode(1), only_info_line(toolkit::MSG_AGENT_NOT_INSTALLED));
    // Installed, agent section lacking the aggregator URL.
    toolkit_double::script().installed = true;
    configure({{kServer, "s"}, {kCustomer, "c"}});
    EXPECT_EXIT(command.run({}), ExitedWithCode(1), only_info_line(toolkit::MSG_AGENT_NOT_CONFIGURED));
  }
}

TEST_F(Status, RebuildMetadataRunsOneCommandAndLogsOneMessage) {
  configure({{kServer, "s"}, {kCustomer, "c"}, {kAggrUrl, "u"}});
  agent::CommandArgs args;
  args.force = true;
  args.customer_key = "unused";
  agent::agent_rebuild_metadata(args);

  EXPECT_EQ(
      toolkit_double::calls(),
      (std::vector<Call>{{"is_agent_installed", {}},
                         {"run_with_tee",
                          {"sudo -u tvr-user /usr/bin/tvr-python " + toolkit::TVR_AGENT_PY + " --rebuild-metadata"}}}));
  EXPECT_EQ(toolkit_double::log_lines(),
            (std::vector<LogLine>{{spdlog::level::info, kAgentLogger, toolkit::MSG_AGENT_REBUILD_METADATA}}));
}

TEST_F(Status, RebuildMetadataPropagatesAToolkitFailure) {
  configure({{kServer, "s"}, {kCustomer, "c"}, {kAggrUrl, "u"}});
  toolkit_double::script().failing = {"run_with_tee"};
  EXPECT_THROW(agent::agent_rebuild_metadata({}), std::runtime_error);
}

// Run by the CTest entry that loads the double with KELVANE_DOUBLE_NO_CONFIG=1, where
// tvr_config is null.
class NoConfig : public AgentTest {
 protected:
  void SetUp() override {
    if (toolkit::tvr_config) GTEST_SKIP() << "needs KELVANE_DOUBLE_NO_CONFIG=1 at load";
    AgentTest::SetUp();
  }
};

TEST_F(NoConfig, AgentIsNotConfigured) { EXPECT_FALSE(agent::is_agent_configured()); }

using NoConfigDeathTest = NoConfig;

TEST_F(NoConfigDeathTest, ShowDetailsOfAnInstalledAgentExitsOne) {
  EXPECT_EXIT(agent::agent_show_details({}), ExitedWithCode(1), only_info_line(toolkit::MSG_AGENT_NOT_CONFIGURED));
}

}  // namespace
}  // namespace kelvane::agent_test
