// The host-extension client: how the platform, running as an extension container
// inside a host appliance of kind KOR or ZEP, talks to that host's JSON-RPC gateway.
//
//   auto chosen = kelvane::extn::ExtensionClient::get_extension(logger);
//   kelvane::extn::GenericExtensionClient& client = kelvane::extn::as_generic(chosen);
//   kelvane::extn::Json tz = client.get_timezone();   // null when the host did not answer
//   client.logout();                                  // sends nothing without a session
//
// A client either answers from the extension secret file (no session, no token) or
// has signed in to the gateway when it was constructed and owns one HTTPS session
// (one kept-alive connection) for its whole life. Dynamic values are ordered JSON;
// JSON null stands for "none" everywhere (connection details, `data`, `token`, what
// the queries and `_execute_api` return).
//
// Errors: construction fails with a std::runtime_error carrying the text of
// extension::EXTN_KVN_CLIENT_EXCEPTN_001 when the sign-in fails. Foreseen failures of
// a gateway call (no session, no connection, time-out, certificate failure, HTTP
// status other than 200, result code other than 0) are logged and give null; an
// answer of an unexpected shape raises (nlohmann::json exceptions or
// std::invalid_argument), as do I/O failures of the secret file.
//
// Threads: a client takes no locks; use one client from one thread at a time.
// Secrets: neither the password nor the token is ever written to a log or to
// standard output.
#pragma once

#include <kelvane/extn/client_export.h>

#include <spdlog/logger.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace kelvane::extn {

/// Every dynamic value of the client: objects keep their members in insertion order.
using Json = nlohmann::ordered_json;

/// The platform logger; null means "no logger" (messages go to standard output).
using Logger = std::shared_ptr<spdlog::logger>;

/// One HTTPS session with the gateway (a libcurl handle reused for every call). Its
/// definition is private to the library.
class HttpSession;

/// Friend through which the library's own tests reach the private members.
struct ClientTestAccess;

class KELVANE_EXTN_CLIENT_EXPORT GenericExtensionClient {
 public:
  /// Fills the fields from `connection_details` (a JSON object; its entries
  /// "ip_address", "user_name", "password", "gateway_protocol" and "gateway_port"
  /// become the fields of those names, any other entry is kept in
  /// `other_connection_details`; entries named "session", "data" or "token" are
  /// dropped). Unless `force` is true it reads the extension secret file and runs the
  /// fake-setup probes; when no usable stored facts remain it opens an HTTPS session
  /// and signs in. Throws std::runtime_error (EXTN_KVN_CLIENT_EXCEPTN_001) when that
  /// sign-in fails, std::invalid_argument when `connection_details` is not an object.
  explicit GenericExtensionClient(Logger logger = nullptr, bool force = false,
                                  const Json& connection_details = Json::object());

  GenericExtensionClient(const GenericExtensionClient&) = delete;
  GenericExtensionClient& operator=(const GenericExtensionClient&) = delete;
  GenericExtensionClient(GenericExtensionClient&&) noexcept;
  GenericExtensionClient& operator=(GenericExtensionClient&&) noexcept;
  /// Releases the HTTPS session without signing out (call logout() for that).
  ~GenericExtensionClient();

  /// The extension data decoded from the secret file at DATA_FILE, or null when the
  /// file is missing, cannot be decoded or does not hold a JSON object (the reason is
  /// logged at debug level). Throws when the file exists but cannot be read.
  Json read_secret();

  /// True when the platform runs in a fake extension set-up: the host's route to the
  /// gateway or the enabled configuration service is missing (two shell probes).
  bool is_fake_extension_setup();

  /// Replaces `data` with the five host facts, asked from the host one by one.
  void set_data();

  /// Refreshes `data` and writes it to the secret file (mode 0644). Throws
  /// std::runtime_error (EXTN_KVN_CLIENT_EXCEPTN_001) on a client without a session,
  /// before anything is asked or written. A fact that the gateway did not give (a
  /// failed call) is never stored as null or 443: it keeps the value that the secret
  /// file holds, the facts that were read are written, the unread ones are logged at
  /// error level and the same error is thrown; when the file holds no value of an
  /// unread fact, or no fact was read, the file is left as it is.
  void create_secret();

  /// Signs in and returns the gateway's session token (null when the answer has no
  /// "session"). Throws std::runtime_error (EXTN_KVN_CLIENT_EXCEPTN_001) when the
  /// sign-in call fails; a gateway URL that is not https fails it before anything is
  /// sent (the password goes over TLS only). Does not store the token.
  Json get_token();

  /// Signs out when the client has a session; the fields keep their values.
  void logout();

  /// The host facts: from `data` when it holds the key (a stored null answers null),
  /// otherwise from one gateway call each; null when the call fails (443 for the
  /// port).
  Json get_timezone();
  Json get_full_platform_name();
  Json get_hostname();
  Json get_ip();
  Json get_https_port();

  /// True when the client has an HTTPS session with the gateway (it signed in when it
  /// was constructed); false for a client that answers from the secret file.
  bool has_session() const noexcept;

