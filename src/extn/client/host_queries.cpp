// The host facts: each answers from the extension data when it holds the fact, and
// otherwise asks the gateway with one "get" request. Answers of an unexpected shape
// raise; nothing here is caught.
#include <kelvane/extn/client.hpp>
#include <kelvane/platform/extension.hpp>

#include "common/json_text.hpp"

#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvane::extn {

namespace ext = kelvane::extension;

namespace {

// The stored answer for `key`, or nullptr when `data` does not hold the key (a stored
// null is an answer).
const Json* stored(const Json& data, const std::string& key) {
  if (!data.is_object()) return nullptr;
  const auto found = data.find(key);
  return found == data.end() ? nullptr : &*found;
}

// The "get" request for `url` as one-line JSON text, written directly: the same text
// as the request object {"id": 1, "method": "get", "params": [{"fields": [...],
// "url": ...}], "session": token} written by _execute_api, without building that
// object for every query. nullopt when the token cannot be written (text that is not
// valid UTF-8).
std::optional<std::string> get_request(const std::string& url, std::initializer_list<std::string_view> fields,
                                       const Json& token) {
  std::string text;
  text.reserve(128);
  text += R"({"id": 1, "method": "get", "params": [{)";
  if (fields.size() != 0) {
    text += R"("fields": [)";
    const char* separator = "";
    for (const std::string_view field : fields) {
      text += separator;
      common::append_json_string(field, text);
      separator = ", ";
    }
    text += "], ";
  }
  text += R"("url": )";
  common::append_json_string(url, text);
  text += R"(}], "session": )";
  try {
    common::append_one_line(token, text);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  text += '}';
  return text;
}

const Json& results_of(const Json& answer) {
  const Json& results = answer.at(ext::KEY_EXTN_RESPONSE_RESULT);
  if (!results.is_array()) {
    throw std::invalid_argument("the gateway's member \"" + ext::KEY_EXTN_RESPONSE_RESULT + "\" is not a list");
  }
  return results;
}

const Json& data_of(const Json& element) { return element.at(ext::KEY_EXTN_RESPONSE_RESULT_DATA); }

// The value of `key` in an object of the answer; null when absent.
Json member_or_null(const Json& object, const std::string& key) {
  if (!object.is_object()) {
    throw std::invalid_argument("the gateway's member \"" + ext::KEY_EXTN_RESPONSE_RESULT_DATA + "\" is not an object");
  }
  const auto found = object.find(key);
  return found == object.end() ? Json(nullptr) : *found;
}

// The status queries take their member from the last result element.
Json last_status_member(const Json& answer, const std::string& member) {
  Json value = nullptr;
  for (const Json& element : results_of(answer)) value = member_or_null(data_of(element), member);
  return value;
}

}  // namespace

Json GenericExtensionClient::get_timezone() {
  if (const Json* known = stored(data, ext::KEY_SD_TZ)) return *known;
  const Json answer = _execute_api_text("POST", get_request(ext::URL_EXTN_GET_GLOBAL_SYSTEM_STATUS, {}, token));
  if (answer.is_null()) return nullptr;
  return last_status_member(answer, ext::KEY_EXTN_RESPONSE_RESULT_DATA_TZ);
}

Json GenericExtensionClient::get_full_platform_name() {
  if (const Json* known = stored(data, ext::KEY_SD_FPN)) return *known;
  const Json answer = _execute_api_text("POST", get_request(ext::URL_EXTN_GET_GLOBAL_SYSTEM_STATUS, {}, token));
  if (answer.is_null()) return nullptr;
  return last_status_member(answer, ext::KEY_EXTN_RESPONSE_RESULT_DATA_PLATFORM_NAME);
}

Json GenericExtensionClient::get_hostname() {
  if (const Json* known = stored(data, ext::KEY_SD_HOSTNAME)) return *known;
  const Json answer = _execute_api_text("POST", get_request(ext::URL_EXTN_GET_GLOBAL_SYSTEM_STATUS, {}, token));
  if (answer.is_null()) return nullptr;
  return last_status_member(answer, ext::KEY_EXTN_RESPONSE_RESULT_DATA_HOSTNAME);
}

Json GenericExtensionClient::get_ip() {
  if (const Json* known = stored(data, ext::KEY_SD_IP)) return *known;
  const Json answer =
      _execute_api_text("POST", get_request(ext::URL_EXTN_GET_GLOBAL_SYSTEM_INTERFACE, {"name", "ip"}, token));
  if (answer.is_null()) return nullptr;
  // Every "port1" with an address replaces the earlier candidate: the last one wins.
  Json candidate = nullptr;
  for (const Json& element : results_of(answer)) {
    const Json& interfaces = data_of(element);
    if (!interfaces.is_array()) {
      throw std::invalid_argument("the gateway's interface list (member \"" + ext::KEY_EXTN_RESPONSE_RESULT_DATA +
                                  "\") is not a list");
    }
    for (const Json& interface : interfaces) {
      if (!interface.is_object()) {
        throw std::invalid_argument("an entry of the gateway's interface list is not an object");
      }
      const auto name = interface.find("name");
      if (name == interface.end() || *name != "port1") continue;
      const Json& addresses = interface.at("ip");
      if (!addresses.is_array()) {
        throw std::invalid_argument("the \"ip\" member of interface port1 is not a list");
      }
      if (!addresses.empty()) candidate = addresses[0];
    }
  }
  return candidate;
}

Json GenericExtensionClient::get_https_port() {
  if (const Json* known = stored(data, ext::KEY_SD_HTTPS_PORT)) return *known;
  const Json answer =
      _execute_api_text("POST", get_request(ext::URL_EXTN_GET_GLOBAL_SYSTEM_ADMIN_SETTING, {"https_port"}, token));
  if (answer.is_null()) return 443;
  const Json& results = results_of(answer);
  if (results.empty()) {
    throw std::invalid_argument("the gateway's administration settings answer has an empty \"" +
                                ext::KEY_EXTN_RESPONSE_RESULT + "\" list");
  }
  return member_or_null(data_of(results[0]), "https_port");
}

}  // namespace kelvane::extn
