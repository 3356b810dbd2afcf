// The gateway's vocabulary as the extension layer in force defines it, so that a
// default scenario answers what the clients of this host ask. Header-only: its users
// link the extension layer, the gateway library does not.
#pragma once

#include "gateway/gateway.hpp"

#include <kelvane/platform/extension.hpp>

namespace kelvane::gateway {

inline Vocabulary extension_vocabulary() {
  namespace e = kelvane::extension;
  return {e::URL_EXTN_GET_TOKEN,
          e::URL_EXTN_LOGOUT,
          e::URL_EXTN_GET_GLOBAL_SYSTEM_STATUS,
          e::URL_EXTN_GET_GLOBAL_SYSTEM_INTERFACE,
          e::URL_EXTN_GET_GLOBAL_SYSTEM_ADMIN_SETTING,
          e::KEY_EXTN_RESPONSE_RESULT,
          e::KEY_EXTN_RESPONSE_RESULT_STATUS,
          e::KEY_EXTN_RESPONSE_RESULT_STATUS_CODE,
          e::KEY_EXTN_RESPONSE_RESULT_DATA,
          e::KEY_EXTN_RESPONSE_RESULT_DATA_TZ,
          e::KEY_EXTN_RESPONSE_RESULT_DATA_HOSTNAME,
          e::KEY_EXTN_RESPONSE_RESULT_DATA_PLATFORM_NAME};
}

}  // namespace kelvane::gateway
