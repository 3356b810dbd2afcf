// Constants, message texts and the configuration view. They live in one translation
// unit so that they are initialised in the order written: the paths from the root,
// then the view from the configuration path.
#include "toolkit_internal.hpp"

#include "common/kelvane_root.hpp"

#include <cstdio>
#include <stdexcept>
#include <string_view>

namespace kelvane::toolkit {

namespace detail {

namespace {

// Path constants enter shell command lines as they are, so the root may hold only
// characters that a POSIX shell takes literally, and must be absolute (a root that
// starts with "-" or "~" would read as an option or be expanded).
constexpr std::string_view kRootCharacters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._-+,@%:=";

// The root as the message shows it: printable ASCII as is, anything else as \xHH.
std::string shown(std::string_view root) {
  std::string out;
  for (const char byte : root) {
    const auto c = static_cast<unsigned char>(byte);
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

// Why the root is refused; empty when it is usable.
const std::string& root_refusal() {
  static const std::string refusal = [] {
    const std::string& setting = common::kelvane_root().setting;
    if (setting.front() != '/') return "KELVANE_ROOT '" + shown(setting) + "' is refused: it must be an absolute path";
    if (setting.find_first_not_of(kRootCharacters) != std::string::npos)
      return "KELVANE_ROOT '" + shown(setting) +
             "' is refused: it holds a blank or a character that a shell command line would "
             "not take literally (allowed: letters, digits and / . _ - + , @ % : =)";
    return std::string();
  }();
  return refusal;
}

}  // namespace

const std::string& root_dir() { return common::kelvane_root().path; }

void require_usable_root() {
  if (!root_refusal().empty()) throw std::runtime_error(root_refusal());
  require_usable_plan();
}

bool root_is_usable() { return root_refusal().empty(); }

std::string under_root(std::string_view relative) { return common::under_kelvane_root(relative); }

std::string root_path(std::string_view relative) {
  require_usable_root();
  return under_root(relative);
}

}  // namespace detail

using detail::under_root;

const std::string CONFIG_KEY_SERVER = "server";
const std::string CONFIG_KEY_CUSTOMER = "customer_key";
const std::string CONFIG_KEY_AGGR_URL = "aggregator_url";
const std::string CONFIG_KEY_VERSION = "version";
const std::string TESSIVAR_CONFIG_FILE = under_root("opt/tessivar/config/tessivar.ini");
const std::string TESSIVAR_USER_CONFIG_FILE = under_root("opt/kelvane/tessivar/manifest.ini");
const std::string TESSIVAR_TEMPLATE_FILE = under_root("opt/kelvane/tessivar/template.ini");
const std::string TESSIVAR_DB_FILE = under_root("opt/tessivar/data/tessivar.db");
const std::string TESSIVAR_CRON = under_root("etc/cron.d/tessivar");
const std::string TESSIVAR_USER = "tessivar";
const std::string TVR_AGENT_PY = under_root("opt/tessivar/bin/tvr_agent.py");
const std::string EXE_PYTHON = "python3";
const std::string EXE_BASH = "bash";
const std::string RPM_NAME = "tessivar-agent";
const std::string TMP_DIR = under_root("tmp/tvr_agent_install");
const std::string DEFAULT_AGENT_INSTALL_SCRIPT_URL = "https://downloads.tessivar.invalid/agent/install.sh";

const std::string MSG_AGENT_NOT_INSTALLED = "The tessivar agent is not installed.";
const std::string MSG_AGENT_NOT_CONFIGURED = "The tessivar agent is not configured.";
const std::string MSG_AGENT_REBUILD_METADATA = "Rebuilding the metadata of the tessivar agent.";
const std::string MSG_UPDATE_CUSTOMER_KEY = "Updating the customer key in {}";
const std::string MSG_ADD_DEFAULT_PLACEHOLDER = "Adding the default placeholders to {}";
const std::string MSG_POPULATE_FILE = "Populating {}";
const std::string MSG_UPDATE_NGINX_CERT_KEY = "Updating the web server certificate path in {}";
const std::string MSG_UPDATE_NGINX_CONSOLE_URL_KEY = "Updating the console URL in {}";
const std::string MSG_FILE_REMOVE = "Removing {}";
const std::string MSG_AGENT_INSTALL = "Installing the tessivar agent.";
const std::string MSG_AGENT_INSTALLED = "The tessivar agent is already installed and configured.";
const std::string MSG_FILE_DOES_NOT_EXIST = "The file {} does not exist.";
const std::string MSG_AGENT_INSTALL_SUCCESS = "The tessivar agent was installed successfully.";
const std::string MSG_AGENT_UNINSTALL = "Uninstalling the tessivar agent.";
const std::string MSG_AGENT_UNINSTALL_SUCCESS = "The tessivar agent was uninstalled successfully.";
const std::string MSG_AGENT_UNINSTALL_WARN =
    "This removes the tessivar agent, its configuration and its account from this host.";

std::shared_ptr<ConfigView> tvr_config = detail::load_config_view(TESSIVAR_CONFIG_FILE);

}  // namespace kelvane::toolkit
