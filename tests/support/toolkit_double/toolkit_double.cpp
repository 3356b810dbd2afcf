// The recording toolkit double. Everything lives in this one translation unit so that
// its globals are initialised in the order written: the state, the root directory,
// the path constants under it, then the configuration view.
#include "toolkit_double.hpp"

#include "common/atomic_file.hpp"
#include "common/file_read.hpp"
#include "common/ini/ini.hpp"
#include "common/process.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <unistd.h>

namespace kelvane::toolkit_double {

namespace {

namespace fs = std::filesystem;

struct State {
  Script script;
  std::vector<Call> calls;
  std::vector<LogLine> log_lines;
  std::vector<std::string> command_output;
  std::map<std::string, toolkit::Logger, std::less<>> loggers;
  int generated = 0;
};

State& state() {
  static State instance;
  return instance;
}

std::string render(bool flag) { return flag ? "true" : "false"; }
std::string render(const toolkit::Logger& logger) { return logger ? logger->name() : "none"; }

std::string render(const toolkit::ConfigView& view) {
  std::string out;
  for (const auto& [name, section] : view.sections()) {
    if (!out.empty()) out += ' ';
    out += '[' + name + ']';
    for (const auto& [key, value] : section) out += ' ' + key + '=' + value;
  }
  return out;
}

// Records the call, then throws when the script says this call fails.
void record(std::string name, std::vector<std::string> args = {}) {
  state().calls.push_back({name, std::move(args)});
  if (state().script.failing.count(name) != 0) {
    throw std::runtime_error("toolkit double: scripted failure of " + name);
  }
}

// Runs (or pretends to run) `cmd`; a non-zero status throws unless tolerated.
int run_command(const std::string& cmd, bool tolerated) {
  int status = state().script.command_status;
  const auto scripted = state().script.program_status.find(cmd.substr(0, cmd.find(' ')));
  if (scripted != state().script.program_status.end()) {
    status = scripted->second;
  } else if (state().script.run_commands) {
    common::ProcessResult result = common::run_shell_capture(cmd);
    state().command_output.push_back(result.out + result.err);
    status = result.status;
  }
  if (status != 0 && !tolerated) {
    throw std::runtime_error("double: command " + cmd.substr(0, cmd.find(' ')) + " ended with exit status " +
                             std::to_string(status));
  }
  return status;
}

// Captures every line with its level; the text is the message alone, unformatted.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    state().log_lines.push_back({msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                                 std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}
};

// The private root: made at load, removed at exit by the process that made it (a
// forked death-test child must not remove its parent's directory).
class Root {
 public:
  Root() : owner_(::getpid()) {
    std::string name = (fs::temp_directory_path() / "kelvane-double-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "toolkit double: mkdtemp " + name);
    }
    path_ = name;
    make_subdirectories();
  }
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;
  ~Root() {
    if (::getpid() != owner_) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }

  const std::string& path() const { return path_; }
  std::string under(const std::string& relative) const { return path_ + "/" + relative; }

  void empty() const {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(path_, ignored)) fs::remove_all(entry.path(), ignored);
    make_subdirectories();
  }

 private:
  void make_subdirectories() const {
    for (const char* dir : {"etc/tessivar", "opt/tessivar", "var/tessivar", "tmp"}) {
      fs::create_directories(fs::path(path_) / dir);
    }
  }

  pid_t owner_;
  std::string path_;
};

const Root& the_root() {
  static const Root instance;
  return instance;
}

bool under_root(const std::string& path) {
  const std::string prefix = the_root().path() + "/";
  return path.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const Call& call) {
  out << call.name << '(';
  for (std::size_t i = 0; i < call.args.size(); ++i) out << (i ? ", " : "") << '"' << call.args[i] << '"';
  return out << ')';
}

std::ostream& operator<<(std::ostream& out, const LogLine& line) {
  return out << '[' << spdlog::level::to_string_view(line.level).data() << "] " << line.text;
}

Script& script() { return state().script; }
const std::vector<Call>& calls() { return state().calls; }
const std::vector<LogLine>& log_lines() { return state().log_lines; }
const std::vector<std::string>& command_output() { return state().command_output; }
const std::string& root() { return the_root().path(); }

std::vector<std::string> call_names() {
  std::vector<std::string> names;
  for (const Call& call : state().calls) names.push_back(call.name);
  return names;
}

std::vector<Call> calls_named(const std::string& name) {
  std::vector<Call> found;
  for (const Call& call : state().calls) {
    if (call.name == name) found.push_back(call);
  }
  return found;
}

