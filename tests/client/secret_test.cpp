// The extension secret file: its exact bytes and mode, reading it back, the damaged
// files that must give none, and the fake-setup probes.
#include "support.hpp"

#include "common/base64.hpp"
#include "common/json_text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace kelvane::client_test {
namespace {

namespace ext = kelvane::extension;
using extn::GenericExtensionClient;
using spdlog::level::debug;
using testing::HasSubstr;

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class SecretTest : public testing::Test {
 protected:
  void SetUp() override {
    reset_state();
    Json scenario = gateway::default_scenario(extension_vocabulary(), GatewaySetup{}.token);
    // A host name beyond ASCII shows both layers of escaping.
    Json status = scenario[ext::URL_EXTN_GET_GLOBAL_SYSTEM_STATUS]["body"];
    status[ext::KEY_EXTN_RESPONSE_RESULT][0][ext::KEY_EXTN_RESPONSE_RESULT_DATA]
          [ext::KEY_EXTN_RESPONSE_RESULT_DATA_HOSTNAME] = "k\xC3\xB6r-edge";
    scenario[ext::URL_EXTN_GET_GLOBAL_SYSTEM_STATUS]["body"] = status;
    GatewaySetup setup;
    setup.scenario = scenario;
    gw = start_gateway(setup);
    client = std::make_unique<GenericExtensionClient>(log.logger, true, details_for(*gw));
    log.clear();
  }
  void TearDown() override { reset_state(); }

  CapturedLog log;
  std::unique_ptr<gateway::Gateway> gw;
  std::unique_ptr<GenericExtensionClient> client;
};

TEST_F(SecretTest, CreateSecretWritesBase64OfTheTwiceEncodedRecordWithMode0644) {
  write_text(ext::DATA_FILE, "old");
  ::chmod(ext::DATA_FILE.c_str(), 0600);
  client->create_secret();

  // The record text, then the same as a JSON string literal (written out by hand).
  const std::string record = "{\"" + ext::KEY_SD_IP + "\": \"192.0.2.10\", \"" + ext::KEY_SD_HOSTNAME +
                             "\": \"k\\u00f6r-edge\", \"" + ext::KEY_SD_FPN + "\": \"KOR-VM64\", \"" + ext::KEY_SD_TZ +
                             "\": \"Europe/Lisbon\", \"" + ext::KEY_SD_HTTPS_PORT + "\": 8443}";
  std::string wrapped = "\"";
  for (char c : record) {
    if (c == '"' || c == '\\') wrapped += '\\';
    wrapped += c;
  }
  wrapped += "\"";
  EXPECT_EQ(file_text(ext::DATA_FILE), common::base64_encode(wrapped));
  EXPECT_EQ(common::dump_one_line(client->data), record);

  struct stat st {};
  ASSERT_EQ(::stat(ext::DATA_FILE.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // Five queries, in the order of the record.
  const auto requests = gw->requests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[1].url, ext::URL_EXTN_GET_GLOBAL_SYSTEM_INTERFACE);
  EXPECT_EQ(requests[2].url, ext::URL_EXTN_GET_GLOBAL_SYSTEM_STATUS);
  EXPECT_EQ(requests[5].url, ext::URL_EXTN_GET_GLOBAL_SYSTEM_ADMIN_SETTING);
}

TEST_F(SecretTest, ReadSecretRoundTripsIncludingNullsAndATrailingLineBreak) {
  // A host without a "port1" address: the query answers, with null.
  gw->set_answer(ext::URL_EXTN_GET_GLOBAL_SYSTEM_INTERFACE,
                 ok(answer(ext::URL_EXTN_GET_GLOBAL_SYSTEM_INTERFACE, 0, Json::array())));
  client->create_secret();
  ASSERT_TRUE(client->data[ext::KEY_SD_IP].is_null());
  log.clear();

  EXPECT_EQ(client->read_secret(), client->data);
  write_text(ext::DATA_FILE, file_text(ext::DATA_FILE) + "\n");
  EXPECT_EQ(client->read_secret(), client->data);
  EXPECT_EQ(log.lines(),
            (std::vector<LogLine>{{debug, "Reading from extension secret"}, {debug, "Reading from extension secret"}}));
}

// Without a session every query would fail: the stored facts are not replaced by
// nulls and 443, and nothing is asked or written.
TEST_F(SecretTest, CreateSecretWithoutASessionFailsAndKeepsTheStoredFacts) {
  const Json stored_data = Json::object({{ext::KEY_SD_TZ, "UTC"}, {ext::KEY_SD_HTTPS_PORT, 8443}});
  write_secret_for(stored_data);
  const std::string before = file_text(ext::DATA_FILE);
  GenericExtensionClient stored(log.logger, false, details_for(*gw));
  ASSERT_FALSE(stored.session);
  log.clear();
  try {
    stored.create_secret();
    ADD_FAILURE() << "create_secret succeeded without a session";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), ext::EXTN_KVN_CLIENT_EXCEPTN_001);
  }
  EXPECT_EQ(file_text(ext::DATA_FILE), before);
  EXPECT_EQ(stored.data, stored_data);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(gw->requests().size(), 1u);  // only the fixture's sign-in
}

