// qelmin platform show: the constants in force in both platform layers, so that an
// operator sees which paths and names a sandbox or a host uses, and the problem of
// either layer's settings if there is one. The gateway password is left out.
#include "command_module.hpp"

#include <kelvane/platform/extension.hpp>
#include <kelvane/platform/extension_standin.hpp>
#include <kelvane/platform/toolkit.hpp>

#include "common/kelvane_root.hpp"

#include <nlohmann/json.hpp>

#include <iostream>
#include <string>

namespace kelvane::qelmin {
namespace {

// A constant as a JSON member named after it.
#define KELVANE_NAMED(layer, name) \
  { #name, layer::name }

nlohmann::ordered_json toolkit_constants() {
  namespace t = kelvane::toolkit;
  return nlohmann::ordered_json{
      KELVANE_NAMED(t, CONFIG_KEY_SERVER),
      KELVANE_NAMED(t, CONFIG_KEY_CUSTOMER),
      KELVANE_NAMED(t, CONFIG_KEY_AGGR_URL),
      KELVANE_NAMED(t, CONFIG_KEY_VERSION),
      KELVANE_NAMED(t, TESSIVAR_CONFIG_FILE),
      KELVANE_NAMED(t, TESSIVAR_USER_CONFIG_FILE),
      KELVANE_NAMED(t, TESSIVAR_TEMPLATE_FILE),
      KELVANE_NAMED(t, TESSIVAR_DB_FILE),
      KELVANE_NAMED(t, TESSIVAR_CRON),
      KELVANE_NAMED(t, TESSIVAR_USER),
      KELVANE_NAMED(t, TVR_AGENT_PY),
      KELVANE_NAMED(t, EXE_PYTHON),
      KELVANE_NAMED(t, EXE_BASH),
      KELVANE_NAMED(t, RPM_NAME),
      KELVANE_NAMED(t, TMP_DIR),
      KELVANE_NAMED(t, DEFAULT_AGENT_INSTALL_SCRIPT_URL),
      KELVANE_NAMED(t, MSG_AGENT_NOT_INSTALLED),
      KELVANE_NAMED(t, MSG_AGENT_NOT_CONFIGURED),
      KELVANE_NAMED(t, MSG_AGENT_REBUILD_METADATA),
      KELVANE_NAMED(t, MSG_UPDATE_CUSTOMER_KEY),
      KELVANE_NAMED(t, MSG_ADD_DEFAULT_PLACEHOLDER),
      KELVANE_NAMED(t, MSG_POPULATE_FILE),
      KELVANE_NAMED(t, MSG_UPDATE_NGINX_CERT_KEY),
      KELVANE_NAMED(t, MSG_UPDATE_NGINX_CONSOLE_URL_KEY),
      KELVANE_NAMED(t, MSG_FILE_REMOVE),
      KELVANE_NAMED(t, MSG_AGENT_INSTALL),
      KELVANE_NAMED(t, MSG_AGENT_INSTALLED),
      KELVANE_NAMED(t, MSG_FILE_DOES_NOT_EXIST),
      KELVANE_NAMED(t, MSG_AGENT_INSTALL_SUCCESS),
      KELVANE_NAMED(t, MSG_AGENT_UNINSTALL),
      KELVANE_NAMED(t, MSG_AGENT_UNINSTALL_SUCCESS),
      KELVANE_NAMED(t, MSG_AGENT_UNINSTALL_WARN),
  };
}

nlohmann::ordered_json extension_constants() {
  namespace e = kelvane::extension;
  // KVN_CONTAINER_USER_PASSWORD is a secret and is left out.
  return nlohmann::ordered_json{
      KELVANE_NAMED(e, URL_EXTN_GET_TOKEN),
      KELVANE_NAMED(e, URL_EXTN_LOGOUT),
      KELVANE_NAMED(e, URL_EXTN_GET_GLOBAL_SYSTEM_STATUS),
      KELVANE_NAMED(e, URL_EXTN_GET_GLOBAL_SYSTEM_INTERFACE),
      KELVANE_NAMED(e, URL_EXTN_GET_GLOBAL_SYSTEM_ADMIN_SETTING),
      KELVANE_NAMED(e, KEY_EXTN_RESPONSE_RESULT),
      KELVANE_NAMED(e, KEY_EXTN_RESPONSE_RESULT_STATUS),
      KELVANE_NAMED(e, KEY_EXTN_RESPONSE_RESULT_STATUS_CODE),
      KELVANE_NAMED(e, KEY_EXTN_RESPONSE_RESULT_DATA),
      KELVANE_NAMED(e, KEY_EXTN_RESPONSE_RESULT_DATA_TZ),
      KELVANE_NAMED(e, KEY_EXTN_RESPONSE_RESULT_DATA_HOSTNAME),
      KELVANE_NAMED(e, KEY_EXTN_RESPONSE_RESULT_DATA_PLATFORM_NAME),
      KELVANE_NAMED(e, KEY_SD_IP),
      KELVANE_NAMED(e, KEY_SD_HOSTNAME),
      KELVANE_NAMED(e, KEY_SD_FPN),
      KELVANE_NAMED(e, KEY_SD_TZ),
      KELVANE_NAMED(e, KEY_SD_HTTPS_PORT),
      KELVANE_NAMED(e, KVN_CONTAINER_GATEWAY_IP),
      KELVANE_NAMED(e, KVN_CONTAINER_USER),
      KELVANE_NAMED(e, API_DEFAULT_PROTOCOL),
      KELVANE_NAMED(e, API_DFFAULT_PORT),
      KELVANE_NAMED(e, GATEWAY_CA_FILE),
      KELVANE_NAMED(e, DATA_FILE),
      KELVANE_NAMED(e, FILE_KVN_RUNNING_IN_ZEP),
      KELVANE_NAMED(e, FILE_KVN_RUNNING_IN_KOR),
      KELVANE_NAMED(e, EXTN_KVN_CLIENT_EXCEPTN_001),
  };
}

#undef KELVANE_NAMED

}  // namespace

int run_platform_show() {
  namespace e = kelvane::extension;
  nlohmann::ordered_json out;
  out["KELVANE_ROOT"] = common::kelvane_root().setting;
  out["KELVANE_EXTENSION_CONF"] = e::SETTINGS_FILE;
  // Shown, not raised: the definitions below are then the built-in defaults.
  if (!e::settings_problem().empty()) out["extension_settings_problem"] = e::settings_problem();
  if (kelvane::toolkit::tvr_config && !kelvane::toolkit::tvr_config->problem().empty())
    out["toolkit_config_problem"] = kelvane::toolkit::tvr_config->problem();
  out["toolkit"] = toolkit_constants();
  out["extension"] = extension_constants();
  std::cout << out.dump(4, ' ', true) << '\n';
  return 0;
}

}  // namespace kelvane::qelmin
