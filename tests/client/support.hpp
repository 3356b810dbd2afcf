// Shared pieces of the client tests: the test root that main() prepared (settings,
// CA, probe stubs), a gateway with the test CA, and the friend through which tests
// reach the client's private members.
#pragma once

#include <kelvane/extn/client.hpp>
#include <kelvane/platform/extension.hpp>

#include "gateway/extension_vocabulary.hpp"
#include "gateway/gateway.hpp"

#include "log_capture.hpp"
#include "test_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace kelvane::extn {

// The friend declared by GenericExtensionClient.
struct ClientTestAccess {
  static Json execute_api(GenericExtensionClient& client, const Json& payload,
                          const std::optional<std::string>& url = std::nullopt, double timeout = 10, bool verify = true,
                          const std::string& method = "POST") {
    return client._execute_api(method, payload, url, timeout, verify);
  }
  static void log(const GenericExtensionClient& client, const Json& message) { client._log(message); }
};

}  // namespace kelvane::extn

namespace kelvane::client_test {

using extn::Json;
namespace fs = std::filesystem;

// ---- The test root, prepared by main() before the libraries were loaded ----

/// Directory holding the settings, the CA, the probe stubs and the state below.
const fs::path& root();
/// The token of the gateway that listens at the default connection details.
const std::string& default_gateway_token();

/// The probes' view of the host: whether `ip route` lists the gateway route and
/// whether the configuration service is among the enabled unit files.
void set_host(bool gateway_route, bool config_service);
/// Writes the text that the `ip route` stub prints.
void set_routes(const std::string& text);
/// Each line: the program name and its arguments, one line per probe run.
std::vector<std::string> probe_calls();

/// Removes the secret file, the markers and the probe record; a real extension host.
void reset_state();

/// A test that starts and ends on the host that reset_state() leaves. `Base` is
/// testing::Test or a testing::TestWithParam.
template <typename Base = testing::Test>
class OnResetHost : public Base {
 protected:
  void SetUp() override { reset_state(); }
  void TearDown() override { reset_state(); }
};

// ---- Logging ----

using test_support::CapturedLog;
using test_support::LogLine;

// ---- Gateways ----

/// The vocabulary of the extension definitions in force (the test settings).
using gateway::extension_vocabulary;

struct GatewaySetup {
  Json scenario;  ///< null: the default scenario with `token`
  std::string token = "tok\xC3\xA9n-0123456789";
  std::vector<std::string> certificate_names = {"127.0.0.1", "localhost"};
  std::string host = "127.0.0.1";  ///< the address the gateway listens on
  /// Empty: the test CA that the client trusts; otherwise a directory for another CA.
  fs::path other_ca_dir;
};

std::unique_ptr<gateway::Gateway> start_gateway(const GatewaySetup& setup = {});

/// Connection details for `gw` (password with quote, backslash and non-ASCII text).
Json details_for(const gateway::Gateway& gw, const std::string& host = "127.0.0.1");
extern const std::string kTestUser;
extern const std::string kTestPassword;

/// "https://127.0.0.1:PORT/jsonrpc"
std::string url_of(const gateway::Gateway& gw, const std::string& host = "127.0.0.1");

/// A gateway answer whose first result carries `code` (and `data` when not null).
Json answer(const std::string& url, const Json& code, const Json& data = nullptr);

/// A scripted entry: status 200 and `body`.
Json ok(const Json& body);

/// `entry` answered with HTTP status `status` instead.
Json with_status(int status, Json entry);

/// A scripted entry whose body is `body` verbatim (for answers that are not JSON).
Json raw(const std::string& body);

/// Writes the secret file as create_secret would for `data`.
void write_secret_for(const Json& data);

/// The five facts as one record, in the order that create_secret writes them.
Json facts_record(const std::string& ip, const std::string& hostname, const std::string& platform_name,
                  const std::string& timezone, int https_port);

namespace {
// Table cases print as their names in test output (found by argument-dependent lookup
// from each test file's own unnamed namespace, which is this one).
template <typename Case>
requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }
}  // namespace

using test_support::TempDir;

}  // namespace kelvane::client_test
