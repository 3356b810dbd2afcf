// Picking the host facts out of the gateway's answers, and answering from the
// extension data without a request.
#include "support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace kelvane::client_test {
namespace {

namespace ext = kelvane::extension;
using extn::GenericExtensionClient;

using Query = std::function<Json(GenericExtensionClient&)>;
const Query kTimezone = [](GenericExtensionClient& c) { return c.get_timezone(); };
const Query kHostname = [](GenericExtensionClient& c) { return c.get_hostname(); };
const Query kPlatform = [](GenericExtensionClient& c) { return c.get_full_platform_name(); };
const Query kIp = [](GenericExtensionClient& c) { return c.get_ip(); };
const Query kPort = [](GenericExtensionClient& c) { return c.get_https_port(); };

// An answer with one result element per entry of `data`.
Json results(const std::string& url, const std::vector<Json>& data) {
  Json body = answer(url, 0, data.empty() ? Json(nullptr) : data[0]);
  for (std::size_t i = 1; i < data.size(); ++i) {
    Json element = body[ext::KEY_EXTN_RESPONSE_RESULT][0];
    element[ext::KEY_EXTN_RESPONSE_RESULT_DATA] = data[i];
    body[ext::KEY_EXTN_RESPONSE_RESULT].push_back(element);
  }
  return ok(body);
}

Json status(const char* tz, const char* host, const char* platform) {
  Json data = Json::object();
  if (tz) data[ext::KEY_EXTN_RESPONSE_RESULT_DATA_TZ] = tz;
  if (host) data[ext::KEY_EXTN_RESPONSE_RESULT_DATA_HOSTNAME] = host;
  if (platform) data[ext::KEY_EXTN_RESPONSE_RESULT_DATA_PLATFORM_NAME] = platform;
  return data;
}

Json iface(const Json& name, const Json& ip) {
  Json entry = Json::object();
  if (!name.is_null()) entry["name"] = name;
  if (!ip.is_null()) entry["ip"] = ip;
  return entry;
}

Json interfaces(const std::vector<std::vector<Json>>& elements) {
  std::vector<Json> data;
  for (const auto& list : elements) data.push_back(Json(list));
  return results(ext::URL_EXTN_GET_GLOBAL_SYSTEM_INTERFACE, data);
}

Json admin(const std::vector<Json>& data) { return results(ext::URL_EXTN_GET_GLOBAL_SYSTEM_ADMIN_SETTING, data); }

Json port_data(const Json& port) {
  Json data = Json::object();
  if (!port.is_null()) data["https_port"] = port;
  data["http_port"] = 80;
  return data;
}

struct PickCase {
  std::string name;
  const std::string* url;  // the call whose answer is scripted
  Json entry;
  Query query;
  Json expected;  // ignored when `throws`
  bool throws = false;
};

class PickTest : public testing::TestWithParam<PickCase> {
 protected:
  void SetUp() override {
    reset_state();
    gw = start_gateway();
    client = std::make_unique<GenericExtensionClient>(log.logger, true, details_for(*gw));
  }
  void TearDown() override { reset_state(); }

