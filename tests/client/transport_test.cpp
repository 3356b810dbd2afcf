// The client's transport against the in-process gateway over real TLS: connection
// reuse, the exact request bytes, what each answer gives and logs, every handled
// failure and what it logs, answers cut short or slow, and verification per call.
#include "support.hpp"

#include "fault_server.hpp"

#include "common/json_text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace kelvane::client_test {
namespace {

namespace ext = kelvane::extension;
using extn::ClientTestAccess;
using extn::GenericExtensionClient;
using spdlog::level::debug;
using spdlog::level::err;
using test_support::FaultServer;
using test_support::Piece;
using testing::HasSubstr;

// A signed-in client (force: no secret, no probes) against its own gateway, with a
// capturing logger. Every test also shows that neither the password nor the token
// reached a log line.
class TransportTest : public testing::Test {
 public:
  void SetUp() override {
    reset_state();
    gw = start_gateway(setup);
    client = std::make_unique<GenericExtensionClient>(log.logger, true, details_for(*gw));
    log.clear();
  }
  void TearDown() override {
    for (const LogLine& line : log.lines()) {
      EXPECT_THAT(line.text, testing::Not(HasSubstr(kTestPassword))) << line;
      EXPECT_THAT(line.text, testing::Not(HasSubstr(setup.token))) << line;
    }
    reset_state();
  }

  Json status_query() {
    Json query = Json::object();
    query["url"] = ext::URL_EXTN_GET_GLOBAL_SYSTEM_STATUS;
    Json request = Json::object();
    request["id"] = 1;
    request["method"] = "get";
    request["params"] = Json::array({query});
    request["session"] = client->token;
    return request;
  }

  GatewaySetup setup;
  CapturedLog log;
  std::unique_ptr<gateway::Gateway> gw;
  std::unique_ptr<GenericExtensionClient> client;
};

TEST_F(TransportTest, AllCallsOfOneClientShareOneConnectionAndOneHandshake) {
  EXPECT_FALSE(client->get_timezone().is_null());
  EXPECT_FALSE(client->get_hostname().is_null());
  EXPECT_EQ(client->get_ip(), "192.0.2.10");
  EXPECT_EQ(client->get_https_port(), 8443);
  client->logout();

  const auto requests = gw->requests();
  ASSERT_EQ(requests.size(), 6u);  // sign-in, four queries, sign-out
  for (const auto& request : requests) EXPECT_EQ(request.client_port, requests[0].client_port);
  EXPECT_EQ(gw->connections(), 1u);
  EXPECT_EQ(gw->handshakes(), 1u);
}

TEST_F(TransportTest, RequestsAreOneLineJsonWithFixedOrderAndNoContentType) {
  client->get_timezone();
  client->get_ip();
  client->get_https_port();
  client->logout();

  const std::string session = R"("session": "tok\u00e9n-0123456789")";
  const std::vector<std::string> expected = {
      // The user and password of the test details hold non-ASCII text (one character
      // beyond the Basic Multilingual Plane), a quote and a backslash.
      R"({"id": 1, "method": "exec", "params": [{"url": ")" + ext::URL_EXTN_GET_TOKEN +
          R"(", "data": [{"user": "kvn-\u00e4dmin\ud83d\ude00", "passwd": "S3CRET-p\"a\\ss-w\u00f6rd-31337"}]}]})",
      R"({"id": 1, "method": "get", "params": [{"url": ")" + ext::URL_EXTN_GET_GLOBAL_SYSTEM_STATUS + R"("}], )" +
          session + "}",
      R"({"id": 1, "method": "get", "params": [{"fields": ["name", "ip"], "url": ")" +
          ext::URL_EXTN_GET_GLOBAL_SYSTEM_INTERFACE + R"("}], )" + session + "}",
      R"({"id": 1, "method": "get", "params": [{"fields": ["https_port"], "url": ")" +
          ext::URL_EXTN_GET_GLOBAL_SYSTEM_ADMIN_SETTING + R"("}], )" + session + "}",
      R"({"id": 1, "method": "exec", "params": [{"url": ")" + ext::URL_EXTN_LOGOUT + R"("}], )" + session + "}",
  };
  const auto requests = gw->requests();
  ASSERT_EQ(requests.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].body, expected[i]);
    EXPECT_EQ(requests[i].method, "POST");
    EXPECT_EQ(requests[i].path, "/jsonrpc");
    EXPECT_FALSE(requests[i].has_header("Content-Type"));
    EXPECT_FALSE(requests[i].has_header("Expect"));
  }
}

