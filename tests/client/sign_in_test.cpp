// The sign-in and the sign-out against the in-process gateway: what a failed sign-in
// logs and throws, an answer without a token, the refusal of plain HTTP, one
// sign-out per call (none without a session), and the messages on standard output
// without a logger.
#include "support.hpp"

#include "common/json_text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace kelvane::client_test {
namespace {

namespace ext = kelvane::extension;
using extn::ClientTestAccess;
using extn::GenericExtensionClient;
using spdlog::level::debug;
using spdlog::level::err;
using testing::HasSubstr;

struct SignInFailureCase {
  std::string name;
  Json entry;                              // the scripted answer to the sign-in
  std::vector<LogLine> before_error_text;  // "{url}" stands for the gateway URL
};

class SignInFailureTest : public OnResetHost<testing::TestWithParam<SignInFailureCase>> {};

std::vector<LogLine> with_url(std::vector<LogLine> lines, const std::string& url) {
  for (LogLine& line : lines) {
    const auto at = line.text.find("{url}");
    if (at != std::string::npos) line.text.replace(at, 5, url);
  }
  return lines;
}

TEST_P(SignInFailureTest, LogsTheErrorTextAtDebugThenThrowsIt) {
  GatewaySetup setup;
  auto gw = start_gateway(setup);
  gw->set_answer(ext::URL_EXTN_GET_TOKEN, GetParam().entry);
  std::vector<LogLine> expected = with_url(GetParam().before_error_text, url_of(*gw));
  expected.push_back({debug, ext::EXTN_KVN_CLIENT_EXCEPTN_001});

  CapturedLog log;
  try {
    GenericExtensionClient client(log.logger, true, details_for(*gw));
    ADD_FAILURE() << "the sign-in did not fail";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), ext::EXTN_KVN_CLIENT_EXCEPTN_001);
  }
  EXPECT_EQ(log.lines(), expected);
  for (const LogLine& line : log.lines()) {
    EXPECT_THAT(line.text, testing::Not(HasSubstr(setup.token))) << line;
    EXPECT_THAT(line.text, testing::Not(HasSubstr(kTestPassword))) << line;
  }
}

// Answers that carry the token (and echo the password) anyway: the logs hide both.
Json leaky_sign_in(int code) {
  Json body = answer(ext::URL_EXTN_GET_TOKEN, code);
  body["session"] = GatewaySetup{}.token;
  body["echo"] = Json::object({{"passwd", kTestPassword}});
  return body;
}

// What the log shows of such an answer: one line, the secret members hidden.
std::string hidden_text(Json body) {
  body["session"] = "<hidden>";
  body["echo"]["passwd"] = "<hidden>";
  return common::dump_one_line(body);
}

INSTANTIATE_TEST_SUITE_P(
    SignIn, SignInFailureTest,
    testing::Values(
        SignInFailureCase{"Status500",
                          with_status(500, raw("denied")),
                          {{err, "Failed to execute API [{url}]"}, {debug, "500"}, {debug, "denied"}}},
        SignInFailureCase{
            "Status403CarryingAToken",
            with_status(403, ok(leaky_sign_in(0))),
            {{err, "Failed to execute API [{url}]"}, {debug, "403"}, {debug, hidden_text(leaky_sign_in(0))}}},
        SignInFailureCase{"ResultCodeOneCarryingAToken",
                          ok(leaky_sign_in(1)),
                          {{err, "API success check failed for [{url}]"}, {debug, hidden_text(leaky_sign_in(1))}}}),
    [](const testing::TestParamInfo<SignInFailureCase>& param_info) { return param_info.param.name; });

class SignInTest : public OnResetHost<> {};

TEST_F(SignInTest, AnAnswerWithoutSessionLeavesTheTokenNone) {
  auto gw = start_gateway();
  gw->set_answer(ext::URL_EXTN_GET_TOKEN, ok(answer(ext::URL_EXTN_GET_TOKEN, 0)));
  CapturedLog log;
  GenericExtensionClient client(log.logger, true, details_for(*gw));
  EXPECT_TRUE(client.token.is_null());
  EXPECT_TRUE(client.session);
  EXPECT_EQ(log.lines(), (std::vector<LogLine>{{debug, "Extension token created successfully"}}));
}

