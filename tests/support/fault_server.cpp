#include "fault_server.hpp"

#include "common/unicode.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

namespace kelvane::test_support {
namespace {

constexpr int kPollMs = 50;

std::string ssl_error_text(const char* what) {
  std::string message = std::string("fault server: ") + what;
  if (const unsigned long code = ERR_get_error(); code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    message += ": ";
    message += buffer;
  }
  ERR_clear_error();
  return message;
}

std::string_view half(std::string_view text) { return text.substr(0, text.size() / 2); }

}  // namespace

struct FaultServer::Impl {
  Options options;
  SSL_CTX* ctx = nullptr;
  int listen_fd = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> request_count{0};
  std::atomic<std::size_t> connection_count{0};
  std::thread acceptor;

  mutable std::mutex mutex;
  std::vector<Answer> script{Answer{}};
  std::vector<std::thread> workers;
  std::vector<int> open_fds;

  // The script entry for the next request, counting it.
  Answer next_answer() {
    const std::size_t index = request_count++;
    std::lock_guard lock(mutex);
    return script[std::min(index, script.size() - 1)];
  }
  Fault peek_fault() const {
    std::lock_guard lock(mutex);
    return script[std::min(request_count.load(), script.size() - 1)].fault;
  }

  // One connection's transport: TLS over the socket, or the socket itself.
  struct Conn {
    int fd = -1;
    SSL* ssl = nullptr;
    ~Conn() {
      if (ssl != nullptr) SSL_free(ssl);
    }
    long read_some(char* buffer, std::size_t size) {
      if (ssl != nullptr) return SSL_read(ssl, buffer, static_cast<int>(size));
      return ::recv(fd, buffer, size, 0);
    }
    bool write_all(std::string_view data) {
      while (!data.empty()) {
        long n = 0;
        if (ssl != nullptr) {
          n = SSL_write(ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
        } else {
          n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        }
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    }
  };

  // Waits, sending nothing, until the peer closes or the server stops.
  void stall(int fd) const {
    char buffer[4096];
    while (!stopping) {
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, kPollMs);
      if (ready < 0 && errno != EINTR) return;
      if (ready > 0 && ::recv(fd, buffer, sizeof buffer, 0) <= 0) return;
    }
  }

