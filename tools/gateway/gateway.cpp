#include "gateway.hpp"

#include "certificates.hpp"
#include "common/secret_masking.hpp"
#include "common/unicode.hpp"

#include <httplib.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kelvane::gateway {

Json result_answer(const Vocabulary& names, const std::string& url, int code, const Json& data) {
  Json status = Json::object();
  status[names.key_code] = code;
  status["message"] = code == 0 ? "OK" : "failed";
  Json result = Json::object();
  if (!data.is_null()) result[names.key_data] = data;
  result[names.key_status] = status;
  result["url"] = url;
  Json answer = Json::object();
  answer["id"] = 1;
  answer[names.key_result] = Json::array({result});
  return answer;
}

Json default_scenario(const Vocabulary& names, const std::string& token) {
  Json sign_in = result_answer(names, names.url_get_token, 0);
  sign_in["session"] = token;

  Json status = Json::object();
  status[names.key_hostname] = "kor-edge-01";
  status[names.key_platform_name] = "KOR-VM64";
  status[names.key_timezone] = "Europe/Lisbon";
  status["version"] = "v7.2.4";

  auto interface = [](const char* name, Json ip) {
    Json entry = Json::object();
    entry["name"] = name;
    entry["ip"] = std::move(ip);
    return entry;
  };
  Json interfaces = Json::array({interface("mgmt", Json::array({"10.0.0.5", "255.255.255.0"})),
                                 interface("port1", Json::array({"192.0.2.10", "255.255.255.0"})),
                                 interface("port2", Json::array())});

  Json admin = Json::object();
  admin["https_port"] = 8443;
  admin["http_port"] = 8080;

  Json scenario = Json::object();
  auto ok = [](Json body) {
    Json entry = Json::object();
    entry["status"] = 200;
    entry["body"] = std::move(body);
    return entry;
  };
  scenario[names.url_get_token] = ok(sign_in);
  scenario[names.url_logout] = ok(result_answer(names, names.url_logout, 0));
  scenario[names.url_system_status] = ok(result_answer(names, names.url_system_status, 0, status));
  scenario[names.url_system_interface] = ok(result_answer(names, names.url_system_interface, 0, interfaces));
  scenario[names.url_admin_setting] = ok(result_answer(names, names.url_admin_setting, 0, admin));
  return scenario;
}

bool RecordedRequest::has_header(const std::string& name) const {
  const std::string wanted = unicode::ascii_lower(name);
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& header) { return unicode::ascii_lower(header.first) == wanted; });
}

namespace {

// The JSON-RPC url of a request body: params[0].url, or "" when there is none.
std::string jsonrpc_url(const std::string& body) {
  const Json request = Json::parse(body, nullptr, false);
  if (!request.is_object()) return {};
  const auto params = request.find("params");
  if (params == request.end() || !params->is_array() || params->empty()) return {};
  const Json& first = (*params)[0];
  if (!first.is_object()) return {};
  const auto url = first.find("url");
  return (url != first.end() && url->is_string()) ? url->get<std::string>() : std::string();
}

}  // namespace

struct Gateway::Impl {
  Options options;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  std::atomic<bool> finished{false};
  int port = 0;

  mutable std::mutex mutex;
  std::condition_variable stopping_cv;
  bool stopping = false;
  Json scenario;
  std::vector<RecordedRequest> requests;
  std::atomic<std::size_t> answered{0};

  void handle(const httplib::Request& req, httplib::Response& res) {
    ++answered;
    if (!options.record_requests && options.log_file.empty()) {
      // Only what routing needs: no copy of the headers or the body.
      answer_for(jsonrpc_url(req.body), res);
      return;
    }
    RecordedRequest record;
    record.method = req.method;
    record.path = req.path;
    for (const auto& [name, value] : req.headers) {
      // httplib adds the peer's and its own address as pseudo-headers.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") {
        continue;
      }
      record.headers.emplace_back(name, value);
    }
    record.body = req.body;
    record.url = jsonrpc_url(req.body);
    record.client_port = req.remote_port;
    if (options.record_requests) {
      std::lock_guard<std::mutex> lock(mutex);
      requests.push_back(record);
    }
    log(record);
    answer_for(record.url, res);
  }

  void answer_for(const std::string& url, httplib::Response& res) {
    Json answer;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (scenario.contains(url)) {
        answer = scenario[url];
      } else if (scenario.contains("*")) {
        answer = scenario["*"];
      }
    }
    if (!answer.is_object()) {
      res.status = 404;
      res.set_content("no scripted answer for url \"" + url + "\"", "text/plain");
      return;
    }
    const double delay = answer.value("delay", 0.0);
    if (delay > 0) {
      std::unique_lock<std::mutex> lock(mutex);
      stopping_cv.wait_for(lock, std::chrono::duration<double>(delay), [this] { return stopping; });
    }
    res.status = answer.value("status", 200);
    std::string body;
    if (answer.contains("raw") && answer["raw"].is_string()) {
      body = answer["raw"].get<std::string>();
    } else if (answer.contains("body")) {
      body = answer["body"].dump();
    }
    if (answer.value("close", false)) {
      // Promise the whole body, send half of it, then drop the connection.
      const std::size_t half = body.size() / 2;
      res.set_content_provider(body.size(), "application/json",
                               [body, half](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset < half) {
                                   sink.write(body.data() + offset, half - offset);
                                   return true;
                                 }
                                 return false;
                               });
      return;
    }
    res.set_content(body, "application/json");
  }

  void log(const RecordedRequest& record) {
    if (options.log_file.empty()) return;
    Json line = Json::object();
    line["method"] = record.method;
    line["path"] = record.path;
    line["client_port"] = record.client_port;
    Json headers = Json::object();
    for (const auto& [name, value] : record.headers) headers[name] = value;
    line["headers"] = headers;
    Json body = Json::parse(record.body, nullptr, false);
    if (body.is_discarded()) {
      line["body_bytes"] = record.body.size();
    } else {
      common::hide_secret_members(body);
      line["body"] = body;
    }
    std::lock_guard<std::mutex> lock(mutex);
    std::ofstream out(options.log_file, std::ios::app);
    out << line.dump(-1, ' ', true, Json::error_handler_t::replace) << '\n';
  }
};

