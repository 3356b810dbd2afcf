// qelmin extn: the host facts and the extension secret, through the client that the
// factory picks for this host. The clients log through the toolkit's logger (standard
// error and KELVANE_LOG_FILE, at KELVANE_LOG_LEVEL, like the agent commands), so
// standard output holds only the JSON that a command prints.
#include "command_module.hpp"

#include <kelvane/extn/client.hpp>
#include <kelvane/platform/extension.hpp>
#include <kelvane/platform/extension_standin.hpp>
#include <kelvane/platform/toolkit.hpp>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace kelvane::qelmin {
namespace {

// Counts the error lines that the clients log: a gateway call that failed in a
// foreseen way is logged and answered with none, which the command must not report as
// success.
class ErrorCount final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  std::size_t count() const noexcept { return count_.load(); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (msg.level >= spdlog::level::err) ++count_;
  }
  void flush_() override {}

 private:
  std::atomic<std::size_t> count_{0};
};

const std::shared_ptr<ErrorCount>& client_errors() {
  static const auto errors = std::make_shared<ErrorCount>();
  return errors;
}

kelvane::extn::Logger client_logger() {
  kelvane::extn::Logger logger = kelvane::toolkit::get_tvr_logger("qelmin.extn");
  if (verbose()) logger->set_level(spdlog::level::debug);
  auto& sinks = logger->sinks();
  if (std::find(sinks.begin(), sinks.end(), client_errors()) == sinks.end()) sinks.push_back(client_errors());
  return logger;
}

bool marker_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) && !ec;
}

// Runs `work` with the factory's client and signs out afterwards when the client
// signed in, also when `work` fails. Errors propagate and end the command with
// status 1.
void with_client(const ExtnOptions& options, const std::function<void(kelvane::extn::GenericExtensionClient&)>& work) {
  namespace e = kelvane::extension;
  kelvane::extn::ChosenClient chosen = [&] {
    try {
      return kelvane::extn::ExtensionClient::get_extension(client_logger(), options.force);
    } catch (const std::runtime_error& error) {
      // The library's message says only that the host cannot be reached; with no
      // marker at all, no connection was tried, so say what was looked for.
      if (e::settings_problem().empty() && !marker_exists(e::FILE_KVN_RUNNING_IN_KOR) &&
          !marker_exists(e::FILE_KVN_RUNNING_IN_ZEP)) {
        throw std::runtime_error(std::string(error.what()) + " (no host marker file: neither " +
                                 e::FILE_KVN_RUNNING_IN_KOR + " nor " + e::FILE_KVN_RUNNING_IN_ZEP + " exists)");
      }
      throw;
    }
  }();
  kelvane::extn::GenericExtensionClient& client = kelvane::extn::as_generic(chosen);
  try {
    work(client);
  } catch (...) {
    client.logout();
    throw;
  }
  client.logout();
}

}  // namespace

int run_extn_facts(const ExtnOptions& options) {
  with_client(options, [](kelvane::extn::GenericExtensionClient& client) {
    namespace e = kelvane::extension;
    kelvane::extn::Json out = kelvane::extn::Json::object();
    out[e::KEY_SD_IP] = client.get_ip();
    out[e::KEY_SD_HOSTNAME] = client.get_hostname();
    out[e::KEY_SD_FPN] = client.get_full_platform_name();
    out[e::KEY_SD_TZ] = client.get_timezone();
    out[e::KEY_SD_HTTPS_PORT] = client.get_https_port();
    std::cout << out.dump(4, ' ', true) << '\n' << std::flush;
    // Counted before the sign-out: a failed sign-out does not make the facts wrong.
    if (client_errors()->count() != 0) {
      throw std::runtime_error(
          "the host gateway did not give every fact (see the errors above): a fact it did not give is printed as "
          "null, the HTTPS port as 443");
    }
  });
  return 0;
}

int run_extn_create_secret(const ExtnOptions& options) {
  with_client(options, [](kelvane::extn::GenericExtensionClient& client) {
    // A client that answers from the secret file has no session: every query would
    // fail and the refresh would overwrite good facts with nulls.
    if (!client.has_session()) {
      throw std::runtime_error(
          "the extension secret file is in use and the client did not sign in, so it "
          "cannot refresh the facts; run again with --force to sign in to the host gateway");
    }
    client.create_secret();
    client_logger()->info("wrote the host's facts to the extension secret file {}", kelvane::extension::DATA_FILE);
  });
  return 0;
}

}  // namespace kelvane::qelmin