TEST_F(TransportTest, OtherMethodsGoAsCustomRequestsWithTheSameBody) {
  EXPECT_FALSE(ClientTestAccess::execute_api(*client, status_query()).is_null());
  EXPECT_FALSE(ClientTestAccess::execute_api(*client, status_query(), std::nullopt, 10, true, "PUT").is_null());
  const auto requests = gw->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[2].method, "PUT");
  EXPECT_EQ(requests[2].body, requests[1].body);
  EXPECT_FALSE(requests[2].has_header("Content-Type"));
}

// The host queries' request is written directly, around a call made once: for a
// token of any kind it must be the text of the request object as _execute_api
// writes it.
TEST_F(TransportTest, QueriesWriteTheRequestObjectsTextForATokenOfAnyKind) {
  const std::vector<Json> tokens = {nullptr,
                                    42,
                                    -7,
                                    true,
                                    "tab\tquote\"back\\slash\x7f",
                                    "caf\xC3\xA9\xF0\x9F\x98\x80",
                                    Json::parse(R"({"k": ["v", 1.5, {}], "e": []})")};
  const std::size_t before = gw->requests().size();  // the sign-in
  for (const Json& token : tokens) {
    client->token = token;
    client->get_timezone();
    client->get_ip();
  }
  const auto all = gw->requests();
  ASSERT_EQ(all.size(), before + 2 * tokens.size());
  const std::vector requests(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    SCOPED_TRACE(tokens[i].dump());
    Json request = status_query();
    request["session"] = tokens[i];
    EXPECT_EQ(requests[2 * i].body, common::dump_one_line(request));
    Json query = Json::object();
    query["fields"] = Json::array({"name", "ip"});
    query["url"] = ext::URL_EXTN_GET_GLOBAL_SYSTEM_INTERFACE;
    request["params"] = Json::array({query});
    EXPECT_EQ(requests[2 * i + 1].body, common::dump_one_line(request));
  }
}

TEST_F(TransportTest, AQueryWithATokenThatIsNotValidUtf8FailsBeforeSending) {
  const std::size_t before = gw->requests().size();  // the sign-in
  client->token = "tok\xFF";
  EXPECT_TRUE(client->get_hostname().is_null());
  EXPECT_EQ(client->get_https_port(), 443);
  EXPECT_EQ(gw->requests().size(), before);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const LogLine& line : lines) {
    EXPECT_EQ(line.level, err);
    EXPECT_THAT(line.text, testing::MatchesRegex("the request for \\[https://127\\.0\\.0\\.1:[0-9]+/jsonrpc\\] cannot "
                                                 "be written as JSON: it holds text that is not valid UTF-8"));
  }
}

// ---- Answers of the gateway: what _execute_api returns and logs ----

enum class Outcome { Parsed, None, Throws };

struct AnswerCase {
  std::string name;
  Json entry;  // the scripted answer to the status query
  Outcome outcome;
  enum class Logs { Nothing, FailedCall, FailedCheck, Refused } logs;
  std::string logged_body = "";  // FailedCall: the raw body in the debug line;
                                 // Refused: why, after "Refused the answer of [URL]: "
};

class TransportAnswerTest : public TransportTest, public testing::WithParamInterface<AnswerCase> {};

Json coded(const Json& code) { return ok(answer(ext::URL_EXTN_GET_GLOBAL_SYSTEM_STATUS, code)); }

TEST_P(TransportAnswerTest, ReturnsAndLogsAsTheAnswerDemands) {
  const AnswerCase& c = GetParam();
  gw->set_answer(ext::URL_EXTN_GET_GLOBAL_SYSTEM_STATUS, c.entry);
  const std::string url = url_of(*gw);

  Json result;
  if (c.outcome == Outcome::Throws) {
    EXPECT_ANY_THROW(ClientTestAccess::execute_api(*client, status_query()));
  } else {
    result = ClientTestAccess::execute_api(*client, status_query());
    if (c.outcome == Outcome::None) {
      EXPECT_TRUE(result.is_null()) << result;
    } else {
      EXPECT_EQ(result, c.entry["body"]);
    }
  }

  std::vector<LogLine> expected;
  if (c.logs == AnswerCase::Logs::FailedCall) {
    expected = {{err, "Failed to execute API [" + url + "]"},
                {debug, std::to_string(c.entry.value("status", 200))},
                {debug, c.logged_body}};
  } else if (c.logs == AnswerCase::Logs::FailedCheck) {
    expected = {{err, "API success check failed for [" + url + "]"}, {debug, common::dump_one_line(c.entry["body"])}};
  } else if (c.logs == AnswerCase::Logs::Refused) {
    expected = {{err, "Refused the answer of [" + url + "]: " + c.logged_body}};
  }
  EXPECT_EQ(log.lines(), expected);
}

