// The client's HTTPS session: one libcurl easy handle, kept for the client's life so
// that every call reuses the connection and the TLS session.
#pragma once

#include <kelvane/extn/client.hpp>

#include "answer_limits.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace kelvane::extn {

class HttpSession {
 public:
  struct Request {
    std::string method;  ///< "POST", or any other method (sent as a custom request)
    std::string url;
    std::string body;  ///< sent as it is, without a declared content type
    /// Seconds: connection set-up and each silence of the peer; the whole call ends
    /// after three times as long.
    double timeout = 10;
    bool verify = true;  ///< verify the certificate and the host name
    /// The body is read up to this many bytes; a longer one is cut off there.
    std::size_t body_limit = kMaxAnswerBytes;
  };

  struct Reply {
    long status = 0;
    std::string body;
    /// The answer was longer than the request's body limit: `body` holds its first
    /// body_limit bytes and the connection was closed.
    bool body_over_limit = false;
  };

  /// The outcome of one exchange: a reply, or libcurl's description of what failed.
  struct Outcome {
    std::optional<Reply> reply;
    std::string error;
  };

  /// Loads and initialises libcurl once per process (curl_library.hpp) and makes the
  /// handle. `ca_file` (PEM) replaces the trust anchors; empty leaves libcurl's own, as
  /// it was built to find them (a bundle file, a hashed directory or both). Throws
  /// std::runtime_error when libcurl cannot be loaded, is older than the session
  /// needs, or cannot be initialised, or when the handle cannot be set up.
  explicit HttpSession(const std::string& ca_file = {});
  ~HttpSession();
  HttpSession(HttpSession&&) noexcept;
  HttpSession& operator=(HttpSession&&) noexcept;
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  /// Sends one request and waits for the whole answer, directly: proxies named in the
  /// environment are not used (the gateway is a link-local host). Never throws for a
  /// transport failure (refused connection, TLS, time-out, closed connection): the
  /// outcome carries libcurl's own message instead, or ours for what libcurl does not
  /// report:
  /// a silence longer than the time-out ("no data from URL for N s"), a call that
  /// outlasts its deadline ("the call to URL did not end within N s ...") and a
  /// connection that closed before the headers of the final answer ended.
  Outcome perform(const Request& request);

 private:
  struct Handle;  // the easy handle and the multi handle that caches its connection
  std::unique_ptr<Handle> handle_;
};

}  // namespace kelvane::extn
