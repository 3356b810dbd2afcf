// Constants, message texts and the configuration view. They live in one translation
// unit so that they are initialised in the order written: the paths from the root,
// then the view from the configuration path.
#include "toolkit_internal.hpp"

#include <cstdlib>

namespace kelvane::toolkit {

namespace detail {

const std::string& root_dir() {
  static const std::string root = [] {
    const char* env = std::getenv("KELVANE_ROOT");
    std::string value = (env && *env) ? env : "/";
    while (!value.empty() && value.back() == '/') value.pop_back();
    return value;
  }();
  return root;
}

std::string under_root(std::string_view relative) {
  std::string path = root_dir();
  path += '/';
  path += relative;
  return path;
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
const std::string DEFAULT_AGENT_INSTALL_SCRIPT_URL =
    "https://downloads.tessivar.invalid/agent/install.sh";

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
