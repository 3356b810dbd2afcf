// The extension definitions, read once when the library loads.
//
// Every identifier may be set in section [extension] of the settings file named by
// KELVANE_EXTENSION_CONF (default etc/kelvane/extension.conf under KELVANE_ROOT),
// under its own name in lower case; values are taken literally (no interpolation).
// A missing default file means the built-in defaults; a missing file named by
// KELVANE_EXTENSION_CONF is a problem. The built-in paths lie under KELVANE_ROOT
// (default "/"), like the toolkit's. The gateway password has no default: it comes
// from the settings or is empty.
//
// A problem with the settings never ends the loading process: it is recorded, the
// built-in defaults stand in, and check_settings() raises it for the first client
// that uses the definitions. All constants live in this one translation unit so that
// they are initialised in the order written, after the settings they are read from.
#include <kelvane/platform/extension.hpp>
#include <kelvane/platform/extension_standin.hpp>

#include "common/ini/ini.hpp"
#include "common/kelvane_root.hpp"

#include <array>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace kelvane::extension {
namespace {

constexpr std::string_view kSection = "extension";

using common::under_kelvane_root;

// Every key that the settings may hold; anything else in [extension] is a typo that
// would otherwise silently leave a default (or an empty password) in force.
constexpr std::array<std::string_view, 27> kKnownKeys = {
    "url_extn_get_token",
    "url_extn_logout",
    "url_extn_get_global_system_status",
    "url_extn_get_global_system_interface",
    "url_extn_get_global_system_admin_setting",
    "key_extn_response_result",
    "key_extn_response_result_status",
    "key_extn_response_result_status_code",
    "key_extn_response_result_data",
    "key_extn_response_result_data_tz",
    "key_extn_response_result_data_hostname",
    "key_extn_response_result_data_platform_name",
    "key_sd_ip",
    "key_sd_hostname",
    "key_sd_fpn",
    "key_sd_tz",
    "key_sd_https_port",
    "kvn_container_gateway_ip",
    "kvn_container_user",
    "kvn_container_user_password",
    "api_default_protocol",
    "api_dffault_port",
    "ca_file",
    "data_file",
    "file_kvn_running_in_zep",
    "file_kvn_running_in_kor",
    "extn_kvn_client_exceptn_001",
};

class Settings {
 public:
  Settings() {
    const char* env = std::getenv("KELVANE_EXTENSION_CONF");
    explicit_ = env && *env;
    path_ = explicit_ ? std::string(env) : under_kelvane_root("etc/kelvane/extension.conf");
    load();
    // One problem replaces every setting: the built-in defaults stand in, so that
    // what the definitions show is never half one file and half the defaults.
    if (!problem_.empty()) values_.clear();
  }

  const std::string& path() const { return path_; }
  const std::string& problem() const { return problem_; }

  std::string text(std::string_view key, std::string_view fallback) const {
    auto it = values_.find(std::string(key));
    return it == values_.end() ? std::string(fallback) : it->second;
  }

  int port(std::string_view key, int fallback) const {
    auto it = values_.find(std::string(key));
    return it == values_.end() ? fallback : parse_port(it->second).value_or(fallback);
  }

 private:
  static std::optional<int> parse_port(const std::string& value) {
    int port = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
    if (ec != std::errc{} || end != value.data() + value.size() || port < 1 || port > 65535) return std::nullopt;
    return port;
  }

  void load() {
    // Only the default file may be absent: then the built-in defaults hold. Any
    // other failure to read it is a problem naming the file and the reason.
    std::optional<ini::Document> doc;
    try {
      doc = ini::read_file(path_, ini::IfMissing::absent);
    } catch (const ini::Error& e) {
      fail(e.what());  // the dialect's message names the file and the line
      return;
    } catch (const std::system_error& e) {
      fail(path_ + ": cannot read the settings file: " + e.code().message());
      return;
    } catch (const std::exception& e) {
      fail(e.what());  // not a regular file, or too large
      return;
    }
    if (!doc) {
      if (explicit_) fail(path_ + ": the settings file named by KELVANE_EXTENSION_CONF does not exist");
      return;
    }
    // "PATH:N: " for the line that set `key`.
    const auto where = [&](std::string_view key) {
      const std::size_t line = doc->line(kSection, key);
      return line == 0 ? path_ + ": " : path_ + ":" + std::to_string(line) + ": ";
    };
    const std::optional<ini::Entries> entries = doc->section(kSection);
    if (!entries) return;
    for (const auto& [key, value] : *entries) {
      bool known = false;
      for (std::string_view k : kKnownKeys) known = known || k == key;
      if (!known) {
        fail(where(key) + "unknown key " + key + " in section [" + std::string(kSection) + "]");
        return;
      }
      values_[key] = value;
    }
    constexpr std::string_view port_key = "api_dffault_port";
    if (auto it = values_.find(std::string(port_key)); it != values_.end() && !parse_port(it->second)) {
      fail(where(port_key) + "key " + std::string(port_key) + " in section [" + std::string(kSection) +
           "] must be a port number from 1 to 65535, not \"" + it->second + "\"");
    }
  }