const Json kOkBody = answer(ext::URL_EXTN_GET_GLOBAL_SYSTEM_STATUS, 0);

// A successful answer whose data is a list nested so that the whole answer is
// `depth` levels deep (the answer, its result list and the result are the first 3).
Json nested_answer(std::size_t depth) {
  std::string data = std::string(depth - 3, '[') + std::string(depth - 3, ']');
  Json entry = raw(R"({")" + ext::KEY_EXTN_RESPONSE_RESULT + R"(": [{")" + ext::KEY_EXTN_RESPONSE_RESULT_STATUS +
                   R"(": {")" + ext::KEY_EXTN_RESPONSE_RESULT_STATUS_CODE + R"(": 0}, "data": )" + data + "}]}");
  entry["body"] = Json::parse(entry["raw"].get<std::string>());
  return entry;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, TransportAnswerTest,
    testing::Values(
        AnswerCase{"Status201IsAFailure", with_status(201, ok(kOkBody)), Outcome::None, AnswerCase::Logs::FailedCall,
                   kOkBody.dump()},
        AnswerCase{"Status500", with_status(500, raw("internal error")), Outcome::None, AnswerCase::Logs::FailedCall,
                   "internal error"},
        // A huge error body is logged as its first 4 KiB and its length; the password
        // that straddles the cut is masked before cutting, so no part of it shows.
        AnswerCase{"Status500WithLargeBodyIsCutAfterMasking",
                   with_status(500, raw(std::string(4090, 'a') + kTestPassword + std::string(6000, 'b'))),
                   Outcome::None, AnswerCase::Logs::FailedCall, std::string(4090, 'a') + "<hidde ... (10098 bytes)"},
        AnswerCase{"JsonNullBodyPassesAndGivesNone", raw("null"), Outcome::None, AnswerCase::Logs::Nothing},
        AnswerCase{"BodyNotJsonPropagates", raw("<html>busy</html>"), Outcome::Throws, AnswerCase::Logs::Nothing},
        // nlohmann alone would stop at the NUL and take the answer before it.
        AnswerCase{"NulAfterAWholeAnswerPropagates", raw(kOkBody.dump() + std::string("\0 anything", 10)),
                   Outcome::Throws, AnswerCase::Logs::Nothing},
        AnswerCase{"CodeZero", coded(0), Outcome::Parsed, AnswerCase::Logs::Nothing},
        AnswerCase{"CodeZeroPointFive", coded(0.5), Outcome::Parsed, AnswerCase::Logs::Nothing},
        AnswerCase{"CodeFalse", coded(false), Outcome::Parsed, AnswerCase::Logs::Nothing},
        AnswerCase{"CodeTextZero", coded("0"), Outcome::Parsed, AnswerCase::Logs::Nothing},
        AnswerCase{"CodeOne", coded(1), Outcome::None, AnswerCase::Logs::FailedCheck},
        AnswerCase{"CodeMinusOne", coded(-1), Outcome::None, AnswerCase::Logs::FailedCheck},
        AnswerCase{"CodeTrue", coded(true), Outcome::None, AnswerCase::Logs::FailedCheck},
        AnswerCase{"CodeTextOne", coded("1"), Outcome::None, AnswerCase::Logs::FailedCheck},
        AnswerCase{"CodeNullPropagates", coded(nullptr), Outcome::Throws, AnswerCase::Logs::Nothing},
        AnswerCase{"CodeTextNotIntegerPropagates", coded("x"), Outcome::Throws, AnswerCase::Logs::Nothing},
        // Text read as the reference reads it: Unicode white space and digits,
        // underscores between digits; nothing else.
        AnswerCase{"CodeTextUnicodeZero", coded("\u00a0+\u0660_\u0660\u3000"), Outcome::Parsed,
                   AnswerCase::Logs::Nothing},
        AnswerCase{"CodeTextFullWidthOne", coded("\uff11"), Outcome::None, AnswerCase::Logs::FailedCheck},
        AnswerCase{"CodeTextHexPropagates", coded("0x0"), Outcome::Throws, AnswerCase::Logs::Nothing},
        AnswerCase{"CodeTextTrailingUnderscorePropagates", coded("0_"), Outcome::Throws, AnswerCase::Logs::Nothing},
        AnswerCase{"EmptyResultListPropagates",
                   ok(Json::parse("{\"id\": 1, \"" + ext::KEY_EXTN_RESPONSE_RESULT + "\": []}")), Outcome::Throws,
                   AnswerCase::Logs::Nothing},
        AnswerCase{"NoResultMember", ok(Json::parse(R"({"id": 1})")), Outcome::None, AnswerCase::Logs::FailedCheck},
        AnswerCase{"NoStatusMember", ok(Json::parse("{\"" + ext::KEY_EXTN_RESPONSE_RESULT + "\": [{\"url\": \"x\"}]}")),
                   Outcome::None, AnswerCase::Logs::FailedCheck},
        // Brackets inside strings do not count.
        AnswerCase{"NestedAtTheDepthLimitIsParsed", nested_answer(64), Outcome::Parsed, AnswerCase::Logs::Nothing},
        AnswerCase{"NestedDeeperIsAFailedCall", nested_answer(65), Outcome::None, AnswerCase::Logs::Refused,
                   "its JSON is nested deeper than 64 levels"},
        AnswerCase{"BracketsInTextDoNotCount",
                   ok(answer(ext::URL_EXTN_GET_GLOBAL_SYSTEM_STATUS, 0,
                             std::string(100, '[') + "\\\"{" + std::string(100, '{'))),
                   Outcome::Parsed, AnswerCase::Logs::Nothing},
        AnswerCase{"NoCodeMember",
                   ok(Json::parse("{\"" + ext::KEY_EXTN_RESPONSE_RESULT + "\": [{\"" +
                                  ext::KEY_EXTN_RESPONSE_RESULT_STATUS + "\": {}}]}")),
                   Outcome::None, AnswerCase::Logs::FailedCheck}),
    [](const testing::TestParamInfo<AnswerCase>& param_info) { return param_info.param.name; });