bool logged_anywhere(const std::string& text) {
  for (const LogLine& line : state().log_lines) {
    if (line.text.find(text) != std::string::npos) return true;
  }
  return false;
}

std::string generated_password(int number) { return "S3CRET-generated-" + std::to_string(number); }

void reset() {
  State& s = state();
  s.script = Script{};
  s.calls.clear();
  s.log_lines.clear();
  s.command_output.clear();
  s.generated = 0;
  if (toolkit::tvr_config) toolkit::tvr_config->sections().clear();
  the_root().empty();
}

}  // namespace kelvane::toolkit_double

namespace kelvane::toolkit {

using toolkit_double::record;
using toolkit_double::render;
using toolkit_double::state;

// Values differ from the literal names on purpose, so that a caller that writes a
// literal instead of the constant is caught.
const std::string CONFIG_KEY_SERVER = "tvr_server";
const std::string CONFIG_KEY_CUSTOMER = "tvr_customer_key";
const std::string CONFIG_KEY_AGGR_URL = "tvr_aggr_url";
const std::string CONFIG_KEY_VERSION = "tvr_version";
const std::string TESSIVAR_CONFIG_FILE = toolkit_double::the_root().under("etc/tessivar/agent.ini");
const std::string TESSIVAR_USER_CONFIG_FILE = toolkit_double::the_root().under("opt/tessivar/manifest.ini");
const std::string TESSIVAR_TEMPLATE_FILE = toolkit_double::the_root().under("opt/tessivar/template.ini");
const std::string TESSIVAR_DB_FILE = toolkit_double::the_root().under("var/tessivar/agent.db");
const std::string TESSIVAR_CRON = toolkit_double::the_root().under("etc/tessivar/agent.cron");
const std::string TESSIVAR_USER = "tvr-user";
const std::string TVR_AGENT_PY = toolkit_double::the_root().under("opt/tessivar/tvr_agent.py");
const std::string EXE_PYTHON = "/usr/bin/tvr-python";
const std::string EXE_BASH = "/usr/bin/tvr-bash";
const std::string RPM_NAME = "tvr-agent-rpm";
const std::string TMP_DIR = toolkit_double::the_root().under("tmp/tvr_install");
const std::string DEFAULT_AGENT_INSTALL_SCRIPT_URL = "https://downloads.invalid/tvr/install.sh";

const std::string MSG_AGENT_NOT_INSTALLED = "double: agent not installed";
const std::string MSG_AGENT_NOT_CONFIGURED = "double: agent not configured";
const std::string MSG_AGENT_REBUILD_METADATA = "double: rebuilding metadata";
const std::string MSG_UPDATE_CUSTOMER_KEY = "double: customer key into <{}>";
const std::string MSG_ADD_DEFAULT_PLACEHOLDER = "double: default section into <{}>";
const std::string MSG_POPULATE_FILE = "double: populating <{}>";
const std::string MSG_UPDATE_NGINX_CERT_KEY = "double: certificate path into <{}>";
const std::string MSG_UPDATE_NGINX_CONSOLE_URL_KEY = "double: console URL into <{}>";
const std::string MSG_FILE_REMOVE = "double: removing <{}>";
const std::string MSG_AGENT_INSTALL = "double: installing agent";
const std::string MSG_AGENT_INSTALLED = "double: agent installed and configured";
const std::string MSG_FILE_DOES_NOT_EXIST = "double: no file <{}>";
const std::string MSG_AGENT_INSTALL_SUCCESS = "double: install succeeded";
const std::string MSG_AGENT_UNINSTALL = "double: uninstalling agent";
const std::string MSG_AGENT_UNINSTALL_SUCCESS = "double: uninstall succeeded";
const std::string MSG_AGENT_UNINSTALL_WARN = "double: uninstall warning";

std::shared_ptr<ConfigView> tvr_config = [] {
  const char* no_config = std::getenv("KELVANE_DOUBLE_NO_CONFIG");
  return (no_config && std::string_view(no_config) == "1") ? nullptr : std::make_shared<ConfigView>();
}();

Logger get_tvr_logger(const std::string& name) {
  auto& loggers = state().loggers;
  if (auto it = loggers.find(name); it != loggers.end()) return it->second;
  std::vector<spdlog::sink_ptr> sinks{std::make_shared<toolkit_double::CaptureSink>(),
                                      std::make_shared<spdlog::sinks::stderr_sink_mt>()};
  auto logger = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
  logger->set_pattern("[%n] [%l] %v");
  logger->set_level(spdlog::level::debug);
  logger->flush_on(spdlog::level::trace);
  loggers.emplace(name, logger);
  return logger;
}

int execute_cmd(const std::string& cmd, bool ignore_failure, const Logger& logger) {
  record("execute_cmd", {cmd, render(ignore_failure), render(logger)});
  return toolkit_double::run_command(cmd, ignore_failure);
}

int run_with_tee(const std::string& cmd) {
  record("run_with_tee", {cmd});
  return toolkit_double::run_command(cmd, false);
}

bool is_enterprise_instance() {
  record("is_enterprise_instance");
  return state().script.enterprise;
}

bool is_nimbrel_instance() {
  record("is_nimbrel_instance");
  return state().script.nimbrel;
}

bool is_docker() {
  record("is_docker");
  return state().script.docker;
}

bool is_agent_installed() {
  record("is_agent_installed");
  auto& answers = state().script.installed_answers;
  if (!answers.empty()) {
    const bool next = answers.front();
    answers.erase(answers.begin());
    return next;
  }
  return state().script.installed;
}

ConfigView GenericConfigReader::reader_ini(const std::vector<std::string>& files) const {
  record("reader_ini", files);
  Sections sections;
  for (const std::string& file : files) {
    const ini::Document doc = *ini::read_file(file, ini::IfMissing::empty);
    for (const std::string& name : doc.sections()) {
      Section& section = sections[name];
      for (auto& [key, value] : doc.items(name)) section[key] = std::move(value);
    }
  }
  return ConfigView(std::move(sections));
}

void configure_metrics(const ConfigView& manifest_config, bool force) {
  record("configure_metrics", {render(manifest_config), render(force)});
}

std::string get_nginx_cert_path() {
  record("get_nginx_cert_path");
  return state().script.nginx_cert_path;
}

void stage_custom_plugins() { record("stage_custom_plugins"); }
void stage_custom_countermeasures() { record("stage_custom_countermeasures"); }

std::optional<Manifest> get_manifest_from_db() {
  record("get_manifest_from_db");
  return state().script.manifest;
}

void save_manifest_to_db(const std::string& path) { record("save_manifest_to_db", {path}); }

PortalClient::PortalClient(Logger logger) : logger_(std::move(logger)) {
  record("PortalClient", {"logger=" + render(logger_)});
}

std::optional<Metadata> PortalClient::get_metadata(bool fetch_fresh) {
  record("get_metadata", {"fetch_fresh=" + render(fetch_fresh)});
  return state().script.metadata;
}

std::optional<std::string> PortalClient::get_account_id() {
  record("get_account_id");
  return state().script.account_id;
}

std::string take_choice_input(const std::string& msg, const std::string& validation_msg) {
  record("take_choice_input", {"msg=" + msg, "validation_msg=" + validation_msg});
  if (!state().script.choice_answer) throw std::runtime_error("toolkit double: end of input");
  return *state().script.choice_answer;
}

std::string generate_random_password() {
  record("generate_random_password");
  auto& queued = state().script.passwords;
  if (!queued.empty()) {
    std::string next = queued.front();
    queued.erase(queued.begin());
    return next;
  }
  return toolkit_double::generated_password(++state().generated);
}

void replace_placeholder(const std::string& placeholder, const std::string& value, const std::string& file) {
  record("replace_placeholder", {placeholder, value, file});
  std::string content = common::read_whole_file(file);
  if (!placeholder.empty()) {
    for (auto at = content.find(placeholder); at != std::string::npos;
         at = content.find(placeholder, at + value.size())) {
      content.replace(at, placeholder.size(), value);
    }
  }
  common::replace_file_atomically(file, content);
}

std::string get_fqdn() {
  record("get_fqdn");
  return state().script.fqdn;
}

void create_tvr_repo_file() { record("create_tvr_repo_file"); }
void assign_sudoers() { record("assign_sudoers"); }
// The stand-in's own, which the agent binds weakly (remove_leftovers_of_killed_runs is
// left out: the agent then does without it, as against a platform's own layer).
KELVANE_DOUBLE_API void revoke_sudoers();
void revoke_sudoers() { record("revoke_sudoers"); }
void create_tvr_cron() { record("create_tvr_cron"); }
void assign_perms(const std::string& file, const std::string& owner) { record("assign_perms", {file, owner}); }

// The directory is really made and removed when it lies under the private root, so
// commands run for real can fetch into it; anything else is only recorded.
void create_temp_dir(const std::string& dir) {
  record("create_temp_dir", {dir});
  if (toolkit_double::under_root(dir)) std::filesystem::create_directories(dir);
}

void cleanup_temp_dir(const std::string& dir) {
  record("cleanup_temp_dir", {dir});
  if (toolkit_double::under_root(dir)) std::filesystem::remove_all(dir);
}

}  // namespace kelvane::toolkit