  // Waits `seconds`, or less when the server stops.
  void pause(double seconds) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!stopping) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      ::poll(nullptr, 0, static_cast<int>(std::min<long long>(left.count(), kPollMs)));
    }
  }

  // Reads one request (headers and a Content-Length body); false at the end of the
  // connection. `first_byte_tls` is set when a plain server sees a TLS handshake.
  bool read_request(Conn& conn, bool& first_byte_tls) {
    std::string data;
    char buffer[16384];
    std::size_t header_end = std::string::npos;
    while (header_end == std::string::npos) {
      const long n = conn.read_some(buffer, sizeof buffer);
      if (n <= 0) return false;
      data.append(buffer, static_cast<std::size_t>(n));
      if (conn.ssl == nullptr && data[0] == 0x16) {
        first_byte_tls = true;
        return true;
      }
      header_end = data.find("\r\n\r\n");
    }
    std::size_t length = 0;
    const std::string lower = unicode::ascii_lower(std::string_view(data).substr(0, header_end));
    if (const auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
      length = std::stoul(lower.substr(at + 17));
    }
    while (data.size() < header_end + 4 + length) {
      const long n = conn.read_some(buffer, sizeof buffer);
      if (n <= 0) return false;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  static std::string head_of(const Answer& answer) {
    return "HTTP/1.1 " + std::to_string(answer.status) +
           " Scripted\r\nContent-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: keep-alive\r\n\r\n";
  }

  // Sends the whole answer through TLS into memory and puts all of it but the end of
  // its last record on the wire.
  static void send_truncated_record(Conn& conn, const std::string& message) {
    BIO* memory = BIO_new(BIO_s_mem());
    if (memory == nullptr) return;
    SSL_set0_wbio(conn.ssl, memory);  // the SSL owns it from here
    if (SSL_write(conn.ssl, message.data(), static_cast<int>(message.size())) <= 0) return;
    char* bytes = nullptr;
    const long size = BIO_get_mem_data(memory, &bytes);
    const long cut = size > 40 ? size - 20 : size / 2;
    for (long sent = 0; sent < cut;) {
      const ssize_t n = ::send(conn.fd, bytes + sent, static_cast<std::size_t>(cut - sent), MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += n;
    }
  }

  void serve(int fd) {
    Conn conn{fd};
    if (peek_fault() == Fault::stall_before_handshake) {
      next_answer();
      stall(fd);
      return;
    }
    if (options.tls) {
      conn.ssl = SSL_new(ctx);
      if (conn.ssl == nullptr || SSL_set_fd(conn.ssl, fd) != 1 || SSL_accept(conn.ssl) != 1) {
        ERR_clear_error();
        return;
      }
    }
    while (!stopping) {
      bool tls_client = false;
      if (!read_request(conn, tls_client)) return;
      const Answer answer = next_answer();
      const std::string head = head_of(answer);
      if (tls_client) {  // plain text to a TLS client: it cannot be understood
        conn.write_all(head + answer.body);
        return;
      }
      switch (answer.fault) {
        case Fault::none:
        case Fault::stall_before_handshake:
          if (!conn.write_all(head + answer.body)) return;
          break;
        case Fault::close_after_answer:
          conn.write_all(head + answer.body);
          return;
        case Fault::close_before_answer:
          return;
        case Fault::close_mid_headers:
          conn.write_all(half(head));
          return;
        case Fault::close_mid_body:
          if (conn.write_all(head)) conn.write_all(half(answer.body));
          return;
        case Fault::truncated_tls_record:
          if (conn.ssl != nullptr) {
            send_truncated_record(conn, head + answer.body);
          } else {
            conn.write_all(half(head + answer.body));
          }
          return;
        case Fault::stall_before_answer:
          stall(fd);
          return;
        case Fault::stall_mid_body:
          if (conn.write_all(head) && conn.write_all(half(answer.body))) stall(fd);
          return;
        case Fault::raw_pieces:
          for (const Piece& piece : answer.pieces) {
            pause(piece.pause);
            if (stopping || !conn.write_all(piece.bytes)) return;
          }
          return;
      }
    }
  }

  void accept_loop() {
    while (!stopping) {
      pollfd p{listen_fd, POLLIN, 0};
      if (::poll(&p, 1, kPollMs) <= 0) continue;
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Answers go out at once, not held back for the peer's delayed acknowledgement.
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ++connection_count;
      std::lock_guard lock(mutex);
      open_fds.push_back(fd);
      workers.emplace_back([this, fd] {
        serve(fd);
        std::lock_guard inner(mutex);
        open_fds.erase(std::remove(open_fds.begin(), open_fds.end(), fd), open_fds.end());
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
      });
    }
  }
};

FaultServer::FaultServer(Options options) : impl_(std::make_unique<Impl>()) {
  std::signal(SIGPIPE, SIG_IGN);
  impl_->options = std::move(options);
  if (impl_->options.tls) {
    impl_->ctx = SSL_CTX_new(TLS_server_method());
    if (impl_->ctx == nullptr) throw std::runtime_error(ssl_error_text("cannot create a TLS context"));
    if (SSL_CTX_use_certificate_chain_file(impl_->ctx, impl_->options.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(impl_->ctx, impl_->options.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      SSL_CTX_free(impl_->ctx);
      throw std::runtime_error(ssl_error_text(("cannot load " + impl_->options.cert_file).c_str()));
    }
  }
  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (impl_->listen_fd < 0 || ::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(impl_->listen_fd, 16) != 0 ||
      ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int error = errno;
    if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
    if (impl_->ctx != nullptr) SSL_CTX_free(impl_->ctx);
    throw std::system_error(error, std::generic_category(), "fault server: cannot listen on 127.0.0.1");
  }
  impl_->port = ntohs(address.sin_port);
  impl_->acceptor = std::thread([this] { impl_->accept_loop(); });
}

FaultServer::~FaultServer() {
  stop();
  ::close(impl_->listen_fd);
  if (impl_->ctx != nullptr) SSL_CTX_free(impl_->ctx);
}

int FaultServer::port() const { return impl_->port; }

void FaultServer::set_script(std::vector<Answer> script) {
  if (script.empty()) throw std::invalid_argument("fault server: an empty script");
  std::lock_guard lock(impl_->mutex);
  impl_->script = std::move(script);
}

std::size_t FaultServer::requests() const { return impl_->request_count; }
std::size_t FaultServer::connections() const { return impl_->connection_count; }

void FaultServer::stop() {
  if (impl_->stopping.exchange(true)) return;
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mutex);
    for (const int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
    workers.swap(impl_->workers);
  }
  for (std::thread& worker : workers) worker.join();
}

}  // namespace kelvane::test_support