// Errors about an answer name the URL (and the byte where parsing stopped) and quote
// none of it: a body cut short inside the session token, the token after a NUL byte,
// and a number beyond a double's range, whose digits nlohmann's own text would quote.
TEST_F(TransportTest, AnAnswerThatCannotBeReadRaisesAnErrorWithoutItsBytes) {
  const std::string token = setup.token.substr(0, 8);
  const struct {
    std::string name;
    std::string body;
    std::string error;  // "{url}" stands for the gateway URL
  } cases[] = {
      {"cut inside the token", R"({"id": 1, "session": ")" + token,
       "parse error at byte 31: the answer of [{url}] is not JSON"},
      {"NUL before the token", std::string("{\"id\": 1}\0", 10) + R"({"session": ")" + token + "\"}",
       "parse error at byte 10: the answer of [{url}] is not JSON: it holds a NUL byte"},
      {"number out of range", R"({"id": 1, "session": ")" + token + R"(", "n": 31337e400})",
       "the answer of [{url}] holds a number that is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gw->set_answer(ext::URL_EXTN_GET_GLOBAL_SYSTEM_STATUS, raw(c.body));
    std::string error = c.error;
    error.replace(error.find("{url}"), 5, url_of(*gw));
    try {
      ClientTestAccess::execute_api(*client, status_query());
      ADD_FAILURE() << "no error";
    } catch (const Json::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(error));
      for (const char* quoted : {"tok", "session", "31337", "e400", "id"}) {
        EXPECT_THAT(e.what(), testing::Not(HasSubstr(quoted)));
      }
    }
  }
  EXPECT_TRUE(log.lines().empty());
}

// ---- Failures before an answer: libcurl's own description at error level ----

// A port on 127.0.0.1 that is bound but not listening: connecting is refused, and no
// other process can take the port while the socket is held.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot reserve a port");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct FailureCase {
  std::string name;
  // Makes the call; `t` is the signed-in fixture.
  std::function<Json(TransportTest& t)> call;
  std::string description;  // part of libcurl's (or the client's) message
};