  // ---- Fields (part of the interface; their order is the class's layout) ----
  Logger logger;
  /// Connection details: JSON text (the port an integer or text); null when absent.
  Json ip_address;
  Json user_name;
  Json password;
  Json gateway_protocol;
  Json gateway_port;
  /// Entries of the connection details other than the five above, kept unread.
  Json other_connection_details = Json::object();
  /// The HTTPS session; null for a client that answers from the secret file.
  std::unique_ptr<HttpSession> session;
  /// The extension data (an object) or null.
  Json data;
  /// The gateway session token or null.
  Json token;

 private:
  friend struct ClientTestAccess;

  /// Hands `message` to the logger at `log_level`, or, without a logger, writes it and
  /// a line break to standard output (the level is dropped). Text is written as it
  /// is; any other JSON value on one line. Never throws.
  void _log(const Json& message, spdlog::level::level_enum log_level = spdlog::level::debug) const noexcept;

  /// The same with formatting arguments handed to the logger (standard output gets
  /// the unformatted message).
  template <typename Arg, typename... Args>
  void _log(const Json& message, spdlog::level::level_enum log_level, Arg&& arg, Args&&... args) const noexcept {
    if (!logger) {
      _log(message, log_level);
      return;
    }
    try {
      logger->log(log_level, fmt::runtime(loggable(message)), std::forward<Arg>(arg), std::forward<Args>(args)...);
    } catch (...) {
      // Logging never fails an operation.
    }
  }

  /// `message` as log text: text as it is, other values on one line, with members
  /// that carry secrets ("session", "passwd") hidden and the password and token
  /// masked in any form; longer than 4 KiB, its first 4 KiB followed by
  /// " ... (N bytes)", N the whole length.
  std::string loggable(const Json& message) const;

  /// True for a response that reports success: null, or an object whose first result
  /// carries a status code that converts to 0. Throws for an empty or missing-first
  /// result list and for a code that is not convertible to an integer.
  static bool _is_api_succeed(const Json& api_response = nullptr);

  /// Runs one gateway call through `session` and returns the parsed answer, or null
  /// when the call failed in a foreseen way (logged); an answer longer than 4 MiB or
  /// nested deeper than 64 levels is such a failure. `url` null: built from the
  /// connection details as protocol "://" address ":" port "/jsonrpc". `timeout`
  /// (seconds) bounds the connection set-up and each silence of the gateway. Proxies
  /// are never used. Throws when the URL cannot be built, the body is not JSON (a
  /// Json::parse_error naming the URL and byte, never bytes of the body) or the result
  /// check cannot be made.
  Json _execute_api(const std::string& method, const Json& payload,
                    const std::optional<std::string>& url = std::nullopt, double timeout = 10, bool verify = true);

  /// _execute_api for a payload already written as one-line JSON text, sent as it is
  /// (the host queries write theirs directly); nullopt when the payload could not be
  /// written, which fails the call as _execute_api fails it for text that is not
  /// valid UTF-8.
  Json _execute_api_text(const std::string& method, std::optional<std::string> body,
                         const std::optional<std::string>& url = std::nullopt, double timeout = 10, bool verify = true);
};

/// Client of a platform that runs inside a KOR host (default connection details).
class KELVANE_EXTN_CLIENT_EXPORT KORClient : public GenericExtensionClient {
 public:
  explicit KORClient(Logger logger = nullptr, bool force = false);
};

/// Client of a platform that runs inside a ZEP host (default connection details).
class KELVANE_EXTN_CLIENT_EXPORT ZEPClient : public GenericExtensionClient {
 public:
  explicit ZEPClient(Logger logger = nullptr, bool force = false);
};

/// What get_extension returns: a KORClient or a ZEPClient, by value.
///
/// No member of the client is virtual, so a base pointer could neither tell the kind
/// nor be deleted safely through GenericExtensionClient. A variant holds either class
/// by value without a heap allocation or slicing, its index tells which class was
/// chosen (std::holds_alternative), and as_generic() gives the common interface.
using ChosenClient = std::variant<KORClient, ZEPClient>;

/// Client of no particular host kind (default connection details), and the factory.
class KELVANE_EXTN_CLIENT_EXPORT ExtensionClient : public GenericExtensionClient {
 public:
  explicit ExtensionClient(Logger logger = nullptr, bool force = false);

  /// A KORClient when anything exists at FILE_KVN_RUNNING_IN_KOR, otherwise a
  /// ZEPClient when anything exists at FILE_KVN_RUNNING_IN_ZEP (a dangling link or a
  /// path that cannot be examined does not count); otherwise throws
  /// std::runtime_error (EXTN_KVN_CLIENT_EXCEPTN_001) without logging. A failing
  /// constructor's error reaches the caller.
  static ChosenClient get_extension(Logger logger = nullptr, bool force = false);
};

/// The chosen client through its common class. Throws std::logic_error for a variant
/// left without a value by a failed assignment.
KELVANE_EXTN_CLIENT_EXPORT GenericExtensionClient& as_generic(ChosenClient& chosen);

/// A new map of the five default connection details, from the extension definitions.
KELVANE_EXTN_CLIENT_EXPORT Json get_default_extension_details();

/// The version of this library as loaded ("1.0.0"), for tools that report what
/// they run with.
KELVANE_EXTN_CLIENT_EXPORT const char* version() noexcept;

}  // namespace kelvane::extn
