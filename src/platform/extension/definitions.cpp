// The extension definitions, read once when the library loads.
//
// Every identifier may be set in section [extension] of the settings file named by
// KELVANE_EXTENSION_CONF (default /etc/kelvane/extension.conf), under its own name in
// lower case; values are taken literally (no interpolation). A missing file means the
// built-in defaults. The gateway password has no default: it comes from the settings
// or is empty. All constants live in this one translation unit so that they are
// initialised in the order written, after the settings they are read from.
#include <kelvane/platform/extension.hpp>

#include "common/ini/ini.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <sys/stat.h>

namespace kelvane::extension {
namespace {

constexpr const char* kDefaultSettingsFile = "/etc/kelvane/extension.conf";
constexpr std::string_view kSection = "extension";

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
    path_ = (env && *env) ? env : kDefaultSettingsFile;
    load();
  }

  const std::string& path() const { return path_; }

  std::string text(std::string_view key, std::string_view fallback) const {
    auto it = values_.find(std::string(key));
    return it == values_.end() ? std::string(fallback) : it->second;
  }

  int port(std::string_view key, int fallback) const {
    auto it = values_.find(std::string(key));
    if (it == values_.end()) return fallback;
    const std::string& value = it->second;
    int port = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
    if (ec != std::errc{} || end != value.data() + value.size() || port < 1 || port > 65535) {
      fail("key " + std::string(key) + " in section [" + std::string(kSection) +
           "] must be a port number from 1 to 65535, not \"" + value + "\"");
    }
    return port;
  }

 private:
  void load() {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
      if (errno == ENOENT) return;  // no settings: the built-in defaults hold
      fail(std::string("cannot examine the settings file: ") + std::strerror(errno));
    }
    std::ifstream in(path_, std::ios::binary);
    if (!in) fail(std::string("cannot open the settings file: ") + std::strerror(errno));
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) fail("cannot read the settings file");
    try {
      const ini::Document doc = ini::Document::parse(content.str(), path_);
      const ini::Entries* entries = doc.section(kSection);
      if (entries == nullptr) return;
      for (const auto& [key, value] : *entries) {
        bool known = false;
        for (std::string_view k : kKnownKeys) known = known || k == key;
        if (!known) {
          fail("unknown key " + key + " in section [" + std::string(kSection) + "]");
        }
        values_[key] = value;
      }
    } catch (const ini::Error& e) {
      // The dialect's message names the file and the line.
      fail(e.what(), false);
    }
  }

  // A static initialiser must not let an exception escape (it would end the process
  // through std::terminate with a message that names neither the library nor what to
  // fix), so a bad settings file ends the loading process here, clearly.
  [[noreturn]] void fail(const std::string& what, bool name_file = true) const {
    std::string message = "kelvane-extension: ";
    if (name_file) message += path_ + ": ";
    message += what + "\n";
    std::fputs(message.c_str(), stderr);
    std::fflush(stderr);
    ::_exit(1);
  }

  std::string path_;
  std::map<std::string, std::string> values_;
};

const Settings& settings() {
  static const Settings instance;
  return instance;
}

std::string setting(std::string_view key, std::string_view fallback) {
  return settings().text(key, fallback);
}

}  // namespace

const std::string URL_EXTN_GET_TOKEN = setting("url_extn_get_token", "/sys/login/user");
const std::string URL_EXTN_LOGOUT = setting("url_extn_logout", "/sys/logout");
const std::string URL_EXTN_GET_GLOBAL_SYSTEM_STATUS =
    setting("url_extn_get_global_system_status", "/sys/global/status");
const std::string URL_EXTN_GET_GLOBAL_SYSTEM_INTERFACE =
    setting("url_extn_get_global_system_interface", "/sys/global/interface");
const std::string URL_EXTN_GET_GLOBAL_SYSTEM_ADMIN_SETTING =
    setting("url_extn_get_global_system_admin_setting", "/sys/global/admin/setting");

const std::string KEY_EXTN_RESPONSE_RESULT = setting("key_extn_response_result", "result");
const std::string KEY_EXTN_RESPONSE_RESULT_STATUS =
    setting("key_extn_response_result_status", "status");
const std::string KEY_EXTN_RESPONSE_RESULT_STATUS_CODE =
    setting("key_extn_response_result_status_code", "code");
const std::string KEY_EXTN_RESPONSE_RESULT_DATA = setting("key_extn_response_result_data", "data");
const std::string KEY_EXTN_RESPONSE_RESULT_DATA_TZ =
    setting("key_extn_response_result_data_tz", "timezone");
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

const std::string DATA_FILE = setting("data_file", "/var/lib/kelvane/extension/secret");
const std::string FILE_KVN_RUNNING_IN_ZEP =
    setting("file_kvn_running_in_zep", "/etc/kelvane/running-in-zep");
const std::string FILE_KVN_RUNNING_IN_KOR =
    setting("file_kvn_running_in_kor", "/etc/kelvane/running-in-kor");

const std::string EXTN_KVN_CLIENT_EXCEPTN_001 = setting(
    "extn_kvn_client_exceptn_001", "Unable to connect to the host gateway of the extension.");

}  // namespace kelvane::extension
