// A local HTTPS JSON-RPC gateway for tests, the demo and benchmarks.
//
// It answers POST (and any other method) on /jsonrpc from a scenario: a JSON object
// keyed by the request's "url" (the "url" member of the first element of "params"),
// each entry one scripted answer:
//
//   { "status": 200,          HTTP status (default 200)
//     "body": {...},          JSON answer, written as it is (a null body is "null")
//     "raw": "text",          or the body verbatim, for answers that are not JSON
//     "delay": 0.5,           seconds to wait before answering (cut short by stop())
//     "close": true }         send the headers and half the body, then drop the
//                             connection
//
// An entry "*" answers any url without an entry of its own; without one the gateway
// answers 404. Its certificate is made at start for the given names and signed by a
// CA kept in two PEM files (made when absent) that clients trust. It counts TLS
// connections (accepted handshakes, from OpenSSL's own counters) and records every
// request's method, path, headers, body and client port.
//
//   Gateway gw({.ca_cert_file = dir + "/ca.pem", .ca_key_file = dir + "/ca.key",
//               .scenario = default_scenario(names, "token")});
//   // gw.port() accepts connections as soon as the constructor returns.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kelvane::gateway {

using Json = nlohmann::ordered_json;

/// The names that a default scenario uses: the calls' urls and the answers' members.
struct Vocabulary {
  std::string url_get_token;
  std::string url_logout;
  std::string url_system_status;
  std::string url_system_interface;
  std::string url_admin_setting;
  std::string key_result;
  std::string key_status;
  std::string key_code;
  std::string key_data;
  std::string key_timezone;
  std::string key_hostname;
  std::string key_platform_name;
};

/// An answer in the gateway's shape: one result with status code `code` and, when
/// `data` is not null, that data.
Json result_answer(const Vocabulary& names, const std::string& url, int code, const Json& data = nullptr);

/// Plausible host facts: sign-in (answer carrying `token` as "session"), sign-out,
/// system status, interfaces with a "port1", administration settings.
Json default_scenario(const Vocabulary& names, const std::string& token);

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  ///< as received
  std::string body;
  std::string url;  ///< the JSON-RPC "url", empty when the body has none
  int client_port = -1;

  bool has_header(const std::string& name) const;  ///< case-insensitive
};

class Gateway {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    int port = 0;  ///< 0: any free port
    std::string ca_cert_file;
    std::string ca_key_file;
    std::vector<std::string> certificate_names = {"127.0.0.1", "localhost"};
    Json scenario = Json::object();
    /// How long an idle kept-alive connection stays open. stop() waits for idle
    /// connections to reach it, so tests close their clients first.
    int keep_alive_seconds = 5;
    /// When not empty, one JSON line per request is appended here, with the values
    /// of "passwd" and "session" members hidden.
    std::string log_file;
    /// Keep every request for requests(). Off for benchmarks: a long run would hold
    /// every request in memory and pay for copying it; requests() is then empty and
    /// answered() still counts.
    bool record_requests = true;
  };

  /// Makes the certificate, binds and starts serving on a thread of its own. When the
  /// constructor returns, the port is bound and listening. Throws std::runtime_error
  /// when the port cannot be bound or the certificates cannot be made.
  explicit Gateway(Options options);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  int port() const;
  const std::string& host() const;

  /// Replaces the answer for one url ("*" for the fallback), or the whole scenario.
  void set_answer(const std::string& url, Json answer);
  void set_scenario(Json scenario);

  std::vector<RecordedRequest> requests() const;
  /// Requests answered so far, recorded or not.
  std::size_t answered() const;
  /// TLS connections whose handshake the server began.
  std::size_t connections() const;
  /// TLS handshakes that completed.
  std::size_t handshakes() const;

  /// Stops serving; cuts scripted delays short. Idempotent.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvane::gateway
