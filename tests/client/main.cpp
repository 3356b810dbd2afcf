// The client tests run in a child process whose extension layer reads settings made
// for the run: the layer takes its definitions once, when it loads, so they must be
// in place before the test binary starts. This process (the parent) makes a private
// root with the settings, the test CA and the probe stubs, starts the gateway that
// listens at the default connection details, runs itself again as the child, and
// removes the root afterwards.
#include "support.hpp"

#include "sandbox.hpp"

#include "common/shell_quote.hpp"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <iostream>
#include <optional>

namespace {

namespace fs = std::filesystem;
using kelvane::client_test::Json;

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) throw std::runtime_error("RAND_bytes");
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Names of the run, different from the layer's built-in ones so that the tests show
// that the client takes them from the settings.
kelvane::gateway::Vocabulary test_vocabulary() {
  return {"/test/sign-in",
          "/test/sign-out",
          "/test/system/status",
          "/test/system/interface",
          "/test/system/admin",
          "results",
          "state",
          "rc",
          "payload",
          "time_zone",
          "host_name",
          "platform_long_name"};
}

void write_stub(const fs::path& path, const std::string& name, const fs::path& state) {
  const std::string log = kelvane::common::shell_quote((state / "probe.log").string());
  const std::string out = kelvane::common::shell_quote((state / (name == "ip" ? "routes" : "units")).string());
  kelvane::test_support::write_file(path,
                                    "#!/bin/sh\n"
                                    "printf '%s\\n' \"" +
                                        name + " $*\" >> " + log +
                                        "\n"
                                        "cat " +
                                        out +
                                        " 2>/dev/null\n"
                                        "exit 0\n",
                                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// Lays out the private root: the probe stubs, the CA and the settings, and starts
// `gateway` at the default connection details (it serves until the child ends).
kelvane::test_support::Environment prepare(const fs::path& root, std::optional<kelvane::gateway::Gateway>& gateway) {
  fs::create_directories(root / "bin");
  fs::create_directories(root / "state");
  write_stub(root / "bin" / "ip", "ip", root / "state");
  write_stub(root / "bin" / "systemctl", "systemctl", root / "state");

  const kelvane::gateway::Vocabulary names = test_vocabulary();
  const std::string token = "default-" + random_hex(16);
  const std::string password = "Pw\"\\\xC3\xB6-" + random_hex(8);

  kelvane::gateway::Gateway::Options options;
  options.ca_cert_file = (root / "ca.pem").string();
  options.ca_key_file = (root / "ca.key").string();
  options.scenario = kelvane::gateway::default_scenario(names, token);
  gateway.emplace(std::move(options));

  std::string settings = "[extension]\n";
  auto put = [&settings](const std::string& key, const std::string& value) { settings += key + " = " + value + "\n"; };
  put("url_extn_get_token", names.url_get_token);
  put("url_extn_logout", names.url_logout);
  put("url_extn_get_global_system_status", names.url_system_status);
  put("url_extn_get_global_system_interface", names.url_system_interface);
  put("url_extn_get_global_system_admin_setting", names.url_admin_setting);
  put("key_extn_response_result", names.key_result);
  put("key_extn_response_result_status", names.key_status);
  put("key_extn_response_result_status_code", names.key_code);
  put("key_extn_response_result_data", names.key_data);
  put("key_extn_response_result_data_tz", names.key_timezone);
  put("key_extn_response_result_data_hostname", names.key_hostname);
  put("key_extn_response_result_data_platform_name", names.key_platform_name);
  put("key_sd_ip", "sd_ip");
  put("key_sd_hostname", "sd_hostname");
  put("key_sd_fpn", "sd_fpn");
  put("key_sd_tz", "sd_tz");
  put("key_sd_https_port", "sd_https_port");
  put("kvn_container_gateway_ip", "127.0.0.1");
  put("kvn_container_user", "kvn-test");
  put("kvn_container_user_password", password);
  put("api_default_protocol", "https");
  put("api_dffault_port", std::to_string(gateway->port()));
  put("ca_file", (root / "ca.pem").string());
  put("data_file", (root / "state" / "secret").string());
  put("file_kvn_running_in_kor", (root / "kor" / "marker").string());
  put("file_kvn_running_in_zep", (root / "zep" / "marker").string());
  put("extn_kvn_client_exceptn_001", "Cannot sign in to the test gateway.");
  kelvane::test_support::write_file(root / "extension.conf", settings, fs::perms::owner_read | fs::perms::owner_write);

  const char* path = std::getenv("PATH");
  return {{"PATH", (root / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
          {"KELVANE_EXTENSION_CONF", (root / "extension.conf").string()},
          {"KELVANE_CLIENT_TEST_TOKEN", token}};
}

// The sign-in probe of the trust tests: signs in with the default connection details
// of the settings in force, without a logger (the log goes to standard output).
// Exits 0 when signed in, 3 when the sign-in failed.
int run_sign_in_probe() {
  try {
    kelvane::extn::GenericExtensionClient client(nullptr, true, kelvane::extn::get_default_extension_details());
    std::cout << "signed in" << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cout << "sign-in failed: " << e.what() << std::endl;
    return 3;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("KELVANE_CLIENT_SIGN_IN_PROBE") != nullptr) return run_sign_in_probe();
  std::optional<kelvane::gateway::Gateway> gateway;
  const int status = kelvane::test_support::run_in_sandbox(
      argv, "kelvane-client-tests", [&gateway](const fs::path& root) { return prepare(root, gateway); });
  if (status >= 0) return status;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
