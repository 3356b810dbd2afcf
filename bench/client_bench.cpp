// The extension client: the secret's encoding, construction from the secret file,
// and gateway calls on one kept-alive connection, next to raw libcurl on one reused
// handle.
//
// The suite runs itself again in a sandbox holding the extension settings
// (KELVANE_EXTENSION_CONF), a secret file, a host marker and stub "ip" and
// "systemctl" programs that make the fake-setup probes pass. The gateway is the
// kelvane-gateway named by KELVANE_BENCH_GATEWAY_PORT and KELVANE_BENCH_GATEWAY_CA
// (the comparison script starts one, or a fixed-answer server, and hands the same one
// to the references), or else one started in this process.
//
//   kelvane_bench_client --kelvane_repeat=OP:N   N more calls after the first, then exits
//                                               (OP: execute_api, get_hostname, raw_curl)
//   kelvane_bench_client --kelvane_static_answer prints one answer that serves every call
#include "support.hpp"

#include <kelvane/extn/client.hpp>
#include <kelvane/platform/extension.hpp>

#include "common/base64.hpp"
#include "common/json_text.hpp"
#include "gateway/certificates.hpp"
#include "gateway/extension_vocabulary.hpp"
#include "gateway/gateway.hpp"

#include <curl/curl.h>
#include <spdlog/sinks/null_sink.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvane::extn {

// The library's private transport, reached the way its own tests reach it.
struct ClientTestAccess {
  static Json execute(GenericExtensionClient& client, const Json& payload) {
    return client._execute_api("POST", payload);
  }
};

}  // namespace kelvane::extn

namespace fs = std::filesystem;
namespace kb = kelvane::bench;
namespace ext = kelvane::extension;
using kelvane::extn::GenericExtensionClient;
using kelvane::extn::Json;

