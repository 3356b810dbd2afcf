// kelvane-gateway: the local HTTPS JSON-RPC gateway as a program, for the demo and
// the benchmarks. Prints "listening HOST:PORT" once it accepts connections, writes
// the CA certificate and the port into the state directory, and serves until
// SIGINT or SIGTERM. Exit status: 0 after a stop signal, 1 when it cannot serve (a
// port that cannot be bound, bad extension settings), 2 for a bad command line.
#include "extension_vocabulary.hpp"
#include "gateway.hpp"

#include <kelvane/platform/extension.hpp>
#include <kelvane/platform/extension_standin.hpp>

#include <openssl/rand.h>
#include <CLI/CLI.hpp>

#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {

std::string random_token() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("cannot draw a session token");
  static const char* digits = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += digits[b >> 4];
    token += digits[b & 15];
  }
  return token;
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

int serve(int argc, char** argv) {
  CLI::App app{"kelvane-gateway: a local HTTPS JSON-RPC gateway with scripted answers"};
  std::string host = "127.0.0.1";
  int port = 0;
  std::string state_dir = ".";
  std::string scenario_file;
  std::string log_file;
  app.add_option("--host", host, "Address to listen on")->capture_default_str();
  app.add_option("--port", port, "Port to listen on; 0 picks a free one")
      ->capture_default_str()
      ->check(CLI::Range(0, 65535));
  app.add_option("--state-dir", state_dir, "Directory for ca.pem, ca.key (reused when present) and port")
      ->capture_default_str();
  app.add_option("--scenario", scenario_file, "JSON scenario: answers keyed by url, merged over the default one");
  app.add_option("--log", log_file, "Append one JSON line per request (secrets hidden)");
  bool no_record = false;
  app.add_flag("--no-record", no_record, "Keep no requests in memory (for benchmarks)");
  app.set_version_flag("--version", std::string("kelvane-gateway ") + KELVANE_VERSION);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version print and exit 0; a bad command line exits 2.
    return app.exit(e) == 0 ? 0 : 2;
  }

  try {
    // The answers speak the extension layer's vocabulary: its settings must hold.
    kelvane::extension::check_settings();

    // Block the stop signals before any thread starts, so that only sigwait sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    const std::filesystem::path dir(state_dir);
    std::filesystem::create_directories(dir);
    kelvane::gateway::Json scenario =
        kelvane::gateway::default_scenario(kelvane::gateway::extension_vocabulary(), random_token());
    if (!scenario_file.empty()) {
      std::ifstream in(scenario_file);
      if (!in) throw std::runtime_error("cannot open the scenario " + scenario_file);
      const kelvane::gateway::Json custom = kelvane::gateway::Json::parse(in);
      if (!custom.is_object()) throw std::runtime_error("the scenario " + scenario_file + " is not a JSON object");
      for (auto it = custom.begin(); it != custom.end(); ++it) scenario[it.key()] = it.value();
    }

    kelvane::gateway::Gateway::Options options;
    options.host = host;
    options.port = port;
    options.ca_cert_file = (dir / "ca.pem").string();
    options.ca_key_file = (dir / "ca.key").string();
    options.scenario = std::move(scenario);
    options.log_file = log_file;
    options.record_requests = !no_record;
    kelvane::gateway::Gateway gateway(std::move(options));

    write_text(dir / "port", std::to_string(gateway.port()) + "\n");
    std::cout << "listening " << host << ":" << gateway.port() << std::endl;

    int received = 0;
    sigwait(&signals, &received);
    gateway.stop();
    std::cout << "stopped: " << gateway.connections() << " connections, " << gateway.answered() << " requests"
              << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "kelvane-gateway: " << e.what() << '\n';
    return 1;
  }
}

int main(int argc, char** argv) {
  try {
    return serve(argc, argv);
  } catch (...) {
    return 1;
  }
}
