// The host facts: each answers from the extension data when it holds the fact, and
// otherwise asks the gateway with one "get" request. Answers of an unexpected shape
// raise; nothing here is caught.
#include <kelvane/extn/client.hpp>
#include <kelvane/platform/extension.hpp>

#include "gateway_request.hpp"
#include "host_queries.hpp"

#include <array>
#include <cstddef>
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

// The "get" call for `url`: the fields it asks for, when any, then the url.
Json get_call(const std::string& url, std::initializer_list<std::string_view> fields) {
  Json call = Json::object();
  if (fields.size() != 0) {
    Json& names = call["fields"] = Json::array();
    for (const std::string_view field : fields) names.emplace_back(field);
  }
  call["url"] = url;
  return call;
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

// Every "port1" with an address (its `member`, "ip") replaces the earlier candidate:
// the last one wins.
Json port1_address(const Json& answer, const std::string& member) {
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
      const Json& addresses = interface.at(member);
      if (!addresses.is_array()) {
        throw std::invalid_argument("the \"" + member + "\" member of interface port1 is not a list");
      }
      if (!addresses.empty()) candidate = addresses[0];
    }
  }
  return candidate;
}

// The port comes from the first result element alone.
Json first_https_port(const Json& answer, const std::string& member) {
  const Json& results = results_of(answer);
  if (results.empty()) {
    throw std::invalid_argument("the gateway's administration settings answer has an empty \"" +
                                ext::KEY_EXTN_RESPONSE_RESULT + "\" list");
  }
  return member_or_null(data_of(results[0]), member);
}

// How one fact is asked for and read.
struct FactQuery {
  // Its key in the extension data (a KEY_SD_ name).
  const std::string& key;
  // The "get" call that asks for it.
  Json call;
  // The member of the answer's data that holds it, and how a successful answer is
  // read for it.
  std::string member;
  Json (*pick)(const Json& answer, const std::string& member);
  // What a failed call gives.
  Json if_failed;
};

// A fact of the system status: the three differ only in their two keys.
FactQuery status_fact(const std::string& key, const std::string& member) {
  return {key, get_call(ext::URL_EXTN_GET_GLOBAL_SYSTEM_STATUS, {}), member, last_status_member, nullptr};
}

// Whether kHostFacts lists the facts by their values, 0 to 4: the table below is
// indexed by HostFact.
constexpr bool facts_in_value_order() {
  for (std::size_t i = 0; i < kHostFacts.size(); ++i) {
    if (static_cast<std::size_t>(kHostFacts[i]) != i) return false;
  }
  return true;
}
static_assert(facts_in_value_order());

// Made once, in the order of kHostFacts: a fact's call never changes, and only the
// token is written anew.
const FactQuery& query_of(HostFact fact) {
  static const std::array<FactQuery, 5> queries = {{
      {ext::KEY_SD_IP, get_call(ext::URL_EXTN_GET_GLOBAL_SYSTEM_INTERFACE, {"name", "ip"}), "ip", port1_address,
       nullptr},
      status_fact(ext::KEY_SD_HOSTNAME, ext::KEY_EXTN_RESPONSE_RESULT_DATA_HOSTNAME),
      status_fact(ext::KEY_SD_FPN, ext::KEY_EXTN_RESPONSE_RESULT_DATA_PLATFORM_NAME),
      status_fact(ext::KEY_SD_TZ, ext::KEY_EXTN_RESPONSE_RESULT_DATA_TZ),
      {ext::KEY_SD_HTTPS_PORT, get_call(ext::URL_EXTN_GET_GLOBAL_SYSTEM_ADMIN_SETTING, {"https_port"}), "https_port",
       first_https_port, 443},
  }};
  return queries[static_cast<std::size_t>(fact)];
}

}  // namespace

const std::string& fact_key(HostFact fact) { return query_of(fact).key; }

std::optional<std::string> fact_request(HostFact fact, const Json& token) {
  return gateway_request("get", query_of(fact).call, token);
}

Json fact_from_answer(HostFact fact, const Json& answer) {
  const FactQuery& query = query_of(fact);
  if (answer.is_null()) return query.if_failed;
  return query.pick(answer, query.member);
}

// Each query answers from `data` when it holds the fact, and otherwise makes one call.
Json GenericExtensionClient::get_timezone() {
  if (const Json* known = stored(data, fact_key(HostFact::timezone))) return *known;
  return fact_from_answer(HostFact::timezone, _execute_api_text("POST", fact_request(HostFact::timezone, token)));
}

Json GenericExtensionClient::get_full_platform_name() {
  if (const Json* known = stored(data, fact_key(HostFact::full_platform_name))) return *known;
  return fact_from_answer(HostFact::full_platform_name,
                          _execute_api_text("POST", fact_request(HostFact::full_platform_name, token)));
}

Json GenericExtensionClient::get_hostname() {
  if (const Json* known = stored(data, fact_key(HostFact::hostname))) return *known;
  return fact_from_answer(HostFact::hostname, _execute_api_text("POST", fact_request(HostFact::hostname, token)));
}

Json GenericExtensionClient::get_ip() {
  if (const Json* known = stored(data, fact_key(HostFact::ip))) return *known;
  return fact_from_answer(HostFact::ip, _execute_api_text("POST", fact_request(HostFact::ip, token)));
}

Json GenericExtensionClient::get_https_port() {
  if (const Json* known = stored(data, fact_key(HostFact::https_port))) return *known;
  return fact_from_answer(HostFact::https_port, _execute_api_text("POST", fact_request(HostFact::https_port, token)));
}

}  // namespace kelvane::extn