namespace {

// ---- the gateway in use ----

struct GatewayInUse {
  int port = 0;
  std::unique_ptr<kelvane::gateway::Gateway> in_process;  ///< null for an outside one
};

GatewayInUse& gateway() {
  static GatewayInUse in_use = [] {
    GatewayInUse g;
    if (const char* port = std::getenv("KELVANE_BENCH_GATEWAY_PORT"); port && *port) {
      g.port = std::stoi(port);
      return g;
    }
    kelvane::gateway::Gateway::Options options;
    options.ca_cert_file = (kb::sandbox_dir() / "ca.pem").string();
    options.ca_key_file = (kb::sandbox_dir() / "ca.key").string();
    options.scenario =
        kelvane::gateway::default_scenario(kelvane::gateway::extension_vocabulary(), "bench-session-token");
    g.in_process = std::make_unique<kelvane::gateway::Gateway>(std::move(options));
    g.port = g.in_process->port();
    return g;
  }();
  return in_use;
}

std::string gateway_url() { return "https://127.0.0.1:" + std::to_string(gateway().port) + "/jsonrpc"; }

Json connection_details() {
  Json details = kelvane::extn::get_default_extension_details();
  details["ip_address"] = "127.0.0.1";
  details["gateway_port"] = gateway().port;
  return details;
}

kelvane::extn::Logger quiet_logger() {
  // Messages are formatted as in production; only the output is dropped.
  static const kelvane::extn::Logger logger =
      std::make_shared<spdlog::logger>("bench-client", std::make_shared<spdlog::sinks::null_sink_mt>());
  return logger;
}

// The status query exactly as the host queries build it.
Json status_request(const Json& token) {
  Json query = Json::object();
  query["url"] = ext::URL_EXTN_GET_GLOBAL_SYSTEM_STATUS;
  Json request = Json::object();
  request["id"] = 1;
  request["method"] = "get";
  request["params"] = Json::array({query});
  request["session"] = token;
  return request;
}

// Handshakes the in-process gateway completed, or nullopt for an outside one.
std::optional<double> handshakes() {
  if (!gateway().in_process) return std::nullopt;
  return static_cast<double>(gateway().in_process->handshakes());
}

void report_handshakes(benchmark::State& state, std::optional<double> before) {
  if (before) state.counters["handshakes_per_client"] = *handshakes() - *before;
}

// ---- the secret ----

Json sample_data() {
  Json data = Json::object();
  data[ext::KEY_SD_IP] = "192.0.2.10";
  data[ext::KEY_SD_HOSTNAME] = "kor-edge-01";
  data[ext::KEY_SD_FPN] = "KOR-VM64 \xe2\x80\x94 edge";  // a non-ASCII character
  data[ext::KEY_SD_TZ] = "Europe/Lisbon";
  data[ext::KEY_SD_HTTPS_PORT] = 8443;
  return data;
}

std::string encode_secret(const Json& data) {
  const std::string record = kelvane::common::dump_one_line(data);
  return kelvane::common::base64_encode(kelvane::common::dump_one_line(Json(record)));
}

void BM_SecretEncode(benchmark::State& state) {
  const Json data = sample_data();
  for (auto _ : state) {
    std::string content = encode_secret(data);
    benchmark::DoNotOptimize(content.data());
  }
}

void BM_SecretDecode(benchmark::State& state) {
  const std::string content = encode_secret(sample_data());
  for (auto _ : state) {
    const Json record = Json::parse(kelvane::common::base64_decode(content));
    Json data = Json::parse(record.get_ref<const std::string&>());
    benchmark::DoNotOptimize(data);
  }
}

// read_secret: the file read through the extension layer and decoded.
void BM_ReadSecret(benchmark::State& state) {
  GenericExtensionClient client(quiet_logger(), false, connection_details());
  for (auto _ : state) {
    Json data = client.read_secret();
    benchmark::DoNotOptimize(data);
  }
}

// A client built from the secret file, as the factory builds one: read the secret,
// run the two fake-setup probes (each a /bin/sh pipeline), no network.
void BM_ClientFromSecret(benchmark::State& state) {
  for (auto _ : state) {
    GenericExtensionClient client(quiet_logger(), false, connection_details());
    if (client.session) {
      state.SkipWithError("the client signed in: the secret or the probes did not work");
      return;
    }
  }
}

// The same without the probes' processes: the part of construction that is ours.
void BM_ClientFromSecretWithoutProbes(benchmark::State& state) {
  GenericExtensionClient reader(quiet_logger(), false, connection_details());
  for (auto _ : state) {
    Json data = reader.read_secret();
    Json details = connection_details();
    benchmark::DoNotOptimize(data);
    benchmark::DoNotOptimize(details);
  }
}

// ---- gateway calls ----

// Construction with force: a new HTTPS session, one TLS handshake and the sign-in.
void BM_SignIn(benchmark::State& state) {
  for (auto _ : state) {
    GenericExtensionClient client(quiet_logger(), true, connection_details());
    benchmark::DoNotOptimize(client.token);
  }
}

void BM_ExecuteApi(benchmark::State& state) {
  const std::optional<double> before = handshakes();
  GenericExtensionClient client(quiet_logger(), true, connection_details());
  const Json request = status_request(client.token);
  for (auto _ : state) {
    Json answer = kelvane::extn::ClientTestAccess::execute(client, request);
    if (answer.is_null()) {
      state.SkipWithError("the gateway call failed");
      return;
    }
  }
  report_handshakes(state, before);
}

void BM_HostQuery(benchmark::State& state, Json (GenericExtensionClient::*query)()) {
  const std::optional<double> before = handshakes();
  GenericExtensionClient client(quiet_logger(), true, connection_details());
  for (auto _ : state) {
    Json value = (client.*query)();
    if (value.is_null()) {
      state.SkipWithError("the host query got no answer");
      return;
    }
  }
  report_handshakes(state, before);
}

// The floor: the same request body on one libcurl handle set up once.
class RawCurl {
 public:
  RawCurl() : curl_(curl_easy_init()) {
    if (curl_ == nullptr) throw std::runtime_error("curl_easy_init failed");
    url_ = gateway_url();
    ca_ = (kb::sandbox_dir() / "ca.pem").string();
    body_ = kelvane::common::dump_one_line(status_request("bench-session-token"));
    headers_ = curl_slist_append(nullptr, "Content-Type:");
    headers_ = curl_slist_append(headers_, "Expect:");
    const auto append = +[](char* data, size_t size, size_t count, void* target) -> size_t {
      static_cast<std::string*>(target)->append(data, size * count);
      return size * count;
    };
    const bool ok =
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str()) == CURLE_OK &&
        curl_easy_setopt(curl_, CURLOPT_POST, 1L) == CURLE_OK &&
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body_.data()) == CURLE_OK &&
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size())) == CURLE_OK &&
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_) == CURLE_OK &&
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, append) == CURLE_OK &&
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, static_cast<void*>(&answer_)) == CURLE_OK &&
        curl_easy_setopt(curl_, CURLOPT_CAINFO, ca_.c_str()) == CURLE_OK;
    if (!ok) throw std::runtime_error("cannot set up the libcurl handle");
  }
  ~RawCurl() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  RawCurl(const RawCurl&) = delete;
  RawCurl& operator=(const RawCurl&) = delete;

  /// One call; false when it failed or the answer was not 200.
  bool call() {
    answer_.clear();
    long status = 0;
    return curl_easy_perform(curl_) == CURLE_OK &&
           curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
  }

 private:
  CURL* curl_;
  curl_slist* headers_ = nullptr;
  std::string url_, ca_, body_, answer_;
};

