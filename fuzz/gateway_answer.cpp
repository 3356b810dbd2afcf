// The gateway's answer handling on any body behind a status 200: _execute_api's
// parse and check, and the picking of each host query. Each either returns or throws
// a C++ exception; sanitizers catch everything else. The first byte picks the
// operation, the rest is the body, served by a local plain-HTTP server through the
// client's real transport.
#include <kelvane/extn/client.hpp>
#include <kelvane/platform/extension.hpp>

#include "support/fault_server.hpp"

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <exception>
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
using kelvane::hardening::FaultServer;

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
    server().set_script({FaultServer::ok(answer.dump())});
    Json details = kelvane::extn::get_default_extension_details();
    details["ip_address"] = "127.0.0.1";
    details["gateway_protocol"] = "http";
    details["gateway_port"] = server().port();
    return kelvane::extn::GenericExtensionClient(
        std::make_shared<spdlog::logger>("fuzz", std::make_shared<spdlog::sinks::null_sink_mt>()), true,
        details);
  }();
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto& c = client();
  server().set_script({FaultServer::ok(std::string(reinterpret_cast<const char*>(data + 1), size - 1))});
  try {
    switch (data[0] % 6) {
      case 0: (void)kelvane::extn::ClientTestAccess::execute(c); break;
      case 1: (void)c.get_timezone(); break;
      case 2: (void)c.get_full_platform_name(); break;
      case 3: (void)c.get_hostname(); break;
      case 4: (void)c.get_ip(); break;
      default: (void)c.get_https_port(); break;
    }
  } catch (const std::exception&) {
    // An answer of an unexpected shape raises; that is the rule.
  }
  return 0;
}
