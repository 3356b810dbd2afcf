// The extension definitions and the admin-tool utilities as the extension-client
// library sees them.
//
// The client library is linked against the soname libkelvane-extension.so.1 with
// immediate binding. In production the platform supplies that library; on a test or
// demo host the stand-in of this repository does, which reads every value once, when
// it loads, from its settings file. This header declares exactly what a platform
// layer must supply: the client library binds every name declared here, and a layer
// that lacks any of them makes loading it fail. The stand-in's own names beyond these
// (the gateway's CA file and the settings it reads), which the client binds weakly or
// not at all, are in <kelvane/platform/extension_standin.hpp>.
#pragma once

#include <kelvane/platform/extension_export.h>

#include <string>
#include <tuple>

namespace kelvane::extension {

// ---- Gateway calls ----
KELVANE_EXTENSION_EXPORT extern const std::string URL_EXTN_GET_TOKEN;
KELVANE_EXTENSION_EXPORT extern const std::string URL_EXTN_LOGOUT;
KELVANE_EXTENSION_EXPORT extern const std::string URL_EXTN_GET_GLOBAL_SYSTEM_STATUS;
KELVANE_EXTENSION_EXPORT extern const std::string URL_EXTN_GET_GLOBAL_SYSTEM_INTERFACE;
KELVANE_EXTENSION_EXPORT extern const std::string URL_EXTN_GET_GLOBAL_SYSTEM_ADMIN_SETTING;

// ---- Members of gateway answers ----
KELVANE_EXTENSION_EXPORT extern const std::string KEY_EXTN_RESPONSE_RESULT;
KELVANE_EXTENSION_EXPORT extern const std::string KEY_EXTN_RESPONSE_RESULT_STATUS;
KELVANE_EXTENSION_EXPORT extern const std::string KEY_EXTN_RESPONSE_RESULT_STATUS_CODE;
KELVANE_EXTENSION_EXPORT extern const std::string KEY_EXTN_RESPONSE_RESULT_DATA;
KELVANE_EXTENSION_EXPORT extern const std::string KEY_EXTN_RESPONSE_RESULT_DATA_TZ;
KELVANE_EXTENSION_EXPORT extern const std::string KEY_EXTN_RESPONSE_RESULT_DATA_HOSTNAME;
KELVANE_EXTENSION_EXPORT extern const std::string KEY_EXTN_RESPONSE_RESULT_DATA_PLATFORM_NAME;

// ---- Keys of the extension data ----
KELVANE_EXTENSION_EXPORT extern const std::string KEY_SD_IP;
KELVANE_EXTENSION_EXPORT extern const std::string KEY_SD_HOSTNAME;
KELVANE_EXTENSION_EXPORT extern const std::string KEY_SD_FPN;
KELVANE_EXTENSION_EXPORT extern const std::string KEY_SD_TZ;
KELVANE_EXTENSION_EXPORT extern const std::string KEY_SD_HTTPS_PORT;

// ---- Default connection details ----
KELVANE_EXTENSION_EXPORT extern const std::string KVN_CONTAINER_GATEWAY_IP;
KELVANE_EXTENSION_EXPORT extern const std::string KVN_CONTAINER_USER;
/// A deployment setting with no built-in value ("" when the settings lack it).
KELVANE_EXTENSION_EXPORT extern const std::string KVN_CONTAINER_USER_PASSWORD;
KELVANE_EXTENSION_EXPORT extern const std::string API_DEFAULT_PROTOCOL;
KELVANE_EXTENSION_EXPORT extern const int API_DFFAULT_PORT;

// ---- Files ----
/// The extension secret file.
KELVANE_EXTENSION_EXPORT extern const std::string DATA_FILE;
/// Host-kind markers: anything existing at the path marks the host kind.
KELVANE_EXTENSION_EXPORT extern const std::string FILE_KVN_RUNNING_IN_ZEP;
KELVANE_EXTENSION_EXPORT extern const std::string FILE_KVN_RUNNING_IN_KOR;

// ---- Messages ----
KELVANE_EXTENSION_EXPORT extern const std::string EXTN_KVN_CLIENT_EXCEPTN_001;

// ---- Admin-tool utilities ----

/// The whole content of the file at `path`. Throws std::system_error naming the path
/// when it cannot be read.
KELVANE_EXTENSION_EXPORT std::string read_file(const std::string& path);

/// Makes `text` the content of the file at `path`, replacing it atomically (the old
/// content stays whole after any failure). Throws std::system_error naming the path.
KELVANE_EXTENSION_EXPORT void write_file(const std::string& path, const std::string& text);

/// Runs `cmd` through /bin/sh -c (pipelines allowed) and returns its exit status, its
/// standard output and its standard error. `shell` must be true: the command is a
/// shell command line.
KELVANE_EXTENSION_EXPORT std::tuple<int, std::string, std::string> execute_cmd_with_shell(const std::string& cmd,
                                                                                          bool shell);

}  // namespace kelvane::extension
