// qelmin: the administration tool of the platform, as far as the agent and the
// extension client are concerned. Each subcommand calls one library operation; the
// process's exit status is the handler's.
#include "commands.hpp"

#include <CLI/CLI.hpp>

#include <exception>
#include <iostream>

namespace {

int run(int argc, char** argv) {
  CLI::App app{"qelmin: administration tool of the kelvane platform"};
  app.name("qelmin");
  app.require_subcommand(1, 1);
  app.footer(
      "Exit status: 0 on success, 1 when a command fails or finds the agent in the wrong\n"
      "state, 2 for a bad command line.");

  int exit_status = 0;
  kelvane::qelmin::add_agent_commands(app, exit_status);
  kelvane::qelmin::add_extn_commands(app, exit_status);
  kelvane::qelmin::add_platform_commands(app, exit_status);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help prints and exits 0; any other parse error prints its message and exits 2.
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "qelmin: error: " << e.what() << '\n';
    return 1;
  }
  std::cout.flush();
  return exit_status;
}

}  // namespace

int main(int argc, char** argv) {
  // What escapes the command (setting up the command line itself, writing a message)
  // still ends the process with a status, never with std::terminate.
  try {
    return run(argc, argv);
  } catch (...) {
    return 1;
  }
}
