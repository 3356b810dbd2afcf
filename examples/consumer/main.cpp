// Asks the agent library whether the monitoring agent is configured, then builds an
// extension client from the extension secret file and prints the host facts it holds.
//
// Both libraries bind their platform layer when the program loads: the toolkit reads
// KELVANE_ROOT (the stand-in's sandbox root), the extension layer its settings file
// KELVANE_EXTENSION_CONF. Without a usable secret file the client signs in to the
// host's gateway instead; the program says first which gateway that is, and why.
#include <kelvane/extn/client.hpp>
#include <kelvane/handlers/agent.hpp>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

namespace {

// Why the layer gives the gateway it gives, as the stand-in layer finds its settings (a
// platform's own layer has its own): the file named by KELVANE_EXTENSION_CONF, else
// etc/kelvane/extension.conf under KELVANE_ROOT; with neither, its built-in values.
std::string gateway_origin() {
  if (const char* named = std::getenv("KELVANE_EXTENSION_CONF"); named && *named) {
    return std::string("the settings file ") + named +
           " (named by KELVANE_EXTENSION_CONF; built-in values where it names none)";
  }
  const char* root = std::getenv("KELVANE_ROOT");
  const std::filesystem::path file = std::filesystem::path(root && *root ? root : "/") / "etc/kelvane/extension.conf";
  std::error_code ec;
  if (std::filesystem::exists(file, ec))
    return "the settings file " + file.string() + " (built-in values where it names none)";
  return "the layer's built-in address: no settings file (KELVANE_EXTENSION_CONF is not set and " + file.string() +
         " does not exist)";
}

}  // namespace

int main() {
  try {
    std::cout << "agent configured: " << (kelvane::agent::is_agent_configured() ? "yes" : "no") << '\n';

    const kelvane::extn::Json details = kelvane::extn::get_default_extension_details();
    // Said before the client is made: without a usable secret file it signs in there.
    std::cout << "gateway: " << details.value("gateway_protocol", "") << "://" << details.value("ip_address", "") << ':'
              << details.value("gateway_port", 0) << ", from " << gateway_origin() << '\n';
    kelvane::extn::GenericExtensionClient client(nullptr, false, details);
    std::cout << "answers from: " << (client.session ? "the gateway" : "the secret file") << '\n';
    std::cout << "hostname: " << client.get_hostname().dump() << '\n';
    std::cout << "platform: " << client.get_full_platform_name().dump() << '\n';
    std::cout << "timezone: " << client.get_timezone().dump() << '\n';
    std::cout << "ip: " << client.get_ip().dump() << '\n';
    std::cout << "https port: " << client.get_https_port().dump() << '\n';
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "kelvane-consumer: " << e.what() << '\n';
    return 1;
  }
}
