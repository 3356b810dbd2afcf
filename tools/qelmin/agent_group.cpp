// qelmin agent ...: one subcommand per agent command handler. The customer key is
// checked here, before the command module is asked to run anything.
#include "command_groups.hpp"
#include "commands_loader.hpp"

#include "common/fd.hpp"
#include "common/unicode.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvane::qelmin {
namespace {

struct AgentOptions {
  InstallOptions install;
  RefreshOptions refresh;
  UninstallOptions uninstall;
  StatusOptions status;
  bool no_configure = false;
  std::string input_manifest;
  std::string customer_key;
  std::string customer_key_file;
};

constexpr const char* kLockTimeoutHelp =
    "Seconds to wait while another agent install, refresh-config or uninstall holds the host's "
    "lock (default 600, long enough for one install; 0 fails at once)";

// --lock-timeout SECONDS on a lifecycle command.
void add_lock_timeout(CLI::App* command, LifecycleOptions& opts) {
  command->add_option("--lock-timeout", opts.lock_timeout, kLockTimeoutHelp)
      ->check(CLI::Range(0.0, 7.0 * 24 * 3600))
      ->type_name("SECONDS");
}

constexpr const char* kJsonHelp = "With --dry-run: print the plan as one JSON object, secrets masked as in the text";

constexpr const char* kDryRunHelp =
    "Change nothing: run the command on a private copy of the agent's files, then show the "
    "command lines it would run on the host, the changes it would make to the files and what it "
    "would report; the exit status is the command's";

// Why `key` cannot be a customer key, or "" when it can. The installer gets it as one
// argument and the manifest holds it as one INI value: neither survives an empty key,
// a line break or a NUL, and the INI files are UTF-8. The key itself is never shown.
std::string customer_key_problem(std::string_view key) {
  if (key.empty()) return "is empty";
  if (key.size() > kMaxCustomerKeyBytes) return customer_key_too_long();
  if (key.find_first_of("\r\n") != std::string_view::npos) return "holds a line break";
  if (key.find('\0') != std::string_view::npos) return "holds a NUL character";
  if (!unicode::is_valid_utf8(key)) return "is not valid UTF-8";
  return "";
}

// The key file holds the key alone; one trailing line break (LF or CRLF) is dropped.
std::string read_customer_key_file(const std::string& path) {
  // Opened as it is, so that a pipe (a process substitution, say) works as well.
  const common::Fd in(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
  if (!in) throw std::runtime_error("cannot read customer key file " + path);
  // Read no further than a key of the longest length with its line break, and one
  // byte more to tell that it is longer: a huge file or an endless pipe is refused
  // without being held.
  std::string key(kMaxCustomerKeyBytes + 3, '\0');
  std::size_t got = 0;
  while (got < key.size()) {
    const ssize_t n = ::read(in.get(), key.data() + got, key.size() - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("cannot read customer key file " + path);
    }
    got += static_cast<std::size_t>(n);
  }
  key.resize(got);
  if (!key.empty() && key.back() == '\n') key.pop_back();
  if (!key.empty() && key.back() == '\r') key.pop_back();
  if (const std::string problem = customer_key_problem(key); !problem.empty())
    throw std::runtime_error("the customer key in file " + path + " " + problem);
  return key;
}

// --dry-run and --json on a lifecycle command.
void add_dry_run(CLI::App* command, LifecycleOptions& opts) {
  CLI::Option* dry = command->add_flag("--dry-run", opts.dry_run, kDryRunHelp);
  command->add_flag("--json", opts.dry_run_json, kJsonHelp)->needs(dry);
}

// qelmin agent status, whose exit status tells the agent's state.
void add_agent_status(CLI::App* group, StatusOptions& opts, int& exit_status) {
  CLI::App* status = group->add_subcommand("status", "Show the agent's state on this host, changing nothing");
  status->add_flag("--json", opts.json, "Print one JSON object instead of one line per fact");
  status->footer(
      "Exit status: 0 when the agent is installed and configured, 1 when it is installed but\n"
      "not configured, 3 when it is not installed, 4 when its state cannot be determined,\n"
      "2 for a bad command line. The customer key and the server entry are shown as present\n"
      "or absent only.");
  status->callback([&opts, &exit_status] { finish(commands().agent_status(opts), exit_status); });
}

}  // namespace

void add_agent_group(CLI::App& app, int& exit_status) {
  CLI::App* group = app.add_subcommand("agent", "Manage the tessivar monitoring agent");
  group->require_subcommand(1, 1);
  auto opts = std::make_shared<AgentOptions>();

  CLI::App* install = group->add_subcommand("install", "Install and configure the agent");
  install->add_flag("--no-configure", opts->no_configure,
                    "Install without configuring; prepare the machine for cloning");
  install->add_option("--input-manifest", opts->input_manifest,
                      "INI manifest to start from instead of the template; its agent/customer_key "
                      "supplies the customer key");
  CLI::Option* key =
      install->add_option("--customer-key", opts->customer_key,
                          "Customer key (visible to other users in the process list: prefer --customer-key-file)");
  install->add_option("--customer-key-file", opts->customer_key_file, "File holding the customer key")
      ->check(CLI::ExistingFile)
      ->excludes(key);
  install->add_flag("--preserve-server-key", opts->install.preserve_server_key, "Keep the server key of the manifest");
  add_dry_run(install, opts->install.lifecycle);
  add_lock_timeout(install, opts->install.lifecycle);
  install->callback([opts, install, &exit_status] {
    InstallOptions& args = opts->install;
    args.configure_agent = !opts->no_configure;
    if (install->count("--input-manifest") > 0) args.input_manifest = opts->input_manifest;
    if (install->count("--customer-key") > 0) {
      if (const std::string problem = customer_key_problem(opts->customer_key); !problem.empty())
        throw CLI::ValidationError("--customer-key", "the customer key " + problem);
      args.customer_key = opts->customer_key;
    }
    if (install->count("--customer-key-file") > 0) args.customer_key = read_customer_key_file(opts->customer_key_file);
    finish(commands().agent_install(args), exit_status);
  });

  CLI::App* refresh = group->add_subcommand("refresh-config", "Regenerate the configuration of the installed agent");
  refresh->add_flag("--force", opts->refresh.force, "Restore the template's postgresql section first");
  refresh->add_flag("--skip-rebuild-metadata", opts->refresh.skip_rebuild_metadata,
                    "Do not have the agent rebuild its metadata afterwards");
  add_dry_run(refresh, opts->refresh.lifecycle);
  add_lock_timeout(refresh, opts->refresh.lifecycle);
  refresh->callback([opts, &exit_status] { finish(commands().agent_refresh_config(opts->refresh), exit_status); });

  CLI::App* uninstall = group->add_subcommand("uninstall", "Uninstall the agent");
  uninstall->add_flag("--interactive", opts->uninstall.interactive, "Ask for confirmation first");
  add_dry_run(uninstall, opts->uninstall.lifecycle);
  add_lock_timeout(uninstall, opts->uninstall.lifecycle);
  uninstall->callback([opts, &exit_status] { finish(commands().agent_uninstall(opts->uninstall), exit_status); });

  group->add_subcommand("show-details", "Print the agent's configuration without its secrets")
      ->callback([&exit_status] { finish(commands().agent_show_details(), exit_status); });

  group->add_subcommand("rebuild-metadata", "Have the agent rebuild its metadata")->callback([&exit_status] {
    finish(commands().agent_rebuild_metadata(), exit_status);
  });

  add_agent_status(group, opts->status, exit_status);
}

}  // namespace kelvane::qelmin