// ---- A refresh that does not learn every fact ----

// What the fixture's gateway answers, in the order of the record.
Json fresh_facts() { return facts_record("192.0.2.10", "k\xC3\xB6r-edge", "KOR-VM64", "Europe/Lisbon", 8443); }

// What an earlier refresh stored.
Json stored_facts() { return facts_record("198.51.100.7", "old-host", "OLD-VM", "UTC", 9443); }

Json with(Json facts, const std::string& key, const Json& value) {
  facts[key] = value;
  return facts;
}

Json without(Json facts, const std::string& key) {
  facts.erase(key);
  return facts;
}

struct RefreshCase {
  std::string name;
  std::vector<std::string> failing_urls;  // answered with status 503
  std::optional<Json> stored;             // the secret file before; nullopt: none
  std::optional<Json> written;            // what it holds afterwards; nullopt: it is left as it was
  std::string unread;                     // the facts named in the error line
};

class RefreshTest : public SecretTest, public testing::WithParamInterface<RefreshCase> {};

// A fact that the gateway did not give keeps its stored value; null and 443 are never
// written over what was known, and without a value to keep nothing is written. The
// refresh fails in every such case.
TEST_P(RefreshTest, KeepsTheStoredValueOfAFactItCouldNotRead) {
  const RefreshCase& c = GetParam();
  if (c.stored) write_secret_for(*c.stored);
  const bool existed = fs::exists(ext::DATA_FILE);
  const std::string before = existed ? file_text(ext::DATA_FILE) : "";
  for (const std::string& url : c.failing_urls) gw->set_answer(url, Json::object({{"status", 503}}));

  try {
    client->create_secret();
    ADD_FAILURE() << "the refresh succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), ext::EXTN_KVN_CLIENT_EXCEPTN_001);
  }
  EXPECT_EQ(gw->requests().size(), 6u) << "the sign-in and five queries";
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().level, spdlog::level::err);
  EXPECT_THAT(lines.back().text, HasSubstr("Could not read the host facts " + c.unread + " from the gateway"));
  if (c.written) {
    EXPECT_EQ(client->data, *c.written);
    EXPECT_EQ(client->read_secret(), *c.written);
  } else {
    EXPECT_EQ(fs::exists(ext::DATA_FILE), existed);
    if (existed) {
      EXPECT_EQ(file_text(ext::DATA_FILE), before);
    }
  }
}

const std::string kAllFacts = ext::KEY_SD_IP + ", " + ext::KEY_SD_HOSTNAME + ", " + ext::KEY_SD_FPN + ", " +
                              ext::KEY_SD_TZ + ", " + ext::KEY_SD_HTTPS_PORT;
const std::vector<std::string> kEveryQuery = {ext::URL_EXTN_GET_GLOBAL_SYSTEM_INTERFACE,
                                              ext::URL_EXTN_GET_GLOBAL_SYSTEM_STATUS,
                                              ext::URL_EXTN_GET_GLOBAL_SYSTEM_ADMIN_SETTING};

