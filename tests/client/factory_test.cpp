// Construction: the secret, the probes and the sign-in decide the client's state;
// the factory picks the class by the host-kind markers. The gateway at the default
// connection details runs in the parent process (see main.cpp).
#include "support.hpp"

#include "common/base64.hpp"
#include "common/json_text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <functional>

namespace kelvane::client_test {
namespace {

namespace ext = kelvane::extension;
using extn::ChosenClient;
using extn::ExtensionClient;
using extn::GenericExtensionClient;
using extn::KORClient;
using extn::ZEPClient;
using spdlog::level::debug;

Json good_data() { return facts_record("192.0.2.10", "stored", "KOR-VM64", "UTC", 8443); }

void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path).put('\n');
}

class FactoryTest : public OnResetHost<> {
 protected:
  const fs::path kor = ext::FILE_KVN_RUNNING_IN_KOR;
  const fs::path zep = ext::FILE_KVN_RUNNING_IN_ZEP;
  CapturedLog log;
};

// ---- Markers ----

enum class Kind { KOR, ZEP, Error };

struct MarkerCase {
  std::string name;
  std::function<void(const fs::path& kor, const fs::path& zep)> place;
  Kind expected;
  bool needs_non_root = false;
};

class MarkerTest : public FactoryTest, public testing::WithParamInterface<MarkerCase> {};

TEST_P(MarkerTest, PicksTheClassByWhatExistsAtTheMarkerPaths) {
  if (GetParam().needs_non_root && ::geteuid() == 0) {
    GTEST_SKIP() << "permissions do not stop root from examining a path";
  }
  write_secret_for(good_data());
  GetParam().place(kor, zep);
  if (GetParam().expected == Kind::Error) {
    try {
      ExtensionClient::get_extension(log.logger);
      ADD_FAILURE() << "a client was made";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), ext::EXTN_KVN_CLIENT_EXCEPTN_001);
    }
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(probe_calls().empty());
    return;
  }
  ChosenClient chosen = ExtensionClient::get_extension(log.logger);
  EXPECT_EQ(std::holds_alternative<KORClient>(chosen), GetParam().expected == Kind::KOR);
  EXPECT_EQ(std::holds_alternative<ZEPClient>(chosen), GetParam().expected == Kind::ZEP);
  EXPECT_EQ(as_generic(chosen).data, good_data());
}

INSTANTIATE_TEST_SUITE_P(Markers, MarkerTest,
                         testing::Values(MarkerCase{"KorOnly", [](auto& k, auto&) { touch(k); }, Kind::KOR},
                                         MarkerCase{"ZepOnly", [](auto&, auto& z) { touch(z); }, Kind::ZEP},
                                         MarkerCase{"BothGiveKor",
                                                    [](auto& k, auto& z) {
                                                      touch(k);
                                                      touch(z);
                                                    },
                                                    Kind::KOR},
                                         MarkerCase{"NeitherIsAnError", [](auto&, auto&) {}, Kind::Error},
                                         MarkerCase{"DirectoryCounts",
                                                    [](auto& k, auto&) { fs::create_directories(k); }, Kind::KOR},
                                         MarkerCase{"LinkToAFileCounts",
                                                    [](auto& k, auto&) {
                                                      touch(k.parent_path() / "target");
                                                      fs::create_symlink(k.parent_path() / "target", k);
                                                    },
                                                    Kind::KOR},
                                         MarkerCase{"DanglingLinkDoesNotCount",
                                                    [](auto& k, auto& z) {
                                                      fs::create_directories(k.parent_path());
                                                      fs::create_symlink(k.parent_path() / "missing", k);
                                                      touch(z);
                                                    },
                                                    Kind::ZEP},
                                         MarkerCase{"LinkLoopCannotBeExamined",
                                                    [](auto& k, auto& z) {
                                                      fs::create_directories(k.parent_path());
                                                      fs::create_symlink(k, k);
                                                      touch(z);
                                                    },
                                                    Kind::ZEP},
                                         MarkerCase{"ParentIsAFile",
                                                    [](auto& k, auto& z) {
                                                      touch(k.parent_path());
                                                      touch(z);
                                                    },
                                                    Kind::ZEP},
                                         MarkerCase{"UnreadableParent",
                                                    [](auto& k, auto& z) {
                                                      touch(k);
                                                      fs::permissions(k.parent_path(), fs::perms::none);
                                                      touch(z);
                                                    },
                                                    Kind::ZEP, true}),
                         [](const testing::TestParamInfo<MarkerCase>& param_info) { return param_info.param.name; });

