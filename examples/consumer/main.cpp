// Asks the agent library whether the monitoring agent is configured, then builds an
// extension client from the extension secret file and prints the host facts it holds.
//
// Both libraries bind their platform layer when the program loads: the toolkit reads
// KELVANE_ROOT (the stand-in's sandbox root), the extension layer its settings file
// KELVANE_EXTENSION_CONF. Without a usable secret file the client signs in to the
// host's gateway instead.
#include <kelvane/extn/client.hpp>
#include <kelvane/handlers/agent.hpp>

#include <exception>
#include <iostream>

int main() {
  try {
    std::cout << "agent configured: " << (kelvane::agent::is_agent_configured() ? "yes" : "no") << '\n';

    kelvane::extn::GenericExtensionClient client(nullptr, false, kelvane::extn::get_default_extension_details());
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