TEST_F(SignInTest, OverPlainHttpIsRefusedBeforeAnythingIsSent) {
  auto gw = start_gateway();
  Json details = details_for(*gw);
  details["gateway_protocol"] = "http";
  CapturedLog log;
  try {
    GenericExtensionClient client(log.logger, true, details);
    ADD_FAILURE() << "signed in over plain HTTP";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), ext::EXTN_KVN_CLIENT_EXCEPTN_001);
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(gw->port()) + "/jsonrpc";
  EXPECT_EQ(
      log.lines(),
      (std::vector<LogLine>{{err, "Refused to send the sign-in to [" + url + "]: the password is sent over https only"},
                            {debug, ext::EXTN_KVN_CLIENT_EXCEPTN_001}}));
  EXPECT_EQ(gw->connections(), 0u);
}

TEST_F(SignInTest, LogoutSendsOneSignOutPerCallAndChangesNoField) {
  auto gw = start_gateway();
  CapturedLog log;
  GenericExtensionClient client(log.logger, true, details_for(*gw));
  const Json token = client.token;
  client.logout();
  client.logout();
  const auto requests = gw->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].url, ext::URL_EXTN_LOGOUT);
  EXPECT_EQ(requests[2].url, ext::URL_EXTN_LOGOUT);
  EXPECT_EQ(client.token, token);
  EXPECT_TRUE(client.session);
  EXPECT_EQ(gw->connections(), 1u);
}

// The sign-out's request is written directly too: for a token of any kind it must be
// the text of the request object as _execute_api writes it.
TEST_F(SignInTest, TheSignOutWritesTheRequestObjectsTextForATokenOfAnyKind) {
  auto gw = start_gateway();
  CapturedLog log;
  GenericExtensionClient client(log.logger, true, details_for(*gw));
  const std::vector<Json> tokens = {nullptr, -7, "tab\tquote\"back\\slash\x7f", "caf\xC3\xA9\xF0\x9F\x98\x80",
                                    Json::parse(R"({"k": ["v", 1.5, {}], "e": []})")};
  for (const Json& token : tokens) {
    client.token = token;
    client.logout();
  }
  const auto requests = gw->requests();
  ASSERT_EQ(requests.size(), 1 + tokens.size());  // the sign-in first
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    SCOPED_TRACE(tokens[i].dump());
    Json call = Json::object();
    call["url"] = ext::URL_EXTN_LOGOUT;
    Json request = Json::object();
    request["id"] = 1;
    request["method"] = "exec";
    request["params"] = Json::array({call});
    request["session"] = tokens[i];
    EXPECT_EQ(requests[1 + i].body, common::dump_one_line(request));
  }
}

TEST_F(SignInTest, LogoutWithoutSessionSendsAndLogsNothing) {
  write_secret_for(Json::object({{ext::KEY_SD_TZ, "UTC"}}));
  auto gw = start_gateway();
  CapturedLog log;
  GenericExtensionClient client(log.logger, false, details_for(*gw));
  ASSERT_FALSE(client.session);
  log.clear();
  client.logout();
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(gw->requests().empty());
}

TEST_F(SignInTest, WithoutALoggerEveryMessageGoesToStandardOutputOnePerLine) {
  auto gw = start_gateway();
  gw->set_answer(ext::URL_EXTN_GET_TOKEN, with_status(500, raw("denied")));
  testing::internal::CaptureStdout();
  EXPECT_THROW(GenericExtensionClient(nullptr, true, details_for(*gw)), std::runtime_error);
  const std::string failed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(failed,
            "Failed to execute API [" + url_of(*gw) + "]\n500\ndenied\n" + ext::EXTN_KVN_CLIENT_EXCEPTN_001 + "\n");

  gw->set_answer(ext::URL_EXTN_GET_TOKEN, ok(answer(ext::URL_EXTN_GET_TOKEN, 0)));
  testing::internal::CaptureStdout();
  GenericExtensionClient client(nullptr, true, details_for(*gw));
  client.logout();
  ClientTestAccess::log(client, Json::object({{"passwd", kTestPassword}, {"n", 1}}));
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed,
            "Extension token created successfully\nClosing extension session\n"
            R"({"passwd": "<hidden>", "n": 1})"
            "\n");
}

}  // namespace
}  // namespace kelvane::client_test