// ---- What construction reads and whether it signs in ----

TEST_F(FactoryTest, AGoodSecretOnARealExtensionAnswersWithoutSigningIn) {
  write_secret_for(good_data());
  touch(kor);
  ChosenClient chosen = ExtensionClient::get_extension(log.logger);
  GenericExtensionClient& client = as_generic(chosen);
  EXPECT_EQ(client.data, good_data());
  EXPECT_FALSE(client.session);
  EXPECT_TRUE(client.token.is_null());
  EXPECT_EQ(probe_calls().size(), 2u);
  EXPECT_EQ(log.lines(), (std::vector<LogLine>{{debug, "Reading from extension secret"}}));
}

TEST_F(FactoryTest, ForceSkipsTheSecretAndTheProbesAndSignsIn) {
  write_secret_for(good_data());
  touch(zep);
  ChosenClient chosen = ExtensionClient::get_extension(log.logger, true);
  ASSERT_TRUE(std::holds_alternative<ZEPClient>(chosen));
  GenericExtensionClient& client = as_generic(chosen);
  EXPECT_TRUE(client.data.is_null());
  EXPECT_TRUE(client.session);
  EXPECT_EQ(client.token, default_gateway_token());
  EXPECT_TRUE(probe_calls().empty());
  EXPECT_EQ(log.lines(), (std::vector<LogLine>{{debug, "Extension token created successfully"}}));
  EXPECT_EQ(client.get_ip(), "192.0.2.10");  // from the default gateway
}

TEST_F(FactoryTest, AFakeSetupDropsAGoodSecretAndSignsIn) {
  write_secret_for(good_data());
  set_host(false, true);
  touch(kor);
  ChosenClient chosen = ExtensionClient::get_extension(log.logger);
  GenericExtensionClient& client = as_generic(chosen);
  EXPECT_TRUE(client.data.is_null());
  EXPECT_EQ(client.token, default_gateway_token());
  EXPECT_EQ(log.lines(), (std::vector<LogLine>{{debug, "Reading from extension secret"},
                                               {debug, "Fake extension setup"},
                                               {debug, "Extension token created successfully"}}));
}

TEST_F(FactoryTest, NoSecretSignsInAfterTheProbes) {
  touch(kor);
  ChosenClient chosen = ExtensionClient::get_extension(log.logger);
  EXPECT_EQ(as_generic(chosen).token, default_gateway_token());
  EXPECT_EQ(probe_calls().size(), 2u);
  EXPECT_EQ(log.lines(), (std::vector<LogLine>{{debug, "Extension token created successfully"}}));
}

TEST_F(FactoryTest, AnUndecodableSecretNoLongerStopsConstruction) {
  // Base64 of the record without its string wrapping: once an error out of every
  // constructor, now a reason at debug level and a sign-in.
  std::ofstream(ext::DATA_FILE, std::ios::trunc) << common::base64_encode(common::dump_one_line(good_data()));
  touch(kor);
  ChosenClient chosen = ExtensionClient::get_extension(log.logger);
  EXPECT_TRUE(as_generic(chosen).data.is_null());
  EXPECT_EQ(as_generic(chosen).token, default_gateway_token());
}

TEST_F(FactoryTest, ASecretHoldingAnEmptyMapCountsAsData) {
  write_secret_for(Json::object());
  KORClient client(log.logger);
  EXPECT_EQ(client.data, Json::object());
  EXPECT_FALSE(client.session);
  EXPECT_TRUE(client.token.is_null());
}