class FailureTest : public TransportTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, LogsOneErrorWithTheDescriptionAndGivesNone) {
  const Json result = GetParam().call(*this);
  EXPECT_TRUE(result.is_null()) << result;
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0].level, err);
  EXPECT_THAT(lines[0].text, HasSubstr(GetParam().description));
}

Json call_other_gateway(TransportTest& t, const GatewaySetup& setup) {
  auto other = start_gateway(setup);
  return ClientTestAccess::execute_api(*t.client, t.status_query(), url_of(*other));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FailureTest,
    testing::Values(FailureCase{"NoSessionInAClientBuiltFromTheSecret",
                                [](TransportTest& test) {
                                  Json data = Json::object();
                                  data[ext::KEY_SD_TZ] = "UTC";
                                  write_secret_for(data);
                                  GenericExtensionClient stored(test.log.logger, false, details_for(*test.gw));
                                  EXPECT_FALSE(stored.session);
                                  test.log.clear();
                                  return ClientTestAccess::execute_api(stored, test.status_query());
                                },
                                "no HTTPS session"},
                    FailureCase{"UnreachableAddress",
                                [](TransportTest& test) {
                                  RefusingPort refusing;
                                  return ClientTestAccess::execute_api(
                                      *test.client, test.status_query(),
                                      "https://127.0.0.1:" + std::to_string(refusing.port()) + "/jsonrpc");
                                },
                                "Couldn't connect to server"},
                    FailureCase{"UntrustedCertificate",
                                [](TransportTest& test) {
                                  TempDir other_ca;
                                  GatewaySetup setup;
                                  setup.other_ca_dir = other_ca.path();
                                  return call_other_gateway(test, setup);
                                },
                                "SSL certificate problem"},
                    FailureCase{"CertificateForAnotherHostName",
                                [](TransportTest& test) {
                                  GatewaySetup setup;
                                  setup.certificate_names = {"gateway.invalid"};
                                  return call_other_gateway(test, setup);
                                },
                                "target host name '127.0.0.1'"},
                    FailureCase{"StallLongerThanTheTimeOut",
                                [](TransportTest& test) {
                                  Json slow = ok(answer(ext::URL_EXTN_GET_GLOBAL_SYSTEM_STATUS, 0));
                                  slow["delay"] = 30;
                                  test.gw->set_answer(ext::URL_EXTN_GET_GLOBAL_SYSTEM_STATUS, slow);
                                  return ClientTestAccess::execute_api(*test.client, test.status_query(), std::nullopt,
                                                                       1);
                                },
                                "no data from https://127.0.0.1:"},
                    FailureCase{"ConnectionClosedMidAnswer",
                                [](TransportTest& test) {
                                  Json cut = ok(answer(ext::URL_EXTN_GET_GLOBAL_SYSTEM_STATUS, 0));
                                  cut["close"] = true;
                                  test.gw->set_answer(ext::URL_EXTN_GET_GLOBAL_SYSTEM_STATUS, cut);
                                  return ClientTestAccess::execute_api(*test.client, test.status_query());
                                },
                                "transfer closed"},
                    FailureCase{"RequestNotWritableAsJson",
                                [](TransportTest& test) {
                                  Json request = test.status_query();
                                  request["note"] = std::string("\xC3(");
                                  return ClientTestAccess::execute_api(*test.client, request);
                                },
                                "cannot be written as JSON"}),
    [](const testing::TestParamInfo<FailureCase>& param_info) { return param_info.param.name; });

// ---- Answers cut inside their headers, interim answers, slow answers ----

struct PeerCase {
  std::string name;
  std::vector<Piece> pieces;
  Outcome outcome;
  std::string description = "";  // for None: part of the one error line
  double timeout = 1;            // seconds, handed to the call
};

class TransportPeerTest : public TransportTest, public testing::WithParamInterface<PeerCase> {};

TEST_P(TransportPeerTest, ReturnsOnlyAnAnswerWhoseHeadersEnded) {
  const PeerCase& c = GetParam();
  // A plain-HTTP peer that reads the request, writes the pieces and closes.
  FaultServer peer(FaultServer::Options{false, "", ""});
  peer.set_script({FaultServer::raw(c.pieces)});
  const std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/jsonrpc";
  if (c.outcome == Outcome::Throws) {
    EXPECT_THROW(ClientTestAccess::execute_api(*client, status_query(), url, 1), Json::parse_error);
    EXPECT_TRUE(log.lines().empty()) << testing::PrintToString(log.lines());
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  const Json result = ClientTestAccess::execute_api(*client, status_query(), url, c.timeout);
  // Loosely: every call ends by its deadline, three times its time-out.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 3 * c.timeout + 2);
  if (c.outcome == Outcome::Parsed) {
    EXPECT_EQ(result, kOkBody);
    EXPECT_TRUE(log.lines().empty()) << testing::PrintToString(log.lines());
  } else {
    EXPECT_TRUE(result.is_null()) << result;
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0].level, err);
    EXPECT_THAT(lines[0].text, HasSubstr(c.description));
  }
}

