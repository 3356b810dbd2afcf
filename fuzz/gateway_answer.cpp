// The gateway's answer handling on any body behind a status 200: _execute_api's
// parse and check, and the picking of each host query. Each either returns or throws
// a C++ exception; sanitizers catch everything else. The first byte picks the
// operation, the rest is the body, served by a local plain-HTTP server through the
// client's real transport. The client signs in over HTTPS only, so it signs in to a
// local HTTPS server first and is then pointed at the plain one: TLS would only slow
// the fuzzer down without reaching more of the answer handling.
//
// The fuzzer runs in a sandbox (fuzz_sandbox.hpp) with a CA, the HTTPS server's
// certificate and settings that trust the CA.
#include <kelvane/extn/client.hpp>
#include <kelvane/platform/extension.hpp>

#include "fuzz_sandbox.hpp"
#include "gateway/certificates.hpp"
#include "support/fault_server.hpp"

#include <openssl/pem.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

namespace kelvane::extn {

struct ClientTestAccess {
  static Json execute(GenericExtensionClient& client) {
    Json request = Json::object();
    request["id"] = 1;
    request["method"] = "exec";
    return client._execute_api("POST", request);
  }
};

}  // namespace kelvane::extn

namespace {

using kelvane::extn::Json;
using kelvane::test_support::FaultServer;
namespace fs = std::filesystem;

using kelvane::fuzz::sandbox_dir;

// The CA (trusted through the settings) and the server's certificate, as PEM files.
void write_certificates(const fs::path& dir) {
  const auto ca = kelvane::gateway::load_or_create_ca((dir / "ca.pem").string(), (dir / "ca.key").string());
  const auto server = kelvane::gateway::make_server_certificate(ca, {"127.0.0.1"});
  FILE* cert = std::fopen((dir / "server.pem").c_str(), "w");
  FILE* key = std::fopen((dir / "server.key").c_str(), "w");
  if (cert == nullptr || key == nullptr || PEM_write_X509(cert, server.cert.get()) != 1 ||
      PEM_write_PrivateKey(key, server.key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    std::abort();
  }
  std::fclose(cert);
  std::fclose(key);
}

FaultServer& server() {
  static FaultServer instance(FaultServer::Options{false, "", ""});
  return instance;
}

kelvane::extn::GenericExtensionClient& client() {
  static kelvane::extn::GenericExtensionClient instance = [] {
    namespace ext = kelvane::extension;
    Json status = Json::object();
    status[ext::KEY_EXTN_RESPONSE_RESULT_STATUS_CODE] = 0;
    Json element = Json::object();
    element[ext::KEY_EXTN_RESPONSE_RESULT_STATUS] = status;
    Json answer = Json::object();
    answer[ext::KEY_EXTN_RESPONSE_RESULT] = Json::array({element});
    answer["session"] = "S3CRET-fuzz-token";
    FaultServer sign_in(
        FaultServer::Options{true, (sandbox_dir() / "server.pem").string(), (sandbox_dir() / "server.key").string()});
    sign_in.set_script({FaultServer::ok(answer.dump())});
    Json details = kelvane::extn::get_default_extension_details();
    details["ip_address"] = "127.0.0.1";
    details["gateway_protocol"] = "https";
    details["gateway_port"] = sign_in.port();
    kelvane::extn::GenericExtensionClient signed_in(
        std::make_shared<spdlog::logger>("fuzz", std::make_shared<spdlog::sinks::null_sink_mt>()), true, details);
    signed_in.gateway_protocol = "http";
    signed_in.gateway_port = server().port();
    return signed_in;
  }();
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** argv) {
  if (!kelvane::fuzz::in_sandbox()) {
    const fs::path dir = kelvane::fuzz::make_sandbox("gateway");
    write_certificates(dir);
    kelvane::fuzz::rerun_in_sandbox(dir,
                                    "[extension]\nca_file = " + (dir / "ca.pem").string() +
                                        "\nkvn_container_user_password = S3CRET-fuzz-password\n",
                                    *argv);
  }
  std::atexit(kelvane::fuzz::remove_sandbox);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto& c = client();
  server().set_script({FaultServer::ok(std::string(reinterpret_cast<const char*>(data + 1), size - 1))});
  try {
    switch (data[0] % 6) {
      case 0:
        (void)kelvane::extn::ClientTestAccess::execute(c);
        break;
      case 1:
        (void)c.get_timezone();
        break;
      case 2:
        (void)c.get_full_platform_name();
        break;
      case 3:
        (void)c.get_hostname();
        break;
      case 4:
        (void)c.get_ip();
        break;
      default:
        (void)c.get_https_port();
        break;
    }
  } catch (const std::exception&) {
    // An answer of an unexpected shape raises; that is the rule.
  }
  return 0;
}
