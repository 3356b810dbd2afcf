// The client tests run in a child process whose extension layer reads settings made
// for the run: the layer takes its definitions once, when it loads, so they must be
// in place before the test binary starts. This process (the parent) makes a private
// root with the settings, the test CA and the probe stubs, starts the gateway that
// listens at the default connection details, runs itself again as the child, and
// removes the root afterwards.
#include "support.hpp"

#include "common/shell_quote.hpp"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

extern char** environ;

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

void write_file(const fs::path& path, const std::string& text, fs::perms mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
  out.close();
  fs::permissions(path, mode);
}

// Names of the run, different from the layer's built-in ones so that the tests show
// that the client takes them from the settings.
kelvane::gateway::Vocabulary test_vocabulary() {
  return {"/test/sign-in", "/test/sign-out", "/test/system/status", "/test/system/interface",
          "/test/system/admin", "results", "state", "rc", "payload", "time_zone", "host_name",
          "platform_long_name"};
}

void write_stub(const fs::path& path, const std::string& name, const fs::path& state) {
  const std::string log = kelvane::common::shell_quote((state / "probe.log").string());
  const std::string out =
      kelvane::common::shell_quote((state / (name == "ip" ? "routes" : "units")).string());
  write_file(path,
             "#!/bin/sh\n"
             "printf '%s\\n' \"" + name + " $*\" >> " + log + "\n"
             "cat " + out + " 2>/dev/null\n"
             "exit 0\n",
             fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

int run_parent(char** argv) {
  std::string pattern = (fs::temp_directory_path() / "kelvane-client-tests-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::cerr << "client_tests: mkdtemp failed: " << std::strerror(errno) << '\n';
    return 1;
  }
  const fs::path root = pattern;
  int status = 1;
  try {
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
    kelvane::gateway::Gateway default_gateway(std::move(options));

    std::string settings = "[extension]\n";
    auto put = [&settings](const std::string& key, const std::string& value) {
      settings += key + " = " + value + "\n";
    };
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
    put("api_dffault_port", std::to_string(default_gateway.port()));
    put("ca_file", (root / "ca.pem").string());
    put("data_file", (root / "state" / "secret").string());
    put("file_kvn_running_in_kor", (root / "kor" / "marker").string());
    put("file_kvn_running_in_zep", (root / "zep" / "marker").string());
    put("extn_kvn_client_exceptn_001", "Cannot sign in to the test gateway.");
    write_file(root / "extension.conf", settings, fs::perms::owner_read | fs::perms::owner_write);

    std::vector<std::string> env;
    const auto replaced = [](const std::string& entry) {
      for (const char* name : {"KELVANE_EXTENSION_CONF=", "KELVANE_CLIENT_TEST_ROOT=",
                               "KELVANE_CLIENT_TEST_TOKEN=", "PATH="}) {
        if (entry.rfind(name, 0) == 0) return true;
      }
      return false;
    };
    for (char** e = environ; *e != nullptr; ++e) {
      if (!replaced(*e)) env.emplace_back(*e);
    }
    const char* path = std::getenv("PATH");
    env.push_back("PATH=" + (root / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
    env.push_back("KELVANE_EXTENSION_CONF=" + (root / "extension.conf").string());
    env.push_back("KELVANE_CLIENT_TEST_ROOT=" + root.string());
    env.push_back("KELVANE_CLIENT_TEST_TOKEN=" + token);
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t child = 0;
    const int spawned = posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, envp.data());
    if (spawned != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(spawned));
    int wait_status = 0;
    while (waitpid(child, &wait_status, 0) < 0 && errno == EINTR) {
    }
    status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    default_gateway.stop();
  } catch (const std::exception& e) {
    std::cerr << "client_tests: " << e.what() << '\n';
    status = 1;
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return status;
}

// The sign-in probe of the trust tests: signs in with the default connection details
// of the settings in force, without a logger (the log goes to standard output).
// Exits 0 when signed in, 3 when the sign-in failed.
int run_sign_in_probe() {
  try {
    kelvane::extn::GenericExtensionClient client(nullptr, true,
                                                 kelvane::extn::get_default_extension_details());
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
  if (std::getenv("KELVANE_CLIENT_TEST_ROOT") == nullptr) return run_parent(argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
