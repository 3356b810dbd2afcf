#include "support.hpp"

#include "sandbox.hpp"

#include "common/base64.hpp"
#include "common/json_text.hpp"

#include <spdlog/logger.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kelvane::client_test {

namespace ext = kelvane::extension;

namespace {

std::string env_or_throw(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) throw std::runtime_error(std::string(name) + " is not set");
  return value;
}

void write(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

const fs::path& root() { return test_support::sandbox_dir(); }

const std::string& default_gateway_token() {
  static const std::string token = env_or_throw("KELVANE_CLIENT_TEST_TOKEN");
  return token;
}

void set_routes(const std::string& text) { write(root() / "state" / "routes", text); }

void set_host(bool gateway_route, bool config_service) {
  set_routes(gateway_route ? "default via 10.0.2.2 dev eth0\n"
                             "169.254.255.112 dev eth1 scope link\n"
                           : "default via 10.0.2.2 dev eth0\n");
  write(root() / "state" / "units", config_service ? "UNIT FILE                  STATE\n"
                                                     "kvn-docker-config.service  enabled\n"
                                                   : "UNIT FILE                  STATE\n");
}

std::vector<std::string> probe_calls() {
  std::ifstream in(root() / "state" / "probe.log");
  std::vector<std::string> calls;
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  return calls;
}

void reset_state() {
  for (const char* dir : {"kor", "zep"}) {
    std::error_code ec;
    fs::permissions(root() / dir, fs::perms::owner_all, ec);
    fs::remove_all(root() / dir);
  }
  fs::remove_all(root() / "state");
  fs::create_directories(root() / "state");
  set_host(true, true);
}

std::unique_ptr<gateway::Gateway> start_gateway(const GatewaySetup& setup) {
  gateway::Gateway::Options options;
  const fs::path ca_dir = setup.other_ca_dir.empty() ? root() : setup.other_ca_dir;
  options.ca_cert_file = (ca_dir / "ca.pem").string();
  options.ca_key_file = (ca_dir / "ca.key").string();
  options.certificate_names = setup.certificate_names;
  options.host = setup.host;
  options.scenario =
      setup.scenario.is_null() ? gateway::default_scenario(extension_vocabulary(), setup.token) : setup.scenario;
  return std::make_unique<gateway::Gateway>(std::move(options));
}

const std::string kTestUser =
    "kvn-\xC3\xA4"
    "dmin\xF0\x9F\x98\x80";
const std::string kTestPassword = "S3CRET-p\"a\\ss-w\xC3\xB6rd-31337";

Json details_for(const gateway::Gateway& gw, const std::string& host) {
  Json details = Json::object();
  details["ip_address"] = host;
  details["user_name"] = kTestUser;
  details["password"] = kTestPassword;
  details["gateway_protocol"] = "https";
  details["gateway_port"] = gw.port();
  return details;
}

std::string url_of(const gateway::Gateway& gw, const std::string& host) {
  return "https://" + host + ":" + std::to_string(gw.port()) + "/jsonrpc";
}

Json answer(const std::string& url, const Json& code, const Json& data) {
  Json status = Json::object();
  status[ext::KEY_EXTN_RESPONSE_RESULT_STATUS_CODE] = code;
  Json result = Json::object();
  if (!data.is_null()) result[ext::KEY_EXTN_RESPONSE_RESULT_DATA] = data;
  result[ext::KEY_EXTN_RESPONSE_RESULT_STATUS] = status;
  result["url"] = url;
  Json body = Json::object();
  body["id"] = 1;
  body[ext::KEY_EXTN_RESPONSE_RESULT] = Json::array({result});
  return body;
}

Json ok(const Json& body) {
  Json entry = Json::object();
  entry["status"] = 200;
  entry["body"] = body;
  return entry;
}

Json with_status(int status, Json entry) {
  entry["status"] = status;
  return entry;
}

Json raw(const std::string& body) {
  Json entry = Json::object();
  entry["raw"] = body;
  return entry;
}

Json facts_record(const std::string& ip, const std::string& hostname, const std::string& platform_name,
                  const std::string& timezone, int https_port) {
  Json facts = Json::object();
  facts[ext::KEY_SD_IP] = ip;
  facts[ext::KEY_SD_HOSTNAME] = hostname;
  facts[ext::KEY_SD_FPN] = platform_name;
  facts[ext::KEY_SD_TZ] = timezone;
  facts[ext::KEY_SD_HTTPS_PORT] = https_port;
  return facts;
}

void write_secret_for(const Json& data) {
  const std::string record = common::dump_one_line(data);
  write(ext::DATA_FILE, common::base64_encode(common::dump_one_line(Json(record))));
}

}  // namespace kelvane::client_test