std::string head(int status, std::size_t length) {
  return "HTTP/1.1 " + std::to_string(status) + " Scripted\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

const std::string kOkText = kOkBody.dump();

// `first`, then `each` every 0.25 s for 3 s.
std::vector<Piece> trickle(const std::string& first, const std::string& each) {
  std::vector<Piece> pieces = {{0, first}};
  for (int i = 0; i < 12; ++i) pieces.push_back({0.25, each});
  return pieces;
}
const std::string kCut = "closed before the headers of the answer were complete";

INSTANTIATE_TEST_SUITE_P(
    Peers, TransportPeerTest,
    testing::Values(PeerCase{"WholeAnswer", {{0, head(200, kOkText.size()) + kOkText}}, Outcome::Parsed},
                    PeerCase{
                        "ClosedAfterTheStatusLine", {{0, "HTTP/1.1 200 Scripted\r\nContent-Le"}}, Outcome::None, kCut},
                    // The interim answer's blank line does not end the headers of the answer.
                    PeerCase{"ClosedInTheFinalHeadersAfterAnInterimAnswer",
                             {{0, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 Scripted\r\nContent-Le"}},
                             Outcome::None,
                             kCut},
                    PeerCase{"InterimAnswerThenTheFinalOne",
                             {{0, "HTTP/1.1 100 Continue\r\n\r\n" + head(200, kOkText.size()) + kOkText}},
                             Outcome::Parsed},
                    // Complete headers and an empty body is an answer: its body is not JSON.
                    PeerCase{"HeadersCompleteBodyEmpty", {{0, head(200, 0)}}, Outcome::Throws},
                    // The time-out (1 s) bounds each silence; the whole call may take
                    // three times as long.
                    PeerCase{"SlowButSteadyAnswerIsNotCutOff",
                             {{0.4, head(200, kOkText.size())},
                              {0.4, kOkText.substr(0, 10)},
                              {0.4, kOkText.substr(10, 10)},
                              {0.4, kOkText.substr(20)}},
                             Outcome::Parsed},
                    PeerCase{"SilenceAfterPartOfTheBody",
                             {{0, head(200, kOkText.size()) + kOkText.substr(0, 10)}, {1.5, ""}},
                             Outcome::None,
                             "for 1 s"},
                    // A peer that is never silent for a whole time-out (0.4 s) but never
                    // answers either: the call ends at its deadline, 1.2 s.
                    PeerCase{"TricklingHeaderLinesEndAtTheDeadline", trickle("HTTP/1.1 200 OK\r\n", "X-Wait: 1\r\n"),
                             Outcome::None, "did not end within 1.2 s (3 times its time-out)", 0.4},
                    PeerCase{"TricklingInterimAnswersEndAtTheDeadline", trickle("", "HTTP/1.1 100 Continue\r\n\r\n"),
                             Outcome::None, "did not end within 1.2 s (3 times its time-out)", 0.4}),
    [](const testing::TestParamInfo<PeerCase>& param_info) { return param_info.param.name; });

TEST_F(TransportTest, VerificationCanBeTurnedOffPerCall) {
  TempDir other_ca;
  GatewaySetup other;
  other.other_ca_dir = other_ca.path();
  auto untrusted = start_gateway(other);
  EXPECT_FALSE(ClientTestAccess::execute_api(*client, status_query(), url_of(*untrusted), 10,
                                             /*verify=*/false)
                   .is_null());
  client.reset();  // closes the kept connection before that gateway stops
  client = std::make_unique<GenericExtensionClient>(log.logger, true, details_for(*gw));
  log.clear();
  // The host name is checked against the certificate too: localhost is in it.
  EXPECT_FALSE(ClientTestAccess::execute_api(*client, status_query(), url_of(*gw, "localhost")).is_null());
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace kelvane::client_test
