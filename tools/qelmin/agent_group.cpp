// qelmin agent ...: one subcommand per agent command handler.
#include "command_groups.hpp"
#include "dry_run.hpp"

#include <kelvane/handlers/agent.hpp>
#include <kelvane/platform/toolkit.hpp>

#include "common/fd.hpp"
#include "common/file_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace kelvane::qelmin {
namespace {

struct AgentOptions {
  agent::CommandArgs args;
  bool no_configure = false;
  std::string input_manifest;
  std::string customer_key;
  std::string customer_key_file;
  bool dry_run = false;
  bool dry_run_json = false;
  double lock_timeout = -1;  ///< seconds; negative: the library's default
};

constexpr const char* kLockTimeoutHelp =
    "Seconds to wait while another agent install, refresh-config or uninstall holds the host's "
    "lock (default 600, long enough for one install; 0 fails at once)";

// --lock-timeout SECONDS on a lifecycle command.
void add_lock_timeout(CLI::App* command, AgentOptions& opts) {
  command->add_option("--lock-timeout", opts.lock_timeout, kLockTimeoutHelp)
      ->check(CLI::Range(0.0, 7.0 * 24 * 3600))
      ->type_name("SECONDS");
}

void apply_lock_timeout(const AgentOptions& opts) {
  if (opts.lock_timeout < 0) return;
  agent::set_command_lock_timeout(std::chrono::milliseconds(static_cast<long long>(opts.lock_timeout * 1000.0)));
}

constexpr const char* kJsonHelp = "With --dry-run: print the plan as one JSON object, secrets masked as in the text";

constexpr const char* kDryRunHelp =
    "Change nothing: run the command on a private copy of the agent's files, then show the "
    "command lines it would run on the host, the changes it would make to the files and what it "
    "would report; the exit status is the command's";

// Whether this run is the operator's dry run (the plan is made by a child qelmin).
bool plans(const AgentOptions& opts) { return opts.dry_run && !in_dry_run_child(); }

// The customer key that the install would use, so that the plan can mask it wherever
// it shows: the one given, or the input manifest's.
std::optional<std::string> key_to_mask(const agent::CommandArgs& args) {
  if (!args.input_manifest) return args.customer_key;
  try {
    return toolkit::GenericConfigReader().reader_ini({*args.input_manifest}).get("agent", "customer_key");
  } catch (const std::exception&) {
    return std::nullopt;  // the command itself reports what is wrong with the file
  }
}

// True when `text` is well-formed UTF-8: no stray continuation byte, no overlong
// form, no surrogate, nothing beyond U+10FFFF.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    unsigned min = 0;
    unsigned code = 0;
    if (byte < 0x80) {
      ++i;
      continue;
    } else if ((byte & 0xE0) == 0xC0) {
      length = 2, min = 0x80, code = byte & 0x1Fu;
    } else if ((byte & 0xF0) == 0xE0) {
      length = 3, min = 0x800, code = byte & 0x0Fu;
    } else if ((byte & 0xF8) == 0xF0) {
      length = 4, min = 0x10000, code = byte & 0x07u;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3Fu);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// The longest customer key taken. Real keys are some tens of bytes; the installer
// gets the key as one argument of its command line, and the kernel refuses an argument
// of 128 KiB or more ("Argument list too long") only after the manifest was copied and
// filled.
constexpr std::size_t kMaxCustomerKeyBytes = 4096;

std::string too_long() { return "is longer than " + std::to_string(kMaxCustomerKeyBytes) + " bytes"; }

// Why `key` cannot be a customer key, or "" when it can. The installer gets it as one
// argument and the manifest holds it as one INI value: neither survives an empty key,
// a line break or a NUL, and the INI files are UTF-8. The key itself is never shown.
std::string customer_key_problem(std::string_view key) {
  if (key.empty()) return "is empty";
  if (key.size() > kMaxCustomerKeyBytes) return too_long();
  if (key.find_first_of("\r\n") != std::string_view::npos) return "holds a line break";
  if (key.find('\0') != std::string_view::npos) return "holds a NUL character";
  if (!is_valid_utf8(key)) return "is not valid UTF-8";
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
  install->add_flag("--preserve-server-key", opts->args.preserve_server_key, "Keep the server key of the manifest");
  CLI::Option* install_dry = install->add_flag("--dry-run", opts->dry_run, kDryRunHelp);
  install->add_flag("--json", opts->dry_run_json, kJsonHelp)->needs(install_dry);
  add_lock_timeout(install, *opts);
  install->callback([opts, install, &exit_status] {
    opts->args.configure_agent = !opts->no_configure;
    if (install->count("--input-manifest") > 0) opts->args.input_manifest = opts->input_manifest;
    if (install->count("--customer-key") > 0) {
      if (const std::string problem = customer_key_problem(opts->customer_key); !problem.empty())
        throw CLI::ValidationError("--customer-key", "the customer key " + problem);
      opts->args.customer_key = opts->customer_key;
    }
    if (install->count("--customer-key-file") > 0)
      opts->args.customer_key = read_customer_key_file(opts->customer_key_file);
    // An input manifest's key is held to the same length, before the manifest is
    // copied; what else is wrong with the file, the command itself reports.
    if (opts->args.input_manifest) {
      if (const auto manifest_key = key_to_mask(opts->args);
          manifest_key && manifest_key->size() > kMaxCustomerKeyBytes)
        throw std::runtime_error("the customer key in input manifest " + *opts->args.input_manifest + " " + too_long());
    }
    if (plans(*opts)) {
      exit_status = run_dry("agent install", key_to_mask(opts->args), opts->dry_run_json);
      return;
    }
    apply_lock_timeout(*opts);
    agent::agent_install(opts->args);
  });

  CLI::App* refresh = group->add_subcommand("refresh-config", "Regenerate the configuration of the installed agent");
  refresh->add_flag("--force", opts->args.force, "Restore the template's postgresql section first");
  refresh->add_flag("--skip-rebuild-metadata", opts->args.is_skip_rebuild_metadata,
                    "Do not have the agent rebuild its metadata afterwards");
  CLI::Option* refresh_dry = refresh->add_flag("--dry-run", opts->dry_run, kDryRunHelp);
  refresh->add_flag("--json", opts->dry_run_json, kJsonHelp)->needs(refresh_dry);
  add_lock_timeout(refresh, *opts);
  refresh->callback([opts, &exit_status] {
    if (plans(*opts)) {
      exit_status = run_dry("agent refresh-config", std::nullopt, opts->dry_run_json);
      return;
    }
    apply_lock_timeout(*opts);
    agent::agent_refresh_config(opts->args);
  });

  CLI::App* uninstall = group->add_subcommand("uninstall", "Uninstall the agent");
  uninstall->add_flag("--interactive", opts->args.interactive, "Ask for confirmation first");
  CLI::Option* uninstall_dry = uninstall->add_flag("--dry-run", opts->dry_run, kDryRunHelp);
  uninstall->add_flag("--json", opts->dry_run_json, kJsonHelp)->needs(uninstall_dry);
  add_lock_timeout(uninstall, *opts);
  uninstall->callback([opts, &exit_status] {
    if (plans(*opts)) {
      exit_status = run_dry("agent uninstall", std::nullopt, opts->dry_run_json);
      return;
    }
    apply_lock_timeout(*opts);
    agent::agent_uninstall(opts->args);
  });

  group->add_subcommand("show-details", "Print the agent's configuration without its secrets")->callback([opts] {
    agent::agent_show_details(opts->args);
  });

  group->add_subcommand("rebuild-metadata", "Have the agent rebuild its metadata")->callback([opts] {
    agent::agent_rebuild_metadata(opts->args);
  });

  add_agent_status(group, exit_status);
}

}  // namespace kelvane::qelmin
