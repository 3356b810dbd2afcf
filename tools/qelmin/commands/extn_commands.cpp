// qelmin extn: the host facts and the extension secret, through the client that the
// factory picks for this host. The clients log through the toolkit's logger (standard
// error and KELVANE_LOG_FILE, at KELVANE_LOG_LEVEL, like the agent commands), so
// standard output holds only the JSON that a command prints.
#include "command_module.hpp"

#include <kelvane/extn/client.hpp>
#include <kelvane/platform/extension.hpp>
#include <kelvane/platform/extension_standin.hpp>
#include <kelvane/platform/toolkit.hpp>

#include <spdlog/spdlog.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace kelvane::qelmin {
namespace {

kelvane::extn::Logger client_logger() {
  kelvane::extn::Logger logger = kelvane::toolkit::get_tvr_logger("qelmin.extn");
  if (verbose()) logger->set_level(spdlog::level::debug);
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
