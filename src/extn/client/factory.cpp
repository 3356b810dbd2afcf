// Construction of a client, the host-kind classes and the factory that picks one.
#include <kelvane/extn/client.hpp>
#include <kelvane/platform/extension.hpp>

#include "http_session.hpp"
#include "optional_definitions.hpp"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace kelvane::extn {

namespace ext = kelvane::extension;

GenericExtensionClient::GenericExtensionClient(Logger client_logger, bool force, const Json& connection_details)
    : logger(std::move(client_logger)) {
  check_layer_settings();
  if (!connection_details.is_object()) {
    throw std::invalid_argument(
        "the connection details of an extension client must be a JSON "
        "object");
  }
  for (auto it = connection_details.begin(); it != connection_details.end(); ++it) {
    const std::string& key = it.key();
    if (key == "ip_address") {
      ip_address = it.value();
    } else if (key == "user_name") {
      user_name = it.value();
    } else if (key == "password") {
      password = it.value();
    } else if (key == "gateway_protocol") {
      gateway_protocol = it.value();
    } else if (key == "gateway_port") {
      gateway_port = it.value();
    } else if (key != "session" && key != "data" && key != "token") {
      // session, data and token are the client's own state and start as none.
      other_connection_details[key] = it.value();
    }
  }

  if (!force) {
    data = read_secret();
    if (is_fake_extension_setup()) data = nullptr;
  }
  // An empty map is extension data too: only none makes the client sign in.
  if (data.is_null()) {
    session = std::make_unique<HttpSession>(gateway_ca_file());
    token = get_token();
  }
}

GenericExtensionClient::GenericExtensionClient(GenericExtensionClient&&) noexcept = default;
GenericExtensionClient& GenericExtensionClient::operator=(GenericExtensionClient&&) noexcept = default;
GenericExtensionClient::~GenericExtensionClient() = default;

Json get_default_extension_details() {
  check_layer_settings();
  Json details = Json::object();
  details["ip_address"] = ext::KVN_CONTAINER_GATEWAY_IP;
  details["user_name"] = ext::KVN_CONTAINER_USER;
  details["password"] = ext::KVN_CONTAINER_USER_PASSWORD;
  details["gateway_protocol"] = ext::API_DEFAULT_PROTOCOL;
  details["gateway_port"] = ext::API_DFFAULT_PORT;
  return details;
}

KORClient::KORClient(Logger client_logger, bool force)
    : GenericExtensionClient(std::move(client_logger), force, get_default_extension_details()) {}

ZEPClient::ZEPClient(Logger client_logger, bool force)
    : GenericExtensionClient(std::move(client_logger), force, get_default_extension_details()) {}

ExtensionClient::ExtensionClient(Logger client_logger, bool force)
    : GenericExtensionClient(std::move(client_logger), force, get_default_extension_details()) {}

namespace {

// Something exists at `path` (a link counts through its target); a path that cannot
// be examined does not.
bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) && !ec;
}

}  // namespace

ChosenClient ExtensionClient::get_extension(Logger logger, bool force) {
  check_layer_settings();
  if (exists(ext::FILE_KVN_RUNNING_IN_KOR)) {
    return ChosenClient(std::in_place_type<KORClient>, std::move(logger), force);
  }
  if (exists(ext::FILE_KVN_RUNNING_IN_ZEP)) {
    return ChosenClient(std::in_place_type<ZEPClient>, std::move(logger), force);
  }
  throw std::runtime_error(ext::EXTN_KVN_CLIENT_EXCEPTN_001);
}

GenericExtensionClient& as_generic(ChosenClient& chosen) {
  if (auto* kor = std::get_if<KORClient>(&chosen)) return *kor;
  if (auto* zep = std::get_if<ZEPClient>(&chosen)) return *zep;
  throw std::logic_error(
      "the chosen extension client holds no client: an assignment to it "
      "failed");
}

}  // namespace kelvane::extn