INSTANTIATE_TEST_SUITE_P(Refreshes, RefreshTest,
                         testing::Values(RefreshCase{"EveryQueryFailsTheStoredSecretStays", kEveryQuery, stored_facts(),
                                                     std::nullopt, kAllFacts},
                                         RefreshCase{"AddressUnreadKeepsTheStoredAddress",
                                                     {ext::URL_EXTN_GET_GLOBAL_SYSTEM_INTERFACE},
                                                     stored_facts(),
                                                     with(fresh_facts(), ext::KEY_SD_IP, "198.51.100.7"),
                                                     ext::KEY_SD_IP},
                                         RefreshCase{"PortUnreadKeepsTheStoredPortNot443",
                                                     {ext::URL_EXTN_GET_GLOBAL_SYSTEM_ADMIN_SETTING},
                                                     stored_facts(),
                                                     with(fresh_facts(), ext::KEY_SD_HTTPS_PORT, 9443),
                                                     ext::KEY_SD_HTTPS_PORT},
                                         // A null that an earlier refresh read from the host is a stored value too.
                                         RefreshCase{"AStoredNullIsKept",
                                                     {ext::URL_EXTN_GET_GLOBAL_SYSTEM_INTERFACE},
                                                     with(stored_facts(), ext::KEY_SD_IP, nullptr),
                                                     with(fresh_facts(), ext::KEY_SD_IP, nullptr),
                                                     ext::KEY_SD_IP},
                                         RefreshCase{"NoStoredSecretNothingIsWritten",
                                                     {ext::URL_EXTN_GET_GLOBAL_SYSTEM_INTERFACE},
                                                     std::nullopt,
                                                     std::nullopt,
                                                     ext::KEY_SD_IP},
                                         RefreshCase{"StoredSecretWithoutTheUnreadFactStays",
                                                     {ext::URL_EXTN_GET_GLOBAL_SYSTEM_INTERFACE},
                                                     without(stored_facts(), ext::KEY_SD_IP),
                                                     std::nullopt,
                                                     ext::KEY_SD_IP}),
                         [](const testing::TestParamInfo<RefreshCase>& param_info) { return param_info.param.name; });

// A stored secret that cannot be decoded holds nothing to keep: it stays as it is.
TEST_F(SecretTest, ARefreshThatCannotKeepAnUndecodableSecretLeavesIt) {
  write_text(ext::DATA_FILE, "not base64 of anything!");
  gw->set_answer(ext::URL_EXTN_GET_GLOBAL_SYSTEM_INTERFACE, Json::object({{"status", 503}}));
  EXPECT_THROW(client->create_secret(), std::runtime_error);
  EXPECT_EQ(file_text(ext::DATA_FILE), "not base64 of anything!");
}

struct DamagedCase {
  std::string name;
  std::function<void()> write;
  std::string reason;  // part of the debug message after "Reading from extension secret"
};

class DamagedSecretTest : public SecretTest, public testing::WithParamInterface<DamagedCase> {};

TEST_P(DamagedSecretTest, GivesNoneAndLogsTheReason) {
  GetParam().write();
  EXPECT_TRUE(client->read_secret().is_null());
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0], (LogLine{debug, "Reading from extension secret"}));
  EXPECT_EQ(lines[1].level, debug);
  EXPECT_THAT(lines[1].text, HasSubstr(GetParam().reason));
}

void write_base64_of(const std::string& text) { write_text(ext::DATA_FILE, common::base64_encode(text)); }

INSTANTIATE_TEST_SUITE_P(
    Files, DamagedSecretTest,
    testing::Values(
        DamagedCase{"Empty", [] { write_text(ext::DATA_FILE, ""); }, "parse error"},
        DamagedCase{"BadPadding", [] { write_text(ext::DATA_FILE, "eyJ9e"); }, ""},
        DamagedCase{"DecodesToNoJson", [] { write_base64_of("not json"); }, "parse error"},
        // The mended cases: the record without its string wrapping, a string that
        // holds no JSON, and JSON that is not an object.
        DamagedCase{"RecordWithoutStringWrapping", [] { write_base64_of(R"({"sd_tz": "UTC"})"); },
                    "does not hold a JSON string"},
        DamagedCase{"StringHoldingNoJson", [] { write_base64_of(R"("sd_tz=UTC")"); }, "does not hold JSON text"},
        DamagedCase{"StringHoldingAList", [] { write_base64_of(R"("[1, 2]")"); }, "does not hold a JSON object"},
        DamagedCase{"NestedTooDeep",
                    [] { write_base64_of("\"{\\\"a\\\": " + std::string(64, '[') + std::string(64, ']') + "}\""); },
                    "nested too deep"},
        // A UTF-8 byte-order mark before either layer, which the platform's other
        // readers refuse: before the string, inside it as bytes or as an escape.
        DamagedCase{"ByteOrderMarkBeforeTheString",
                    [] { write_base64_of("\xEF\xBB\xBF" + common::dump_one_line(Json(R"({"sd_tz": "UTC"})"))); },
                    "byte-order mark"},
        DamagedCase{"ByteOrderMarkInsideTheString",
                    [] {
                      write_base64_of(
                          "\"\xEF\xBB\xBF"
                          R"({\"sd_tz\": \"UTC\"}")");
                    },
                    "does not hold JSON text"},
        // nlohmann alone would stop at a NUL after a value and read "{}": an empty map,
        // with which the client would never sign in.
        DamagedCase{"NulAfterTheString",
                    [] {
                      write_base64_of(std::string(R"("{}")"
                                                  "\0garbage",
                                                  12));
                    },
                    "NUL byte"},
        DamagedCase{"NulInsideTheString", [] { write_base64_of(R"("{}\u0000garbage")"); }, "does not hold JSON text"},
        DamagedCase{"EscapedByteOrderMarkInsideTheString",
                    [] { write_base64_of(common::dump_one_line(Json("\ufeff{\"sd_tz\": \"UTC\"}"))); },
                    "does not hold JSON text"}),
    [](const testing::TestParamInfo<DamagedCase>& param_info) { return param_info.param.name; });

