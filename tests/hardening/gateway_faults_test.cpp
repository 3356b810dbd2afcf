// The client against a gateway that breaks: dropped connections, a cut TLS record,
// plain HTTP on the TLS port, stalls past the time-out, bodies of tens of MB and
// answers nested a hundred thousand levels deep. Each call must return or fail as the
// client's rules say, within the time-out plus one second, leave no descriptor open
// once the client is gone, and leave the session usable for the next call. Proxies
// named in the environment are never used.
#include <kelvane/extn/client.hpp>
#include <kelvane/platform/extension.hpp>

#include "fault_server.hpp"
#include "gateway/certificates.hpp"
#include "hardening_sandbox.hpp"
#include "log_capture.hpp"

#include "common/base64.hpp"
#include "common/json_text.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <spdlog/spdlog.h>

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvane::extn {

// Reaches the transport with a time-out of the test's choosing.
struct ClientTestAccess {
  static Json execute(GenericExtensionClient& client, const Json& payload, double timeout) {
    return client._execute_api("POST", payload, std::nullopt, timeout);
  }
};

}  // namespace kelvane::extn

namespace kelvane::hardening {
namespace {

namespace ext = kelvane::extension;
using extn::Json;
using test_support::Answer;
using test_support::CapturedLog;
using test_support::Fault;
using test_support::FaultServer;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "S3CRET-session-token-91c2";

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

Json result_with(const Json& data) {
  Json status = Json::object();
  status[ext::KEY_EXTN_RESPONSE_RESULT_STATUS_CODE] = 0;
  Json element = Json::object();
  element[ext::KEY_EXTN_RESPONSE_RESULT_STATUS] = status;
  if (!data.is_null()) element[ext::KEY_EXTN_RESPONSE_RESULT_DATA] = data;
  Json answer = Json::object();
  answer[ext::KEY_EXTN_RESPONSE_RESULT] = Json::array({element});
  return answer;
}

std::string sign_in_answer() {
  Json answer = result_with(nullptr);
  answer["session"] = kToken;
  return answer.dump();
}

std::string timezone_answer(const std::string& zone) {
  Json data = Json::object();
  data[ext::KEY_EXTN_RESPONSE_RESULT_DATA_TZ] = zone;
  return result_with(data).dump();
}

Json timezone_request() {
  Json call = Json::object();
  call["url"] = ext::URL_EXTN_GET_GLOBAL_SYSTEM_STATUS;
  Json request = Json::object();
  request["id"] = 1;
  request["method"] = "exec";
  request["params"] = Json::array({call});
  request["session"] = kToken;
  return request;
}

// The server's certificate, signed by the CA that the extension settings trust.
void write_server_certificate(const std::string& cert_file, const std::string& key_file) {
  const auto ca = gateway::load_or_create_ca((sandbox_dir() / "ca.pem").string(), (sandbox_dir() / "ca.key").string());
  const auto server = gateway::make_server_certificate(ca, {"127.0.0.1", "localhost"});
  FILE* cert = std::fopen(cert_file.c_str(), "w");
  FILE* key = std::fopen(key_file.c_str(), "w");
  ASSERT_NE(cert, nullptr);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(PEM_write_X509(cert, server.cert.get()), 1);
  EXPECT_EQ(PEM_write_PrivateKey(key, server.key.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  std::fclose(cert);
  std::fclose(key);
}

class GatewayFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::remove(ext::DATA_FILE);  // no secret from an earlier test
    write_server_certificate(dir.file("server.pem"), dir.file("server.key"));
    server = std::make_unique<FaultServer>(FaultServer::Options{true, dir.file("server.pem"), dir.file("server.key")});
    baseline = open_descriptors();
  }

  std::unique_ptr<extn::GenericExtensionClient> connect(bool tls = true) {
    Json details = extn::get_default_extension_details();
    details["gateway_port"] = server->port();
    if (!tls) details["gateway_protocol"] = "http";
    return std::make_unique<extn::GenericExtensionClient>(log.logger, true, details);
  }

  // After the client is gone and the server has closed its side, every descriptor
  // that the client opened is closed again.
  void expect_no_descriptor_left() {
    server->stop();
    EXPECT_EQ(open_descriptors(), baseline);
  }

  bool logged_error() const { return log.has(spdlog::level::err); }

  TempDir dir{"test", sandbox_dir()};
  std::unique_ptr<FaultServer> server;
  CapturedLog log{"hardening", spdlog::level::info};  // a 40 MB raw body is logged at debug
  std::size_t baseline = 0;
};

enum class Expect { none, parsed };

struct FaultCase {
  const char* name;
  Fault fault;
  int status = 200;
  std::size_t body_bytes = 0;  ///< 0: a small time-zone answer
  bool json_body = true;
  Expect expect = Expect::none;
  double timeout = 1.0;  ///< seconds, handed to the call
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class GatewayFault : public GatewayFaults, public ::testing::WithParamInterface<FaultCase> {};

std::string body_for(const FaultCase& c) {
  if (c.body_bytes == 0) return timezone_answer("Europe/Vienna");
  if (!c.json_body) return std::string(c.body_bytes, 'x');
  return timezone_answer(std::string(c.body_bytes, 'z'));
}

TEST_P(GatewayFault, ReturnsOrFailsInTimeAndRecovers) {
  const FaultCase& c = GetParam();
  Answer faulty{c.status, body_for(c), c.fault};
  Answer sign_in = FaultServer::ok(sign_in_answer());
  if (c.fault == Fault::stall_before_handshake) sign_in.fault = Fault::close_after_answer;
  // Twice: libcurl sends a request again, once, on a fresh connection when a reused
  // one ends before the first byte of the answer.
  server->set_script({sign_in, faulty, faulty, FaultServer::ok(timezone_answer("UTC"))});
  {
    auto client = connect();
    const auto start = Clock::now();
    const Json result = extn::ClientTestAccess::execute(*client, timezone_request(), c.timeout);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Generous under sanitizers: a 40 MB answer is parsed, not only received.
    const double limit = c.timeout + 1.0 + (c.body_bytes > 0 ? 10.0 : 0.0);
    EXPECT_LT(seconds, limit) << c.name;
    const std::size_t attempts = server->requests() - 1;
    EXPECT_LE(attempts, 2u) << c.name << ": the call was sent " << attempts << " times";

    switch (c.expect) {
      case Expect::none:
        EXPECT_TRUE(result.is_null()) << c.name;
        EXPECT_TRUE(logged_error()) << c.name << ": " << log.text().substr(0, 500);
        break;
      case Expect::parsed:
        ASSERT_TRUE(result.is_object()) << c.name;
        EXPECT_EQ(result[ext::KEY_EXTN_RESPONSE_RESULT][0][ext::KEY_EXTN_RESPONSE_RESULT_DATA]
                        [ext::KEY_EXTN_RESPONSE_RESULT_DATA_TZ]
                            .get_ref<const std::string&>()
                            .size(),
                  c.body_bytes);
        break;
    }

    // The same client goes on: the next call gets the healthy answer.
    server->set_script({FaultServer::ok(timezone_answer("UTC"))});
    const Json next = extn::ClientTestAccess::execute(*client, timezone_request(), 1.0);
    ASSERT_TRUE(next.is_object()) << c.name << ": " << log.text().substr(0, 500);
    EXPECT_EQ(next[ext::KEY_EXTN_RESPONSE_RESULT][0][ext::KEY_EXTN_RESPONSE_RESULT_DATA]
                  [ext::KEY_EXTN_RESPONSE_RESULT_DATA_TZ],
              "UTC");
  }
  expect_no_descriptor_left();
  EXPECT_EQ(log.text().find(kToken), std::string::npos);
  EXPECT_EQ(log.text().find(kGatewayPassword), std::string::npos);
}

constexpr std::size_t k40MB = 40u << 20;
constexpr std::size_t k3MB = 3u << 20;

INSTANTIATE_TEST_SUITE_P(Faults, GatewayFault,
                         ::testing::Values(FaultCase{"dropped_before_answer", Fault::close_before_answer},
                                           FaultCase{"dropped_mid_headers", Fault::close_mid_headers},
                                           FaultCase{"dropped_mid_body", Fault::close_mid_body},
                                           FaultCase{"truncated_tls_record", Fault::truncated_tls_record},
                                           FaultCase{"stall_before_answer", Fault::stall_before_answer},
                                           FaultCase{"stall_mid_body", Fault::stall_mid_body},
                                           FaultCase{"stall_past_default_timeout", Fault::stall_before_answer, 200, 0,
                                                     true, Expect::none, 10.0},
                                           FaultCase{"stall_in_tls_handshake", Fault::stall_before_handshake},
                                           // Answers are read up to 4 MiB: a longer one is a failed call.
                                           FaultCase{"json_body_of_3MB", Fault::none, 200, k3MB, true, Expect::parsed},
                                           FaultCase{"json_body_of_40MB", Fault::none, 200, k40MB, true, Expect::none},
                                           FaultCase{"text_body_of_40MB", Fault::none, 200, k40MB, false, Expect::none},
                                           FaultCase{"error_status_with_40MB", Fault::none, 500, k40MB, false,
                                                     Expect::none}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A server that speaks plain HTTP where the client expects TLS: the handshake fails,
// so the sign-in fails and the constructor raises the client's error.
TEST_F(GatewayFaults, PlainHttpOnTheTlsPortFailsTheSignIn) {
  server = std::make_unique<FaultServer>(FaultServer::Options{false, "", ""});
  server->set_script({FaultServer::ok(sign_in_answer())});
  baseline = open_descriptors();
  const auto start = Clock::now();
  try {
    connect();
    FAIL() << "the sign-in succeeded over plain HTTP";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), ext::EXTN_KVN_CLIENT_EXCEPTN_001);
  }
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 10.0 + 1.0);
  EXPECT_EQ(server->requests(), 1u);
  EXPECT_TRUE(logged_error());
  expect_no_descriptor_left();
}

// A sign-in answer cut short ends construction with the client's error, not a crash.
TEST_F(GatewayFaults, DroppedSignInFailsTheConstructor) {
  server->set_script({Answer{200, sign_in_answer(), Fault::close_mid_body}});
  EXPECT_THROW(connect(), std::runtime_error);
  EXPECT_EQ(log.text().find(kGatewayPassword), std::string::npos);
  expect_no_descriptor_left();
}

// ---- Deep answers ----

std::string nested_list(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Runs `call` on a thread with a stack of `bytes`, as a worker thread of the platform
// may have; 0: on this thread (the default stack of the main thread).
void run_with_stack(std::size_t bytes, const std::function<void()>& call) {
  if (bytes == 0) {
    call();
    return;
  }
#if defined(__SANITIZE_ADDRESS__)
  bytes *= 4;  // AddressSanitizer's frames are larger
#endif
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, bytes), 0);
  pthread_t thread;
  auto entry = [](void* argument) -> void* {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, entry, const_cast<void*>(static_cast<const void*>(&call))), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

struct DeepCase {
  const char* name;
  int status;
  std::size_t depth;
  std::size_t stack;  ///< bytes; 0: the main thread's
  spdlog::level::level_enum level;
};

void PrintTo(const DeepCase& c, std::ostream* os) { *os << c.name; }

class DeepAnswer : public GatewayFaults, public ::testing::WithParamInterface<DeepCase> {};

// Behind a 200 the answer is refused before it is parsed; behind an error status its
// raw body is logged without being parsed. Nothing walks it, at any log level.
TEST_P(DeepAnswer, IsAFailedCallOnAnyStackAtAnyLogLevel) {
  const DeepCase& c = GetParam();
  server->set_script({FaultServer::ok(sign_in_answer()), Answer{c.status, nested_list(c.depth)}});
  auto client = connect();
  log.logger->set_level(c.level);
  Json result = "not called";
  run_with_stack(c.stack, [&] { result = extn::ClientTestAccess::execute(*client, timezone_request(), 1.0); });
  EXPECT_TRUE(result.is_null()) << result.dump().substr(0, 100);
  EXPECT_TRUE(logged_error()) << log.text().substr(0, 500);
}

constexpr std::size_t k256KB = 256u << 10;

INSTANTIATE_TEST_SUITE_P(
    Deep, DeepAnswer,
    ::testing::Values(DeepCase{"depth_100000_status_200", 200, 100000, 0, spdlog::level::info},
                      DeepCase{"depth_100000_status_401_debug_log", 401, 100000, 0, spdlog::level::debug},
                      DeepCase{"depth_1000_on_a_256KB_stack", 200, 1000, k256KB, spdlog::level::info}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// create_secret stores none of a deep fact: each query is a failed call, and with no
// stored secret to keep the facts from, nothing is written.
TEST_F(GatewayFaults, CreateSecretOverDeepAnswersWritesNothing) {
  const std::string deep_fact = "{\"" + ext::KEY_EXTN_RESPONSE_RESULT + "\": [{\"" +
                                ext::KEY_EXTN_RESPONSE_RESULT_STATUS + "\": {\"" +
                                ext::KEY_EXTN_RESPONSE_RESULT_STATUS_CODE + "\": 0}, \"" +
                                ext::KEY_EXTN_RESPONSE_RESULT_DATA + "\": " + nested_list(100000) + "}]}";
  server->set_script({FaultServer::ok(sign_in_answer()), FaultServer::ok(deep_fact)});
  auto client = connect();
  EXPECT_THROW(client->create_secret(), std::runtime_error);
  EXPECT_FALSE(std::filesystem::exists(ext::DATA_FILE));
  EXPECT_EQ(server->requests(), 6u);
}

// ---- A refresh against a gateway that signs in and then fails every query ----

struct RefreshFaultCase {
  const char* name;
  Answer first_query;  ///< the answer to the first query; every later one is reset
};

void PrintTo(const RefreshFaultCase& c, std::ostream* os) { *os << c.name; }

class RefreshFault : public GatewayFaults, public ::testing::WithParamInterface<RefreshFaultCase> {};

// The good secret that an earlier refresh stored stays byte for byte, and the refresh
// fails naming every fact it could not read.
TEST_P(RefreshFault, LeavesTheStoredSecretAsItWas) {
  Json facts = Json::object();
  facts[ext::KEY_SD_IP] = "198.51.100.7";
  facts[ext::KEY_SD_HOSTNAME] = "edge";
  facts[ext::KEY_SD_FPN] = "KOR-VM64";
  facts[ext::KEY_SD_TZ] = "UTC";
  facts[ext::KEY_SD_HTTPS_PORT] = 9443;
  // As create_secret writes it.
  const std::string stored = common::base64_encode(common::dump_one_line(Json(common::dump_one_line(facts))));
  test_support::write_file(ext::DATA_FILE, stored);

  const Answer reset{200, "", Fault::close_before_answer};
  server->set_script({FaultServer::ok(sign_in_answer()), GetParam().first_query, reset});
  auto client = connect();
  try {
    client->create_secret();
    ADD_FAILURE() << "the refresh succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), ext::EXTN_KVN_CLIENT_EXCEPTN_001);
  }
  EXPECT_EQ(test_support::read_if_present(ext::DATA_FILE), stored);
  EXPECT_NE(log.text().find("Could not read the host facts " + ext::KEY_SD_IP + ", " + ext::KEY_SD_HOSTNAME + ", " +
                            ext::KEY_SD_FPN + ", " + ext::KEY_SD_TZ + ", " + ext::KEY_SD_HTTPS_PORT),
            std::string::npos)
      << log.text().substr(0, 2000);
  EXPECT_EQ(client->read_secret(), facts);
}

INSTANTIATE_TEST_SUITE_P(Refresh, RefreshFault,
                         // A stall costs the client's whole time-out (10 s), so only the first query stalls.
                         ::testing::Values(RefreshFaultCase{"every_query_reset",
                                                            Answer{200, "", Fault::close_before_answer}},
                                           RefreshFaultCase{"first_query_stalls_the_rest_reset",
                                                            Answer{200, "", Fault::stall_before_answer}}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- Proxies ----

// Names a proxy in every variable that libcurl reads, and no exception to it.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::string& proxy) {
    for (const char* name : kProxies) set(name, proxy.c_str());
    for (const char* name : kExceptions) set(name, nullptr);
  }
  ~ProxyEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

 private:
  static constexpr const char* kProxies[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  static constexpr const char* kExceptions[] = {"no_proxy", "NO_PROXY"};

  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class ProxyFaults : public GatewayFaults {
 protected:
  void SetUp() override {
    GatewayFaults::SetUp();
    proxy->set_script({FaultServer::ok("{}")});
  }
  std::unique_ptr<FaultServer> proxy = std::make_unique<FaultServer>(FaultServer::Options{false, "", ""});
  ProxyEnvironment environment{"http://127.0.0.1:" + std::to_string(proxy->port())};
};

TEST_F(ProxyFaults, TheGatewayIsReachedDirectly) {
  server->set_script({FaultServer::ok(sign_in_answer()), FaultServer::ok(timezone_answer("UTC"))});
  auto client = connect();
  const Json answer = extn::ClientTestAccess::execute(*client, timezone_request(), 1.0);
  ASSERT_TRUE(answer.is_object()) << log.text().substr(0, 500);
  EXPECT_EQ(proxy->connections(), 0u);
}

// Over plain HTTP the sign-in is refused before anything is sent, so neither a proxy
// nor the gateway sees the password.
TEST_F(ProxyFaults, TheSignInIsNotSentOverPlainHttp) {
  server = std::make_unique<FaultServer>(FaultServer::Options{false, "", ""});
  server->set_script({FaultServer::ok(sign_in_answer())});
  EXPECT_THROW(connect(/*tls=*/false), std::runtime_error);
  EXPECT_EQ(proxy->connections(), 0u);
  EXPECT_EQ(server->connections(), 0u);
  EXPECT_NE(log.text().find("Refused to send the sign-in to [http://127.0.0.1:"), std::string::npos) << log.text();
}

}  // namespace
}  // namespace kelvane::hardening