namespace {

// Why the last bind failed, as far as errno still tells it (the HTTP library does not
// report it otherwise).
std::string bind_reason() {
  const int error = errno;
  return error != 0 ? std::string(": ") + std::strerror(error) : std::string();
}

}  // namespace

Gateway::Gateway(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->scenario = impl_->options.scenario;
  const KeyPair ca = load_or_create_ca(impl_->options.ca_cert_file, impl_->options.ca_key_file);
  const KeyPair server_pair = make_server_certificate(ca, impl_->options.certificate_names);

  impl_->server = std::make_unique<httplib::SSLServer>(server_pair.cert.get(), server_pair.key.get());
  if (!impl_->server->is_valid()) throw std::runtime_error("gateway: cannot set up TLS");
  httplib::SSLServer& server = *impl_->server;
  server.set_keep_alive_max_count(100000);
  // Headers and body go out in separate writes: without this, Nagle and delayed
  // acknowledgements add some 40 ms to every answer.
  server.set_tcp_nodelay(true);
  server.set_keep_alive_timeout(impl_->options.keep_alive_seconds);
  // SO_REUSEADDR only: the library's default adds SO_REUSEPORT, with which a second
  // gateway binds a port that another one already listens on.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  Impl* impl = impl_.get();
  const auto handler = [impl](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); };
  server.Post("/jsonrpc", handler);
  server.Put("/jsonrpc", handler);
  server.Patch("/jsonrpc", handler);
  server.Delete("/jsonrpc", handler);
  server.Get("/jsonrpc", handler);

  const std::string& host = impl_->options.host;
  if (impl_->options.port < 0 || impl_->options.port > 65535) {
    throw std::invalid_argument("gateway: port " + std::to_string(impl_->options.port) + " is outside 0 to 65535");
  }
  errno = 0;
  if (impl_->options.port == 0) {
    impl_->port = server.bind_to_any_port(host);
    if (impl_->port < 0) throw std::runtime_error("gateway: cannot bind to a port on " + host + bind_reason());
  } else {
    if (!server.bind_to_port(host, impl_->options.port)) {
      throw std::runtime_error("gateway: cannot bind to " + host + ":" + std::to_string(impl_->options.port) +
                               bind_reason());
    }
    impl_->port = impl_->options.port;
  }
  // The socket listens once bound; the thread only runs the accept loop.
  impl_->thread = std::thread([impl] {
    impl->server->listen_after_bind();
    impl->finished = true;
  });
}

Gateway::~Gateway() { stop(); }

int Gateway::port() const { return impl_->port; }
const std::string& Gateway::host() const { return impl_->options.host; }

void Gateway::set_answer(const std::string& url, Json answer) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->scenario[url] = std::move(answer);
}

void Gateway::set_scenario(Json scenario) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->scenario = std::move(scenario);
}

std::vector<RecordedRequest> Gateway::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->requests;
}

std::size_t Gateway::answered() const { return impl_->answered.load(); }

std::size_t Gateway::connections() const {
  return static_cast<std::size_t>(SSL_CTX_sess_accept(impl_->server->ssl_context()));
}

std::size_t Gateway::handshakes() const {
  return static_cast<std::size_t>(SSL_CTX_sess_accept_good(impl_->server->ssl_context()));
}

void Gateway::stop() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->stopping) return;
    impl_->stopping = true;
  }
  impl_->stopping_cv.notify_all();
  // httplib's stop() does nothing before the accept loop runs: wait until it does.
  while (!impl_->server->is_running() && !impl_->finished) std::this_thread::yield();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace kelvane::gateway