TEST_F(SecretTest, NoFileOrNoRegularFileGivesNoneSilently) {
  EXPECT_TRUE(client->read_secret().is_null());
  fs::create_directory(ext::DATA_FILE);
  EXPECT_TRUE(client->read_secret().is_null());
  EXPECT_TRUE(log.lines().empty());
}

// ---- Fake-setup probes, run for real through /bin/sh against stubs on PATH ----

struct ProbeCase {
  std::string name;
  std::string routes;
  bool config_service;
  bool fake;
  std::size_t probes_run;
};

class ProbeTest : public SecretTest, public testing::WithParamInterface<ProbeCase> {};

TEST_P(ProbeTest, DecidesByTheExitStatusesOfThePipelines) {
  set_host(true, GetParam().config_service);
  set_routes(GetParam().routes);
  EXPECT_EQ(client->is_fake_extension_setup(), GetParam().fake);
  const std::vector<std::string> all = {"ip route", "systemctl list-unit-files --state=enabled"};
  EXPECT_EQ(probe_calls(), std::vector<std::string>(all.begin(), all.begin() + GetParam().probes_run));
  const std::vector<LogLine> expected =
      GetParam().fake ? std::vector<LogLine>{{debug, "Fake extension setup"}} : std::vector<LogLine>{};
  EXPECT_EQ(log.lines(), expected);
}

const std::string kRoute = "default via 10.0.2.2 dev eth0\n169.254.255.112 dev eth1\n";

// A probe whose program is missing cannot answer: the set-up counts as fake, as its
// status says, and the shell's reason is logged at warning level.
TEST_F(SecretTest, AProbeWhoseProgramIsMissingSaysWhyTheSetUpCountsAsFake) {
  set_host(true, true);
  // On PATH: the stubs without ip, and grep alone, so that no ip of this machine answers.
  const fs::path ip = root() / "bin" / "ip";
  const fs::path kept = root() / "ip.kept";
  fs::rename(ip, kept);
  const fs::path tools = root() / "grep-only";
  fs::create_directories(tools);
  fs::create_symlink("/usr/bin/grep", tools / "grep");
  const std::string saved = std::getenv("PATH");
  ASSERT_EQ(::setenv("PATH", ((root() / "bin").string() + ":" + tools.string()).c_str(), 1), 0);

  const bool fake = client->is_fake_extension_setup();
  ::setenv("PATH", saved.c_str(), 1);
  fs::rename(kept, ip);
  fs::remove_all(tools);

  EXPECT_TRUE(fake);
  EXPECT_TRUE(probe_calls().empty());
  EXPECT_EQ(log.lines(),
            (std::vector<LogLine>{
                {spdlog::level::warn,
                 "The probe \"ip route | grep 169\\.254\\.255\\.112\" could not answer: /bin/sh: 1: ip: not found"},
                {debug, "Fake extension setup"}}));
}

INSTANTIATE_TEST_SUITE_P(
    Probes, ProbeTest,
    testing::Values(ProbeCase{"RouteAndServicePresent", kRoute, true, false, 2},
                    ProbeCase{"NoRouteStopsAfterTheFirstProbe", "default via 10.0.2.2\n", true, true, 1},
                    // The shell removes the backslashes of the command text before grep
                    // sees the pattern, so its dots match any character.
                    ProbeCase{"LookalikeRouteCountsToo", "169a254b255c112 dev eth1\n", true, false, 2},
                    ProbeCase{"RouteButServiceNotEnabled", kRoute, false, true, 2}),
    [](const testing::TestParamInfo<ProbeCase>& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace kelvane::client_test
