// The gateway URL built from the connection details: a detail missing or of the
// wrong kind is named before anything is sent, and an IPv6 address is bracketed.
#include "support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>

namespace kelvane::client_test {
namespace {

namespace ext = kelvane::extension;
using extn::GenericExtensionClient;
using testing::HasSubstr;

struct UrlCase {
  std::string name;
  std::function<void(Json& details)> change;
  bool signs_in;
  std::string named_detail = "";
};

class UrlTest : public OnResetHost<testing::TestWithParam<UrlCase>> {};

TEST_P(UrlTest, IsBuiltFromTheDetailsOrFailsNamingTheDetail) {
  auto gw = start_gateway();
  Json details = details_for(*gw);
  GetParam().change(details);
  CapturedLog log;
  if (GetParam().signs_in) {
    GenericExtensionClient client(log.logger, true, details);
    EXPECT_EQ(client.token, GatewaySetup{}.token);
  } else {
    try {
      GenericExtensionClient client(log.logger, true, details);
      ADD_FAILURE() << "construction succeeded";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr("\"" + GetParam().named_detail + "\""));
    }
    EXPECT_TRUE(gw->requests().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Details, UrlTest,
    testing::Values(
        UrlCase{"PortAsInteger", [](Json&) {}, true},
        UrlCase{"PortAsText", [](Json& d) { d["gateway_port"] = std::to_string(d["gateway_port"].get<int>()); }, true},
        UrlCase{"HostName", [](Json& d) { d["ip_address"] = "localhost"; }, true},
        UrlCase{"AddressMissing", [](Json& d) { d.erase("ip_address"); }, false, "ip_address"},
        UrlCase{"AddressNotText", [](Json& d) { d["ip_address"] = 127; }, false, "ip_address"},
        UrlCase{"ProtocolMissing", [](Json& d) { d.erase("gateway_protocol"); }, false, "gateway_protocol"},
        UrlCase{"PortNeitherIntegerNorText", [](Json& d) { d["gateway_port"] = 44.3; }, false, "gateway_port"}),
    [](const testing::TestParamInfo<UrlCase>& param_info) { return param_info.param.name; });

// An IPv6 literal is put in brackets wherever a URL is built from the address: the
// sign-in, the queries and the log lines.
TEST_F(UrlTest, AnIpv6AddressIsBracketedInTheUrl) {
  GatewaySetup setup;
  setup.host = "::1";
  setup.certificate_names = {"::1"};
  std::unique_ptr<gateway::Gateway> gw;
  try {
    gw = start_gateway(setup);
  } catch (const std::runtime_error& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  CapturedLog log;
  GenericExtensionClient client(log.logger, true, details_for(*gw, "::1"));
  EXPECT_EQ(client.token, setup.token);
  EXPECT_EQ(client.get_ip(), "192.0.2.10");
  gw->set_answer(ext::URL_EXTN_GET_GLOBAL_SYSTEM_STATUS, Json::object({{"status", 503}}));
  EXPECT_TRUE(client.get_timezone().is_null());
  EXPECT_THAT(log.text(), HasSubstr("Failed to execute API [" + url_of(*gw, "[::1]") + "]"));
  EXPECT_EQ(gw->requests().size(), 3u);
}

}  // namespace
}  // namespace kelvane::client_test