  void fail(const std::string& message) { problem_ = "the extension settings cannot be used: " + message; }

  std::string path_;
  bool explicit_ = false;
  std::string problem_;
  std::map<std::string, std::string> values_;
};

const Settings& settings() {
  static const Settings instance;
  return instance;
}

std::string setting(std::string_view key, std::string_view fallback) { return settings().text(key, fallback); }

}  // namespace

const std::string SETTINGS_FILE = settings().path();

const std::string& settings_problem() noexcept { return settings().problem(); }

void check_settings() {
  if (!settings().problem().empty()) throw std::runtime_error(settings().problem());
}

const std::string URL_EXTN_GET_TOKEN = setting("url_extn_get_token", "/sys/login/user");
const std::string URL_EXTN_LOGOUT = setting("url_extn_logout", "/sys/logout");
const std::string URL_EXTN_GET_GLOBAL_SYSTEM_STATUS =
    setting("url_extn_get_global_system_status", "/sys/global/status");
const std::string URL_EXTN_GET_GLOBAL_SYSTEM_INTERFACE =
    setting("url_extn_get_global_system_interface", "/sys/global/interface");
const std::string URL_EXTN_GET_GLOBAL_SYSTEM_ADMIN_SETTING =
    setting("url_extn_get_global_system_admin_setting", "/sys/global/admin/setting");

const std::string KEY_EXTN_RESPONSE_RESULT = setting("key_extn_response_result", "result");
const std::string KEY_EXTN_RESPONSE_RESULT_STATUS = setting("key_extn_response_result_status", "status");
const std::string KEY_EXTN_RESPONSE_RESULT_STATUS_CODE = setting("key_extn_response_result_status_code", "code");
const std::string KEY_EXTN_RESPONSE_RESULT_DATA = setting("key_extn_response_result_data", "data");
const std::string KEY_EXTN_RESPONSE_RESULT_DATA_TZ = setting("key_extn_response_result_data_tz", "timezone");
const std::string KEY_EXTN_RESPONSE_RESULT_DATA_HOSTNAME =
    setting("key_extn_response_result_data_hostname", "hostname");
const std::string KEY_EXTN_RESPONSE_RESULT_DATA_PLATFORM_NAME =
    setting("key_extn_response_result_data_platform_name", "platform_full_name");

const std::string KEY_SD_IP = setting("key_sd_ip", "ip");
const std::string KEY_SD_HOSTNAME = setting("key_sd_hostname", "hostname");
const std::string KEY_SD_FPN = setting("key_sd_fpn", "full_platform_name");
const std::string KEY_SD_TZ = setting("key_sd_tz", "timezone");
const std::string KEY_SD_HTTPS_PORT = setting("key_sd_https_port", "https_port");

const std::string KVN_CONTAINER_GATEWAY_IP = setting("kvn_container_gateway_ip", "169.254.255.112");
const std::string KVN_CONTAINER_USER = setting("kvn_container_user", "kvn-extension");
const std::string KVN_CONTAINER_USER_PASSWORD = setting("kvn_container_user_password", "");
const std::string API_DEFAULT_PROTOCOL = setting("api_default_protocol", "https");
const int API_DFFAULT_PORT = settings().port("api_dffault_port", 443);
const std::string GATEWAY_CA_FILE = setting("ca_file", "");

const std::string DATA_FILE = setting("data_file", under_kelvane_root("var/lib/kelvane/extension/secret"));
const std::string FILE_KVN_RUNNING_IN_ZEP =
    setting("file_kvn_running_in_zep", under_kelvane_root("etc/kelvane/running-in-zep"));
const std::string FILE_KVN_RUNNING_IN_KOR =
    setting("file_kvn_running_in_kor", under_kelvane_root("etc/kelvane/running-in-kor"));

const std::string EXTN_KVN_CLIENT_EXCEPTN_001 =
    setting("extn_kvn_client_exceptn_001", "Unable to connect to the host gateway of the extension.");

}  // namespace kelvane::extension