void BM_RawCurl(benchmark::State& state) {
  std::optional<RawCurl> raw;
  try {
    raw.emplace();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  for (auto _ : state) {
    if (!raw->call()) {
      state.SkipWithError("the raw libcurl call failed");
      break;
    }
  }
}

// --kelvane_repeat=OP:N: a client (or the raw handle) made and one call done first, then
// N more calls, nothing else; callgrind's count of N+K calls minus that of N is K calls.
int repeat(std::string_view spec) {
  const auto colon = spec.find(':');
  if (colon == std::string_view::npos) {
    std::cerr << "kelvane_bench_client: --kelvane_repeat takes OP:N\n";
    return 2;
  }
  const std::string op(spec.substr(0, colon));
  const long count = std::stol(std::string(spec.substr(colon + 1)));
  if (op == "raw_curl") {
    RawCurl raw;
    for (long i = 0; i <= count; ++i) {
      if (!raw.call()) throw std::runtime_error("the raw libcurl call failed");
    }
    return 0;
  }
  GenericExtensionClient client(quiet_logger(), true, connection_details());
  const Json request = status_request(client.token);
  for (long i = 0; i <= count; ++i) {
    if (op == "execute_api") {
      if (kelvane::extn::ClientTestAccess::execute(client, request).is_null()) {
        throw std::runtime_error("the gateway call failed");
      }
    } else if (op == "get_hostname") {
      if (client.get_hostname().is_null()) throw std::runtime_error("the host query got no answer");
    } else {
      std::cerr << "kelvane_bench_client: unknown operation " << op << '\n';
      return 2;
    }
  }
  return 0;
}

// --kelvane_static_answer: the gateway's answer to the status query, with a session
// token, on one line: a server that gives this one answer to every call serves the
// sign-in and every status query.
int static_answer() {
  const kelvane::gateway::Vocabulary names = kelvane::gateway::extension_vocabulary();
  Json answer = kelvane::gateway::default_scenario(names, "bench-session-token")[names.url_system_status]["body"];
  answer["session"] = "bench-session-token";
  std::cout << answer.dump() << '\n';
  return 0;
}

BENCHMARK(BM_SecretEncode);
BENCHMARK(BM_SecretDecode);
BENCHMARK(BM_ReadSecret)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClientFromSecret)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClientFromSecretWithoutProbes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignIn)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExecuteApi)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_HostQuery, get_timezone, &GenericExtensionClient::get_timezone)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_HostQuery, get_full_platform_name, &GenericExtensionClient::get_full_platform_name)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_HostQuery, get_hostname, &GenericExtensionClient::get_hostname)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_HostQuery, get_ip, &GenericExtensionClient::get_ip)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_HostQuery, get_https_port, &GenericExtensionClient::get_https_port)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawCurl)->Unit(benchmark::kMicrosecond);

kb::Environment prepare(const fs::path& dir) {
  std::string ca = (dir / "ca.pem").string();
  if (const char* given = std::getenv("KELVANE_BENCH_GATEWAY_CA"); given && *given) {
    fs::copy_file(given, ca);
  } else {
    kelvane::gateway::load_or_create_ca(ca, (dir / "ca.key").string());
  }
  kb::write_plain(dir / "zep", "");
  kb::write_plain(dir / "extension.conf",
                  "[extension]\n"
                  "ca_file = " +
                      ca +
                      "\n"
                      "data_file = " +
                      (dir / "secret").string() +
                      "\n"
                      "file_kvn_running_in_zep = " +
                      (dir / "zep").string() +
                      "\n"
                      "file_kvn_running_in_kor = " +
                      (dir / "no-kor").string() +
                      "\n"
                      "kvn_container_gateway_ip = 127.0.0.1\n"
                      "kvn_container_user = bench\n"
                      "kvn_container_user_password = bench-password\n"
                      "api_default_protocol = https\n");
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  kb::write_script(bin / "ip", "printf '169.254.255.112/32 dev eth1 scope link\\n'\n");
  kb::write_script(bin / "systemctl", "printf 'kvn-docker-config.service enabled\\n'\n");
  const char* path = std::getenv("PATH");
  return {{"KELVANE_EXTENSION_CONF", (dir / "extension.conf").string()},
          {"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}};
}

}  // namespace

int main(int argc, char** argv) {
  try {
    constexpr std::string_view kRepeat = "--kelvane_repeat=";
    for (int i = 1; i < argc; ++i) {
      if (std::string_view(argv[i]) == "--kelvane_static_answer") return static_answer();
    }
    if (const int status = kb::run_in_sandbox(argv, "kelvane-bench", prepare); status >= 0) return status;
    ext::write_file(ext::DATA_FILE, encode_secret(sample_data()));
    for (int i = 1; i < argc; ++i) {
      if (std::string_view(argv[i]).substr(0, kRepeat.size()) == kRepeat) {
        return repeat(std::string_view(argv[i]).substr(kRepeat.size()));
      }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    gateway().in_process.reset();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "kelvane_bench_client: " << e.what() << '\n';
    return 1;
  }
}