  CapturedLog log;
  std::unique_ptr<gateway::Gateway> gw;
  std::unique_ptr<GenericExtensionClient> client;
};

TEST_P(PickTest, PicksTheValueFromTheAnswer) {
  const PickCase& c = GetParam();
  gw->set_answer(*c.url, c.entry);
  if (c.throws) {
    EXPECT_ANY_THROW(c.query(*client));
  } else {
    EXPECT_EQ(c.query(*client), c.expected);
  }
  EXPECT_EQ(gw->requests().size(), 2u);  // the sign-in and this one query
}

const std::string* const kStatusUrl = &ext::URL_EXTN_GET_GLOBAL_SYSTEM_STATUS;
const std::string* const kIfaceUrl = &ext::URL_EXTN_GET_GLOBAL_SYSTEM_INTERFACE;
const std::string* const kAdminUrl = &ext::URL_EXTN_GET_GLOBAL_SYSTEM_ADMIN_SETTING;

Json failed_call() {
  Json entry = Json::object();
  entry["status"] = 500;
  entry["raw"] = "unavailable";
  return entry;
}

const Json kTwoStatuses = results(ext::URL_EXTN_GET_GLOBAL_SYSTEM_STATUS,
                                  {status("Asia/Tokyo", "first", "KOR-A"), status("Europe/Oslo", "second", nullptr)});
const Json k1 = Json::array({"192.0.2.1", "255.255.255.0"});
const Json k2 = Json::array({"192.0.2.2"});
const Json kNone = Json::array();

INSTANTIATE_TEST_SUITE_P(
    Queries, PickTest,
    testing::Values(
        PickCase{"TimezoneFromTheLastElement", kStatusUrl, kTwoStatuses, kTimezone, "Europe/Oslo"},
        PickCase{"HostnameFromTheLastElement", kStatusUrl, kTwoStatuses, kHostname, "second"},
        PickCase{"PlatformAbsentFromTheLastElementIsNone", kStatusUrl, kTwoStatuses, kPlatform, nullptr},
        PickCase{"StatusFailedCallIsNone", kStatusUrl, failed_call(), kTimezone, nullptr},
        PickCase{"StatusDataNotAnObjectRaises", kStatusUrl,
                 results(ext::URL_EXTN_GET_GLOBAL_SYSTEM_STATUS, {Json::array()}), kHostname, nullptr, true},
        PickCase{"StatusElementWithoutDataRaises", kStatusUrl, ok(answer(ext::URL_EXTN_GET_GLOBAL_SYSTEM_STATUS, 0)),
                 kTimezone, nullptr, true},
        PickCase{"PortFromTheFirstElement", kAdminUrl, admin({port_data(8443), port_data(9443)}), kPort, 8443},
        PickCase{"PortAbsentIsNoneNot443", kAdminUrl, admin({port_data(nullptr)}), kPort, nullptr},
        PickCase{"PortFailedCallIs443", kAdminUrl, failed_call(), kPort, 443},
        PickCase{"PortEmptyResultListRaisesInTheCheck", kAdminUrl,
                 ok(Json::object({{"id", 1}, {ext::KEY_EXTN_RESPONSE_RESULT, Json::array()}})), kPort, nullptr, true},
        PickCase{"IpWithoutPort1IsNone", kIfaceUrl, interfaces({{iface("mgmt", k1), iface(nullptr, k2)}}), kIp,
                 nullptr},
        PickCase{"IpPort1WithEmptyListIsNone", kIfaceUrl, interfaces({{iface("port1", kNone)}}), kIp, nullptr},
        PickCase{"IpNameMatchIsExact", kIfaceUrl,
                 interfaces({{iface("Port1", k1), iface("port1 ", k1), iface(" port1", k1)}}), kIp, nullptr},
        PickCase{"IpFirstAddressOfPort1", kIfaceUrl, interfaces({{iface("port1", k1)}}), kIp, "192.0.2.1"},
        PickCase{"IpLaterPort1Wins", kIfaceUrl,
                 interfaces({{iface("port1", k1)}, {iface("port2", k1), iface("port1", k2)}}), kIp, "192.0.2.2"},
        PickCase{"IpLaterPort1WithoutAddressKeepsTheEarlier", kIfaceUrl,
                 interfaces({{iface("port1", k1), iface("port1", kNone)}}), kIp, "192.0.2.1"},
        PickCase{"IpFailedCallIsNone", kIfaceUrl, failed_call(), kIp, nullptr},
        PickCase{"IpPort1WithoutIpListRaises", kIfaceUrl, interfaces({{iface("port1", nullptr)}}), kIp, nullptr, true},
        PickCase{"IpDataNotAListRaises", kIfaceUrl,
                 results(ext::URL_EXTN_GET_GLOBAL_SYSTEM_INTERFACE, {Json::object()}), kIp, nullptr, true}),
    [](const testing::TestParamInfo<PickCase>& param_info) { return param_info.param.name; });

// ---- Answers from the extension data ----

class StoredDataTest : public OnResetHost<> {};

TEST_F(StoredDataTest, AStoredValueAnswersWithoutARequestEvenWhenNull) {
  Json data = Json::object();
  data[ext::KEY_SD_TZ] = nullptr;
  data[ext::KEY_SD_HOSTNAME] = "stored-host";
  data[ext::KEY_SD_FPN] = "KOR-STORED";
  data[ext::KEY_SD_IP] = "198.51.100.9";
  data[ext::KEY_SD_HTTPS_PORT] = "8444";
  write_secret_for(data);
  auto gw = start_gateway();
  CapturedLog log;
  GenericExtensionClient client(log.logger, false, details_for(*gw));
  log.clear();

  EXPECT_TRUE(client.get_timezone().is_null());
  EXPECT_EQ(client.get_hostname(), "stored-host");
  EXPECT_EQ(client.get_full_platform_name(), "KOR-STORED");
  EXPECT_EQ(client.get_ip(), "198.51.100.9");
  EXPECT_EQ(client.get_https_port(), "8444");  // the stored JSON value, unconverted
  EXPECT_TRUE(gw->requests().empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(StoredDataTest, AFactMissingFromTheSecretFailsForWantOfASession) {
  write_secret_for(Json::object({{ext::KEY_SD_TZ, "UTC"}}));
  auto gw = start_gateway();
  CapturedLog log;
  GenericExtensionClient client(log.logger, false, details_for(*gw));
  log.clear();

  EXPECT_EQ(client.get_https_port(), 443);
  EXPECT_TRUE(client.get_hostname().is_null());
  EXPECT_TRUE(gw->requests().empty());
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, spdlog::level::err);
  EXPECT_THAT(lines[0].text, testing::HasSubstr("no HTTPS session"));
}

TEST_F(StoredDataTest, AnEmptyMapAsksTheHostForEveryFactAndStoresNothing) {
  auto gw = start_gateway();
  CapturedLog log;
  GenericExtensionClient client(log.logger, true, details_for(*gw));
  client.data = Json::object();
  EXPECT_EQ(client.get_timezone(), "Europe/Lisbon");
  EXPECT_EQ(client.get_timezone(), "Europe/Lisbon");
  EXPECT_EQ(client.data, Json::object());
  EXPECT_EQ(gw->requests().size(), 3u);  // sign-in, then one request per call
}

}  // namespace
}  // namespace kelvane::client_test
