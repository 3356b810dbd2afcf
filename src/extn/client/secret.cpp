// The extension secret file and the detection of a fake extension set-up.
//
// The file holds Base64 of the extension data JSON-encoded twice: the data as a
// one-line JSON object text, that text as a JSON string literal, and the literal's
// bytes in Base64.
#include <kelvane/extn/client.hpp>
#include <kelvane/platform/extension.hpp>

#include "answer_limits.hpp"
#include "common/base64.hpp"
#include "common/json_text.hpp"
#include "host_queries.hpp"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

namespace kelvane::extn {

namespace ext = kelvane::extension;
namespace fs = std::filesystem;

namespace {

bool names_regular_file(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The last line of a probe's error output that holds more than blanks, without
// control characters; empty when there is none.
std::string last_error_line(const std::string& err) {
  std::string line;
  std::string current;
  for (const char c : err) {
    if (c == '\n') {
      if (current.find_first_not_of(" \t") != std::string::npos) line = current;
      current.clear();
    } else if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) {
      current += c;
    }
  }
  if (current.find_first_not_of(" \t") != std::string::npos) line = current;
  return line;
}

constexpr const char* kRouteProbe = "ip route | grep 169\\.254\\.255\\.112";
constexpr const char* kConfigServiceProbe =
    "systemctl list-unit-files --state=enabled | grep kvn-docker-config.service";

}  // namespace

Json GenericExtensionClient::read_secret() {
  if (!names_regular_file(ext::DATA_FILE)) return nullptr;
  _log("Reading from extension secret");
  const std::string content = ext::read_file(ext::DATA_FILE);

  Json record;
  try {
    record = common::parse_json(common::base64_decode(content));
  } catch (const std::exception& e) {
    _log(e.what());
    return nullptr;
  }
  // A secret that decodes but does not hold the record text of an object (a foreign
  // or damaged file) is treated like an undecodable one: without this, one such file
  // would make every later construction fail until someone removed it.
  if (!record.is_string()) {
    _log("The extension secret does not hold a JSON string; ignoring it");
    return nullptr;
  }
  if (nested_too_deep(record.get_ref<const std::string&>())) {
    _log("The extension secret is nested too deep; ignoring it");
    return nullptr;
  }
  Json extension_data = common::parse_json(record.get<std::string>(), /*allow_exceptions=*/false);
  if (extension_data.is_discarded()) {
    _log("The extension secret does not hold JSON text inside its string; ignoring it");
    return nullptr;
  }
  if (!extension_data.is_object()) {
    _log("The extension secret does not hold a JSON object; ignoring it");
    return nullptr;
  }
  return extension_data;
}

bool GenericExtensionClient::is_fake_extension_setup() {
  // Only the exit statuses decide. A probe that failed and wrote to its error output
  // gave no answer, though (a program not found, or failing): that is said at warning
  // level, since the set-up then counts as fake and the secret file goes unused.
  for (const char* probe : {kRouteProbe, kConfigServiceProbe}) {
    const auto [status, out, err] = ext::execute_cmd_with_shell(probe, true);
    if (status == 0) continue;
    if (const std::string why = last_error_line(err); !why.empty()) {
      _log("The probe \"" + std::string(probe) + "\" could not answer: " + why, spdlog::level::warn);
    }
    _log("Fake extension setup");
    return true;
  }
  return false;
}

void GenericExtensionClient::set_data() {
  // Each query runs before its key exists in `data`, so every one asks the host.
  data = Json::object();
  Json value = get_ip();
  data[ext::KEY_SD_IP] = std::move(value);
  value = get_hostname();
  data[ext::KEY_SD_HOSTNAME] = std::move(value);
  value = get_full_platform_name();
  data[ext::KEY_SD_FPN] = std::move(value);
  value = get_timezone();
  data[ext::KEY_SD_TZ] = std::move(value);
  value = get_https_port();
  data[ext::KEY_SD_HTTPS_PORT] = std::move(value);
}

void GenericExtensionClient::create_secret() {
  // Without a session every query would fail and the stored facts would be replaced
  // by nulls and 443: refuse before anything changes.
  if (!session) throw std::runtime_error(ext::EXTN_KVN_CLIENT_EXCEPTN_001);

  // The refresh of set_data, noting which facts the gateway did not give (a failed
  // call, already logged; the value is then null, 443 for the port).
  data = Json::object();
  std::vector<HostFact> unread;
  for (const HostFact fact : kHostFacts) {
    Json answer = _execute_api_text("POST", fact_request(fact, token));
    if (answer.is_null()) unread.push_back(fact);
    data[fact_key(fact)] = fact_from_answer(fact, answer);
  }

  // A refresh that did not learn a fact keeps its stored value instead of writing null
  // or 443 over it; without a stored value to keep, nothing is written.
  std::string unread_names;
  for (const HostFact fact : unread) unread_names += (unread_names.empty() ? "" : ", ") + fact_key(fact);
  if (!unread.empty()) {
    const Json stored = read_secret();
    bool all_kept = stored.is_object();
    for (const HostFact fact : unread) all_kept = all_kept && stored.contains(fact_key(fact));
    if (!all_kept) {
      _log("Could not read the host facts " + unread_names +
               " from the gateway, and the extension secret holds no stored value of theirs to keep: "
               "the extension secret was not written",
           spdlog::level::err);
      throw std::runtime_error(ext::EXTN_KVN_CLIENT_EXCEPTN_001);
    }
    for (const HostFact fact : unread) data[fact_key(fact)] = stored.at(fact_key(fact));
  }

  // A refresh that learnt nothing leaves the file as it is.
  if (unread.size() < kHostFacts.size()) {
    const std::string record = common::dump_one_line(data);
    const std::string wrapped = common::dump_one_line(Json(record));
    ext::write_file(ext::DATA_FILE, common::base64_encode(wrapped));
    if (names_regular_file(ext::DATA_FILE)) {
      fs::permissions(ext::DATA_FILE,
                      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
                      fs::perm_options::replace);
    }
  }
  if (!unread.empty()) {
    _log("Could not read the host facts " + unread_names +
             " from the gateway: the extension secret keeps their stored values",
         spdlog::level::err);
    throw std::runtime_error(ext::EXTN_KVN_CLIENT_EXCEPTN_001);
  }
}

}  // namespace kelvane::extn