TEST_F(FactoryTest, DetailsNamedLikeTheClientsStateDoNotSurviveAndOthersAreKept) {
  auto gw = start_gateway();
  Json details = details_for(*gw);
  details["session"] = "forged-session";
  details["data"] = good_data();
  details["token"] = "forged-token";
  details["zone"] = "eu-west";
  GenericExtensionClient client(log.logger, true, details);
  EXPECT_EQ(client.token, GatewaySetup{}.token);
  EXPECT_TRUE(client.data.is_null());
  EXPECT_EQ(client.other_connection_details, Json::object({{"zone", "eu-west"}}));
  EXPECT_EQ(client.user_name, kTestUser);
  EXPECT_EQ(client.gateway_port, gw->port());
}

TEST_F(FactoryTest, DefaultDetailsComeFromTheSettingsAsANewMapEachTime) {
  Json first = extn::get_default_extension_details();
  const Json second = extn::get_default_extension_details();
  EXPECT_EQ(first.dump(), second.dump());
  const std::vector<std::string> keys = {"ip_address", "user_name", "password", "gateway_protocol", "gateway_port"};
  std::vector<std::string> order;
  for (auto it = first.begin(); it != first.end(); ++it) order.push_back(it.key());
  EXPECT_EQ(order, keys);
  EXPECT_EQ(first["ip_address"], "127.0.0.1");  // the test settings, not the built-in value
  EXPECT_EQ(first["user_name"], "kvn-test");
  EXPECT_EQ(first["password"], ext::KVN_CONTAINER_USER_PASSWORD);
  EXPECT_FALSE(ext::KVN_CONTAINER_USER_PASSWORD.empty());
  EXPECT_TRUE(first["gateway_port"].is_number_integer());

  first["ip_address"] = "203.0.113.1";
  EXPECT_EQ(second["ip_address"], "127.0.0.1");
  EXPECT_EQ(extn::get_default_extension_details()["ip_address"], "127.0.0.1");
}

TEST_F(FactoryTest, EveryClassWithDefaultsSignsInToTheDefaultGateway) {
  EXPECT_EQ(KORClient(log.logger, true).token, default_gateway_token());
  EXPECT_EQ(ZEPClient(log.logger, true).token, default_gateway_token());
  EXPECT_EQ(ExtensionClient(log.logger, true).token, default_gateway_token());
}

TEST_F(FactoryTest, TheFactorysClientBehavesLikeTheDirectlyMadeOne) {
  write_secret_for(good_data());
  touch(kor);
  ChosenClient chosen = ExtensionClient::get_extension(log.logger);
  KORClient direct(log.logger);
  GenericExtensionClient& made = as_generic(chosen);
  EXPECT_EQ(made.data, direct.data);
  EXPECT_EQ(made.ip_address, direct.ip_address);
  EXPECT_EQ(made.gateway_port, direct.gateway_port);
  EXPECT_EQ(static_cast<bool>(made.session), static_cast<bool>(direct.session));
  EXPECT_EQ(made.get_hostname(), direct.get_hostname());
}

TEST_F(FactoryTest, TheSecretsNeverReachTheLogOrStandardOutput) {
  // A whole run through the default gateway, without a logger and with one.
  testing::internal::CaptureStdout();
  {
    touch(kor);
    ChosenClient chosen = ExtensionClient::get_extension(nullptr, true);
    as_generic(chosen).create_secret();
    as_generic(chosen).logout();
    ChosenClient logged = ExtensionClient::get_extension(log.logger, true);
    as_generic(logged).set_data();
    as_generic(logged).logout();
  }
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_THAT(printed, testing::HasSubstr("Closing extension session"));
  EXPECT_THAT(printed, testing::Not(testing::HasSubstr(ext::KVN_CONTAINER_USER_PASSWORD)));
  EXPECT_THAT(printed, testing::Not(testing::HasSubstr(default_gateway_token())));
  ASSERT_FALSE(log.lines().empty());
  for (const LogLine& line : log.lines()) {
    EXPECT_THAT(line.text, testing::Not(testing::HasSubstr(ext::KVN_CONTAINER_USER_PASSWORD)));
    EXPECT_THAT(line.text, testing::Not(testing::HasSubstr(default_gateway_token())));
  }
}

}  // namespace
}  // namespace kelvane::client_test
