// Secrets in the client's log lines: the password and the session token hidden in every
// form they take, and nothing else changed.
#include "support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelvane::client_test {
namespace {

using extn::ClientTestAccess;
using extn::GenericExtensionClient;
using spdlog::level::debug;

struct MaskingCase {
  std::string name;
  Json message;          // handed to _log
  std::string expected;  // the line logged
  std::string token = GatewaySetup{}.token;
};

class MaskingTest : public OnResetHost<testing::TestWithParam<MaskingCase>> {};

TEST_P(MaskingTest, HidesThePasswordAndTokenInEveryFormAndNothingElse) {
  GatewaySetup setup;
  setup.token = GetParam().token;
  auto gw = start_gateway(setup);
  CapturedLog log;
  GenericExtensionClient client(log.logger, true, details_for(*gw));
  log.clear();
  ClientTestAccess::log(client, GetParam().message);
  EXPECT_EQ(log.lines(), (std::vector<LogLine>{{debug, GetParam().expected}}));
}

// kTestPassword is S3CRET-p"a\ss-wörd-31337 (a quote, a backslash, an o with umlaut).
INSTANTIATE_TEST_SUITE_P(
    Forms, MaskingTest,
    testing::Values(
        MaskingCase{"PasswordRaw", "pw " + kTestPassword + ".", "pw <hidden>."},
        MaskingCase{"PasswordAsOurJsonWritesIt", R"(["S3CRET-p\"a\\ss-w\u00f6rd-31337"])", R"(["<hidden>"])"},
        MaskingCase{"PasswordJsonEscapedInUpperCaseHex", R"("S3CRET-p\"a\\ss-w\u00F6rd-31337")", R"("<hidden>")"},
        MaskingCase{"PasswordJsonEscapedWithoutAsciiOnly", "\"S3CRET-p\\\"a\\\\ss-w\xC3\xB6rd-31337\"",
                    R"("<hidden>")"},
        MaskingCase{"PasswordPercentEncoded", "?pw=S3CRET-p%22a%5Css-w%C3%B6rd-31337&x=%c3%b6",
                    "?pw=<hidden>&x=%c3%b6"},
        MaskingCase{"PasswordInMixedForms", R"(S3CRET-\u0070\"a\\ss-w%c3%B6rd-3133\u0037)", "<hidden>"},
        // A parsed value is written on one line first, its escapes included.
        MaskingCase{"PasswordUnderAnotherMemberOfAValue", Json::object({{"echo", kTestPassword}}),
                    R"({"echo": "<hidden>"})"},
        MaskingCase{"TokenJsonEscaped", R"(token tok\u00e9n-0123456789)", "token <hidden>"},
        // Secret members by name, at any depth, even in a cut text.
        MaskingCase{"MembersOfAValueAtAnyDepth",
                    Json::parse(R"({"a": [{"b": {"passwd": "x"}}], "session": 7, "n": null})"),
                    R"({"a": [{"b": {"passwd": "<hidden>"}}], "session": "<hidden>", "n": null})"},
        MaskingCase{"MembersInText", R"({"a": [{"passwd" : "x\"y"}], "session": 12345, "n": null})",
                    R"({"a": [{"passwd" : "<hidden>"}], "session": "<hidden>", "n": null})"},
        MaskingCase{"MemberInACutText", R"({"id": 1, "session": "abc)", R"({"id": 1, "session": "<hidden>")"},
        // A short token is masked only as a whole quoted string: anywhere else it
        // would mangle the line and show where the token is.
        MaskingCase{"ShortTokenLeavesAnAddressAlone", "Failed to execute API [https://127.0.0.1:1/jsonrpc]",
                    "Failed to execute API [https://127.0.0.1:1/jsonrpc]", "1"},
        MaskingCase{"ShortTokenAsAQuotedString", R"(code "1", id 1)", R"(code "<hidden>", id 1)", "1"},
        MaskingCase{"TextWithoutSecretsIsUnchanged", R"(%41 \u0041 + "sessions": "x", "passwd" "y")",
                    R"(%41 \u0041 + "sessions": "x", "passwd" "y")"}),
    [](const testing::TestParamInfo<MaskingCase>& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace kelvane::client_test
