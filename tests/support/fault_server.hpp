// A small HTTP(S) server whose answers can fail on purpose: it drops the connection
// part-way, cuts the last TLS record short, stalls, sends huge bodies, or writes raw
// bytes of the test's choosing piece by piece. The local gateway of tools/gateway
// answers like a healthy host; this one plays a broken one.
//
//   FaultServer server({.tls = true, .cert_file = ..., .key_file = ...});
//   server.set_script({FaultServer::ok(sign_in_answer), {.fault = Fault::stall_before_answer}});
//   // request 0 gets the first answer, every later request the last one.
//
// It binds 127.0.0.1 on a free port and listens before the constructor returns, and
// serves every connection on a thread of its own until stop() or destruction.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace kelvane::test_support {

enum class Fault {
  none,                    ///< a whole answer; the connection stays open
  close_after_answer,      ///< a whole answer, then close (the next call connects anew)
  close_before_answer,     ///< read the request, then close without a byte
  close_mid_headers,       ///< half the status line and headers, then close
  close_mid_body,          ///< headers (with the full Content-Length) and half the body
  truncated_tls_record,    ///< the whole answer, its last TLS record cut short, then close
  stall_before_answer,     ///< read the request, then send nothing until the peer leaves
  stall_mid_body,          ///< headers and half the body, then nothing until the peer leaves
  stall_before_handshake,  ///< accept the connection, never start TLS or read
  raw_pieces,              ///< the answer's pieces as they are, each after its pause, then close
};

/// Bytes that a raw_pieces answer writes after a pause.
struct Piece {
  double pause = 0;  ///< seconds before the piece is written
  std::string bytes;
};

struct Answer {
  int status = 200;
  std::string body;
  Fault fault = Fault::none;
  std::vector<Piece> pieces = {};  ///< raw_pieces: what is written instead of status and body
};

class FaultServer {
 public:
  struct Options {
    /// TLS with the certificate and key of these PEM files; false: plain HTTP (which,
    /// behind an https URL, answers a TLS client with plain text).
    bool tls = true;
    std::string cert_file;
    std::string key_file;
  };

  explicit FaultServer(Options options);
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  static Answer ok(std::string body) { return Answer{200, std::move(body), Fault::none, {}}; }
  static Answer raw(std::vector<Piece> pieces) { return Answer{0, {}, Fault::raw_pieces, std::move(pieces)}; }

  int port() const;
  /// Request i (counted over all connections) gets script[min(i, size - 1)].
  void set_script(std::vector<Answer> script);
  std::size_t requests() const;
  std::size_t connections() const;
  /// Stops accepting, wakes every stalled connection and joins the threads.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvane::test_support
