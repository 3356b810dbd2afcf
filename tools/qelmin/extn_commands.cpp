// qelmin extn: the host facts and the extension secret, through the client that the
// factory picks for this host. The clients log to standard error, so standard output
// holds only the JSON that a command prints.
#include "commands.hpp"

#include <kelvane/extn/client.hpp>
#include <kelvane/platform/extension.hpp>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>

namespace kelvane::qelmin {
namespace {

struct ExtnOptions {
  bool force = false;
  bool verbose = false;
};

kelvane::extn::Logger stderr_logger(bool verbose) {
  auto logger = std::make_shared<spdlog::logger>(
      "qelmin-extn", std::make_shared<spdlog::sinks::stderr_sink_mt>());
  logger->set_level(verbose ? spdlog::level::debug : spdlog::level::info);
  logger->flush_on(spdlog::level::trace);
  return logger;
}

// Runs `work` with the factory's client and signs out afterwards when the client
// signed in, also when `work` fails. Errors end the command with status 1.
void with_client(const ExtnOptions& options, int& exit_status,
                 const std::function<void(kelvane::extn::GenericExtensionClient&)>& work) {
  try {
    kelvane::extn::ChosenClient chosen =
        kelvane::extn::ExtensionClient::get_extension(stderr_logger(options.verbose),
                                                      options.force);
    kelvane::extn::GenericExtensionClient& client = kelvane::extn::as_generic(chosen);
    try {
      work(client);
    } catch (...) {
      client.logout();
      throw;
    }
    client.logout();
    exit_status = 0;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "qelmin: " << e.what() << '\n';
    exit_status = 1;
  }
}

void add_common_flags(CLI::App* command, ExtnOptions& options) {
  command->add_flag("--force", options.force,
                    "Ignore the extension secret file and sign in to the host gateway");
  command->add_flag("-v,--verbose", options.verbose, "Log the client's debug messages");
}

}  // namespace

void add_extn_commands(CLI::App& app, int& exit_status) {
  CLI::App* group = app.add_subcommand(
      "extn", "Talk to the host appliance through the extension client (KOR or ZEP host)");
  group->require_subcommand(1, 1);

  auto facts_options = std::make_shared<ExtnOptions>();
  CLI::App* facts = group->add_subcommand(
      "facts", "Print the host's address, host name, platform name, time zone and HTTPS port "
               "as one JSON object");
  add_common_flags(facts, *facts_options);
  facts->callback([facts_options, &exit_status] {
    with_client(*facts_options, exit_status, [](kelvane::extn::GenericExtensionClient& client) {
      namespace e = kelvane::extension;
      kelvane::extn::Json out = kelvane::extn::Json::object();
      out[e::KEY_SD_IP] = client.get_ip();
      out[e::KEY_SD_HOSTNAME] = client.get_hostname();
      out[e::KEY_SD_FPN] = client.get_full_platform_name();
      out[e::KEY_SD_TZ] = client.get_timezone();
      out[e::KEY_SD_HTTPS_PORT] = client.get_https_port();
      std::cout << out.dump(4, ' ', true) << '\n' << std::flush;
    });
  });

  auto secret_options = std::make_shared<ExtnOptions>();
  CLI::App* secret = group->add_subcommand(
      "create-secret", "Ask the host for its facts and store them in the extension secret file");
  add_common_flags(secret, *secret_options);
  secret->callback([secret_options, &exit_status] {
    with_client(*secret_options, exit_status, [](kelvane::extn::GenericExtensionClient& client) {
      // A client that answers from the secret file has no session: every query would
      // fail and the refresh would overwrite good facts with nulls.
      if (!client.session) {
        throw std::runtime_error(
            "the extension secret file is in use and the client did not sign in, so it "
            "cannot refresh the facts; run again with --force to sign in to the host gateway");
      }
      client.create_secret();
    });
  });
}

}  // namespace kelvane::qelmin
