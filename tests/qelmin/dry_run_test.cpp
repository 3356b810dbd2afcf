// qelmin agent status and --dry-run end to end: the real stand-in in a sandbox root,
// stub host programs first on PATH that record every call into calls.log. A dry run
// must leave the root as it was, byte for byte, call no program that changes the host,
// and show what the real run then does.
#include "common/process.hpp"
#include "common/shell_quote.hpp"
#include "other_user.hpp"
#include "qelmin_host.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using kelvane::common::run_shell_capture;
using kelvane::common::shell_quote;
using kelvane::test_support::read_if_present;
using kelvane::test_support::write_file;

namespace {

const std::string kKey = "S3CRET-dry 'run' key";

const std::string& kTemplate = kelvane::test_support::kManifestTemplate;

const std::string kConfig =
    "[agent]\nserver = S3CRET-server:8443\ncustomer_key = S3CRET-configured\naggregator_url = https://a.invalid\n"
    "\n[postgresql]\nuser = tessivar\npassword = @@PASSWORD_TVR_PG@@\n"
    "\n[attributes]\nis_external_sme = @@IS_EXTERNAL_SME@@\n"
    "\n[kelvane]\nkelvane_nginx_cert =\n\n[nginx]\nconsole_url =\n";

// Path -> type, mode, owner and content: the whole tree as a dry run must leave it.
using Tree = std::map<std::string, std::string>;

Tree tree_of(const fs::path& root) {
  Tree tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    EXPECT_EQ(::lstat(it->path().c_str(), &st), 0);
    std::string value = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
    if (S_ISREG(st.st_mode)) value += " " + read_if_present(it->path()).value_or("?");
    if (S_ISLNK(st.st_mode)) value += " -> " + fs::read_symlink(it->path()).string();
    tree[it->path().lexically_relative(root).string()] = value;
  }
  return tree;
}

bool is_lock_file(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  return name == "agent-commands.lock" || (name.front() == '.' && name.ends_with(".lock"));
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The section of a dry run's report that starts with `heading`, up to the next
// heading (a line that ends with ':' after an empty line).
std::vector<std::string> section(const std::string& report, const std::string& heading) {
  std::vector<std::string> out;
  bool in = false;
  std::string previous = "x";
  for (const std::string& line : lines_of(report)) {
    if (previous.empty() && !line.empty() && line.back() == ':')
      in = line == heading;
    else if (in && !line.empty())
      out.push_back(line);
    previous = line;
  }
  return out;
}

// A line as the dry run shows it: the value of a secret key masked.
std::string masked(const std::string& line) {
  if (line.ends_with(">") && line.find(" = <") != std::string::npos) return line;
  for (const char* key : {"password = ", "server = "}) {
    if (line.rfind(key, 0) == 0 && line.size() > std::string(key).size() && line.find("@@") == std::string::npos)
      return key + std::string("<masked>");
  }
  // The record of a run that did not finish names when and by which process.
  for (const char* key : {"started = ", "pid = "})
    if (line.rfind(key, 0) == 0) return key + std::string("<run>");
  if (line == "customer_key = " + kKey) return "customer_key = <customer-key>";
  if (line.rfind("customer_key = ", 0) == 0 && line.size() > 15) return "customer_key = <masked>";
  return line;
}

struct FileChange {
  bool binary = false;
  std::vector<std::string> hunks;  // the diff lines after the +++ header
};

// The files of the "Changes to files" section, by host path.
std::map<std::string, FileChange> changed_files(const std::vector<std::string>& changes) {
  std::map<std::string, FileChange> files;
  FileChange* current = nullptr;
  std::string removed;  // the path of a "--- " header
  for (const std::string& line : changes) {
    if (line.rfind("+++ ", 0) == 0) {
      const std::string path = line.substr(4);
      current = &files[path == "/dev/null" ? removed : path];
      continue;
    }
    if (line.rfind("--- ", 0) == 0) {
      removed = line.substr(4);
      current = nullptr;
      continue;
    }
    if (line.rfind("Binary file ", 0) == 0) {
      files[line.substr(12, line.find_first_of(": ", 12) - 12)].binary = true;
      current = nullptr;
      continue;
    }
    if (current && !line.empty() && std::string("@ +-\\").find(line.front()) != std::string::npos)
      current->hunks.push_back(line);
    else
      current = nullptr;
  }
  return files;
}

// `before` (masked) with the hunks applied; context and removed lines must match.
std::vector<std::string> patched(const std::vector<std::string>& before, const std::vector<std::string>& hunks) {
  std::vector<std::string> out;
  std::size_t next = 0;
  for (const std::string& line : hunks) {
    if (line.rfind("@@ -", 0) == 0) {
      std::size_t start = std::stoul(line.substr(4));
      const std::size_t comma = line.find(',');
      const bool empty_range =
          comma != std::string::npos && comma < line.find(' ', 4) && line[comma + 1] == '0' && line[comma + 2] == ' ';
      if (!empty_range && start > 0) --start;
      while (next < start && next < before.size()) out.push_back(before[next++]);
      continue;
    }
    if (line.front() == '\\') continue;
    const std::string text = line.substr(1);
    if (line.front() == '+') {
      out.push_back(text);
      continue;
    }
    EXPECT_LT(next, before.size()) << line;
    if (next < before.size()) {
      EXPECT_EQ(masked(before[next]), text) << "the diff does not fit the file before";
      if (line.front() == ' ') out.push_back(before[next]);
      ++next;
    }
  }
  while (next < before.size()) out.push_back(before[next++]);
  return out;
}

class DryRun : public ::testing::Test, protected kelvane::test_support::QelminHost {
 protected:
  DryRun() : QelminHost("qelmin-dry") {}
  void SetUp() override {
    tmp_ = dir_ / "tmp";
    fs::create_directories(tmp_);
    const std::string d = shell_quote(dir_.string());
    const std::string record = "#!/bin/sh\nprintf '%s' \"$(basename \"$0\")\" >> " + d +
                               "/calls.log\nfor a in \"$@\"; do printf ' %s' \"$a\"; done >> " + d +
                               "/calls.log\necho >> " + d + "/calls.log\n";
    write_stub("rpm", record + "case \"$1\" in\n  -q) [ -e " + d + "/installed ] ;;\n  -e) rm -f " + d +
                          "/installed ;;\n  *) exit 2 ;;\nesac\n");
    for (const char* program : {"sudo", "userdel", "systemctl", "python3"}) write_stub(program, record);
    write_stub("bash", record + "exec /bin/bash \"$@\"\n");
    write_file(dir_ / "installer.sh", "#!/bin/sh\n: > " + d + "/installed\necho 'installer: done'\n");
    write_stub("wget", record + "[ -e " + d +
                           "/wget.fails ] && { echo 'wget: unable to resolve host' >&2; exit 4; }\n" + "cp " + d +
                           "/installer.sh \"$3\"\n");
    take_constants(run("platform show"));
    write_file(constant("TESSIVAR_TEMPLATE_FILE"), kTemplate);
    write_file(root_ / "var/lib/kelvane/portal_cache.json", R"({"metadata": {"uuid": "u-1"}, "account_id": 7})");
  }

  kelvane::common::ProcessResult run(const std::string& args) const {
    const std::string env = sandbox_env(root_) + "TMPDIR=" + shell_quote(tmp_.string()) + " ";
    return run_shell_capture(env + "timeout 60 " + shell_quote(QELMIN_PATH) + " " + args);
  }
  std::string calls() const { return read_if_present(dir_ / "calls.log").value_or(""); }

  // What the real run changes must be what the dry run's diff showed.
  void expect_real_run_as_planned(const std::string& args, const std::vector<std::string>& changes,
                                  int expected_status) {
    const Tree before = tree_of(root_);
    const auto real = run(args);
    EXPECT_EQ(real.status, expected_status) << real.err;
    const Tree after = tree_of(root_);
    const std::map<std::string, FileChange> planned = changed_files(changes);

    std::set<std::string> changed;
    for (const auto& [path, value] : after) {
      const auto b = before.find(path);
      if (fs::is_directory(fs::symlink_status(root_ / path)) || is_lock_file(path)) continue;
      if (b == before.end() || b->second != value) changed.insert((root_ / path).string());
    }
    for (const auto& [path, value] : before)
      if (!after.contains(path) && !fs::is_directory(fs::symlink_status(root_ / path)) && !is_lock_file(path))
        changed.insert((root_ / path).string());
    std::set<std::string> shown;
    for (const auto& [path, change] : planned) shown.insert(path);
    EXPECT_EQ(shown, changed) << "the files the dry run showed are not those the real run changed";

    for (const auto& [path, change] : planned) {
      if (change.binary) continue;
      SCOPED_TRACE(path);
      const std::string relative = fs::path(path).lexically_relative(root_).string();
      const auto b = before.find(relative);
      const std::vector<std::string> old_lines =
          b == before.end() ? std::vector<std::string>{}
                            : lines_of(b->second.substr(b->second.find(' ', b->second.find(' ') + 1) + 1));
      std::vector<std::string> expected = patched(old_lines, change.hunks);
      std::vector<std::string> real_lines = lines_of(read_if_present(path).value_or(""));
      for (std::string& line : expected) line = masked(line);
      for (std::string& line : real_lines) line = masked(line);
      EXPECT_EQ(expected, real_lines);
    }
  }

  fs::path tmp_;
};

struct PlanCase {
  const char* name;
  std::function<void(DryRun&)> setup = nullptr;
  std::string args;
  std::vector<std::string> commands;  // the "Command lines" section; {root} and {tmp} stand for the paths
  int status = 0;
  std::vector<std::string> changed = {};  // host paths below the root that the diff must name
  std::string reported;                   // a text that the report must hold
};

void PrintTo(const PlanCase& c, std::ostream* out) { *out << c.name; }

class DryRunCases : public DryRun, public ::testing::WithParamInterface<PlanCase> {
 public:
  void mark_installed() { write_file(dir_ / "installed", ""); }
  void write_config() { write_file(constant("TESSIVAR_CONFIG_FILE"), kConfig, fs::perms(0640)); }
  void mark(const char* marker) { write_file(root_ / "etc/kelvane" / marker, ""); }
  void fail_wget() { write_file(dir_ / "wget.fails", ""); }
};

std::string expand(std::string text, const fs::path& root) {
  for (std::size_t at; (at = text.find("{root}")) != std::string::npos;) text.replace(at, 6, root.string());
  return text;
}

TEST_P(DryRunCases, ShowsThePlanChangesNothingAndTheRealRunDoesWhatItShowed) {
  const PlanCase& c = GetParam();
  if (c.setup) c.setup(*this);
  const Tree before = tree_of(root_);
  const bool was_installed = fs::exists(dir_ / "installed");

  const auto dry = run(c.args + " --dry-run");

  EXPECT_EQ(dry.status, c.status) << dry.out << dry.err;
  EXPECT_EQ(dry.err, "");
  EXPECT_EQ(tree_of(root_), before) << "the dry run changed the root";
  EXPECT_TRUE(fs::is_empty(tmp_)) << "the scratch copy stayed behind";
  EXPECT_EQ(fs::exists(dir_ / "installed"), was_installed) << "the package state changed";
  for (const std::string& call : lines_of(calls())) {
    EXPECT_TRUE(call.rfind("rpm -q ", 0) == 0 || call.rfind("wget ", 0) == 0)
        << "the dry run ran a program that changes the host: " << call;
  }
  EXPECT_EQ(dry.out.find("S3CRET-"), std::string::npos) << dry.out;

  std::vector<std::string> expected;
  for (const std::string& line : c.commands) expected.push_back("  " + expand(line, root_));
  EXPECT_EQ(section(dry.out, "Command lines, in order:"), expected) << dry.out;
  const std::vector<std::string> changes = section(dry.out, "Changes to files (secret values shown as <masked>):");
  std::set<std::string> named;
  for (const auto& [path, change] : changed_files(changes)) named.insert(path);
  std::set<std::string> wanted;
  for (const std::string& path : c.changed) wanted.insert(expand(path, root_));
  EXPECT_EQ(named, wanted) << dry.out;
  EXPECT_NE(dry.out.find(c.reported), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("\nexit status " + std::to_string(c.status) + (c.status == 0 ? "\n" : ": ")),
            std::string::npos)
      << dry.out;

  fs::remove(dir_ / "calls.log");
  expect_real_run_as_planned(c.args, changes, c.status);
}

const std::string kRpmQ = "query            rpm -q 'tessivar-agent' -> ";
const std::string kCopy = "ran on the copy  ";
const std::string kSkip = "not run          ";
const std::string kManifest = "{root}/opt/kelvane/tessivar/manifest.ini";
const std::string kScript = "{root}/tmp/tvr_agent_install/tvr_agent_install.sh";
std::vector<std::string> sed_lines(const std::string& file) {
  std::vector<std::string> lines;
  for (const char* key : {"aggregator_url", "version", "server"})
    lines.push_back(kCopy + "sed -i \"s/^\\s*" + key + " *=.*$\"//g '" + file + "'");
  return lines;
}
std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
const std::vector<std::string> kPostTasks = {"{root}/etc/yum.repos.d/tessivar.repo", "{root}/etc/sudoers.d/tessivar"};

INSTANTIATE_TEST_SUITE_P(
    Commands, DryRunCases,
    ::testing::Values(
        PlanCase{.name = "InstallOnAnEnterpriseInstance",
                 .setup = [](DryRun& fixture) { static_cast<DryRunCases&>(fixture).mark("enterprise"); },
                 .args = "agent install --customer-key " + shell_quote(kKey),
                 .commands = joined(
                     {{kRpmQ + "not installed", kCopy + "cp {root}/opt/kelvane/tessivar/template.ini " + kManifest},
                      sed_lines(kManifest),
                      {kCopy + "wget 'https://downloads.tessivar.invalid/agent/install.sh' -O " + kScript,
                       kSkip + "bash " + kScript + " --customer-key <customer-key>",
                       kRpmQ + "installed (as the recorded commands leave it)"}}),
                 .changed = joined({{kManifest, "{root}/opt/tessivar/config/metrics.ini", "{root}/etc/cron.d/tessivar",
                                     "{root}/var/lib/kelvane/platform.db"},
                                    kPostTasks}),
                 .reported = "The tessivar agent was installed successfully."},
        PlanCase{.name = "InstallWithoutConfiguringRemovesTheClonedFilesInTheCopy",
                 .setup = [](DryRun& fixture) { static_cast<DryRunCases&>(fixture).write_config(); },
                 .args = "agent install --no-configure --customer-key " + shell_quote(kKey),
                 .commands = joined(
                     {{kRpmQ + "not installed", kCopy + "cp {root}/opt/kelvane/tessivar/template.ini " + kManifest},
                      sed_lines(kManifest),
                      {kCopy + "wget 'https://downloads.tessivar.invalid/agent/install.sh' -O " + kScript,
                       kSkip + "bash " + kScript + " --customer-key <customer-key>",
                       kRpmQ + "installed (as the recorded commands leave it)",
                       kCopy + "rm -f {root}/opt/tessivar/data/tessivar.db {root}/opt/tessivar/config/tessivar.ini "
                               "{root}/etc/cron.d/tessivar"}}),
                 .changed = joined({{kManifest, "{root}/opt/tessivar/config/tessivar.ini"}, kPostTasks}),
                 .reported = "The tessivar agent was installed successfully."},
        PlanCase{.name = "InstallInAContainerWritesTheKeyMasked",
                 .setup = [](DryRun& fixture) { static_cast<DryRunCases&>(fixture).mark("container"); },
                 .args = "agent install --customer-key " + shell_quote(kKey),
                 .commands = joined({{kRpmQ + "not installed",
                                      kCopy + "cp {root}/opt/kelvane/tessivar/template.ini " + kManifest},
                                     sed_lines(kManifest)}),
                 .changed = joined({{kManifest, "{root}/opt/tessivar/config/metrics.ini", "{root}/etc/cron.d/tessivar"},
                                    kPostTasks}),
                 .reported = "+customer_key = <customer-key>\n"},
        PlanCase{
            .name = "InstallWhoseDownloadFailsFailsAsTheRealOne",
            .setup = [](DryRun& fixture) { static_cast<DryRunCases&>(fixture).fail_wget(); },
            .args = "agent install --customer-key " + shell_quote(kKey),
            .commands = joined({{kRpmQ + "not installed",
                                 kCopy + "cp {root}/opt/kelvane/tessivar/template.ini " + kManifest},
                                sed_lines(kManifest),
                                {kCopy + "wget 'https://downloads.tessivar.invalid/agent/install.sh' -O " + kScript}}),
            .status = 1,
            // The failed install leaves the record of a run that did not finish.
            .changed = {kManifest, "{root}/opt/kelvane/tessivar/agent-commands.unfinished"},
            .reported =
                "qelmin: error: agent install: command wget ended with exit status 4: wget: unable to resolve host"},
        PlanCase{
            .name = "RefreshConfigForced",
            .setup =
                [](DryRun& fixture) {
                  auto& c = static_cast<DryRunCases&>(fixture);
                  c.mark_installed();
                  c.write_config();
                },
            .args = "agent refresh-config --force",
            .commands = {kRpmQ + "installed", kRpmQ + "installed",
                         kSkip + "sudo -u tessivar python3 {root}/opt/tessivar/bin/tvr_agent.py --rebuild-metadata"},
            .changed = joined({{"{root}/opt/tessivar/config/tessivar.ini", "{root}/etc/cron.d/tessivar"}, kPostTasks}),
            .reported = "Rebuilding the metadata of the tessivar agent."},
        PlanCase{.name = "RefreshConfigOfAnAgentThatIsNotInstalled",
                 .args = "agent refresh-config",
                 .commands = {kRpmQ + "not installed"},
                 .status = 1,
                 .reported = "The tessivar agent is not installed."},
        PlanCase{.name = "Uninstall",
                 .setup = [](DryRun& fixture) { static_cast<DryRunCases&>(fixture).mark_installed(); },
                 .args = "agent uninstall",
                 .commands = {kRpmQ + "installed",
                              kSkip + "python3 {root}/opt/tessivar/bin/tvr_agent.py --uninstall --remove-instance",
                              kSkip + "rpm -e --noscripts tessivar-agent", kSkip + "userdel -r tessivar"},
                 .reported = "The tessivar agent was uninstalled successfully."}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace

namespace {

struct StatusCase {
  const char* name;
  bool installed;
  const char* config;  // nullptr: no configuration file
  int status;
  std::vector<std::string> lines;  // lines that the text form must hold
};

void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }

class StatusCases : public DryRun, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusCases, OneLinePerFactAndTheStatusSaysTheState) {
  const StatusCase& c = GetParam();
  if (c.installed) write_file(dir_ / "installed", "");
  if (c.config) write_file(constant("TESSIVAR_CONFIG_FILE"), c.config, fs::perms(0640));
  write_file(root_ / "etc/kelvane/nimbrel", "");
  const Tree before = tree_of(root_);

  const auto text = run("agent status");
  const auto json = run("agent status --json");

  EXPECT_EQ(text.status, c.status) << text.err;
  EXPECT_EQ(json.status, c.status) << json.err;
  for (const std::string& line : c.lines)
    EXPECT_NE(text.out.find(line + "\n"), std::string::npos) << line << "\n" << text.out;
  EXPECT_EQ(text.out.find("S3CRET-"), std::string::npos) << text.out;
  EXPECT_EQ(json.out.find("S3CRET-"), std::string::npos) << json.out;
  const nlohmann::json facts = nlohmann::json::parse(json.out);
  EXPECT_EQ(facts.at("installed"), c.installed);
  EXPECT_EQ(facts.at("nimbrel"), true);
  EXPECT_EQ(facts.at("enterprise"), false);
  EXPECT_EQ(facts.at("configuration_file").at("present"), c.config != nullptr);
  EXPECT_EQ(tree_of(root_), before);
  for (const std::string& call : lines_of(calls())) EXPECT_EQ(call.rfind("rpm -q ", 0), 0u) << call;
}

INSTANTIATE_TEST_SUITE_P(
    States, StatusCases,
    ::testing::Values(
        StatusCase{"NotInstalled", false, nullptr, 3, {"installed: no", "configured: no", "customer key: absent"}},
        StatusCase{"InstalledNotConfigured",
                   true,
                   "[agent]\nserver = S3CRET-s\n",
                   1,
                   {"installed: yes", "configured: no", "server entry: present", "customer key: absent"}},
        StatusCase{"InstalledAndConfigured",
                   true,
                   "[agent]\nserver = S3CRET-s\ncustomer_key = S3CRET-k\naggregator_url = u\n"
                   "[agent_installer]\ndownload_url = https://S3CRET-user:S3CRET-pw@dl.invalid/i.sh?token=S3CRET-t\n"
                   "download_sha256 = abc123\n",
                   0,
                   {"installed: yes", "configured: yes", "customer key: present", "server entry: present",
                    "installer location: https://dl.invalid/i.sh (from agent_installer/download_url)",
                    "installer checksum: SHA-256 abc123 (agent_installer/download_sha256)", "nimbrel instance: yes",
                    "stored manifest: absent"}},
        StatusCase{
            "UnusableConfiguration", true, "[agent]\nno key here\n", 1, {"configured: no", "customer key: absent"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The JSON form of a dry run: the same command lines and files as the text, each text
// file whole before and after with its secrets masked, and the real run ending as shown.
TEST_F(DryRun, TheJsonFormHoldsThePlanAndWholeMaskedContents) {
  write_file(dir_ / "installed", "");
  const std::string config = constant("TESSIVAR_CONFIG_FILE");
  write_file(config, kConfig, fs::perms(0640));
  const Tree before = tree_of(root_);

  const auto text = run("agent refresh-config --force --dry-run");
  fs::remove(dir_ / "calls.log");
  const auto dry = run("agent refresh-config --force --dry-run --json");

  ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
  EXPECT_EQ(dry.err, "");
  EXPECT_EQ(tree_of(root_), before) << "the dry run changed the root";
  EXPECT_EQ(dry.out.find("S3CRET-"), std::string::npos) << dry.out;
  const nlohmann::json plan = nlohmann::json::parse(dry.out);
  EXPECT_EQ(plan.at("exit_status"), 0);
  EXPECT_EQ(plan.at("root"), root_.string());

  std::vector<std::string> commands;
  for (const auto& c : plan.at("commands")) {
    const std::string kind = c.at("kind");
    commands.push_back("  " + kind + std::string(17 - kind.size(), ' ') + c.at("line").get<std::string>());
  }
  EXPECT_EQ(commands, section(text.out, "Command lines, in order:"));

  std::set<std::string> named;
  for (const auto& [path, change] :
       changed_files(section(text.out, "Changes to files (secret values shown as <masked>):")))
    named.insert(path);
  std::set<std::string> in_json;
  const nlohmann::json* config_entry = nullptr;
  for (const auto& f : plan.at("files")) {
    EXPECT_FALSE(f.at("report").get<std::string>().empty());
    if (!f.at("after").is_null()) in_json.insert(f.at("path"));
    if (f.at("path") == config) config_entry = &f;
  }
  EXPECT_EQ(in_json, named) << dry.out;
  ASSERT_NE(config_entry, nullptr) << dry.out;

  std::vector<std::string> shown_before = lines_of(config_entry->at("before"));
  std::vector<std::string> expected_before = lines_of(kConfig);
  for (std::string& line : expected_before) line = masked(line);
  EXPECT_EQ(shown_before, expected_before);
  EXPECT_NE(config_entry->at("before").get<std::string>().find("customer_key = <masked>\n"), std::string::npos);

  ASSERT_EQ(run("agent refresh-config --force").status, 0);
  std::vector<std::string> real_after = lines_of(read_if_present(config).value_or(""));
  std::vector<std::string> shown_after = lines_of(config_entry->at("after"));
  for (std::string& line : real_after) line = masked(line);
  for (std::string& line : shown_after) line = masked(line);
  EXPECT_EQ(shown_after, real_after);

  // --json is a form of the dry run, not of the real command.
  const auto alone = run("agent uninstall --json");
  EXPECT_EQ(alone.status, 2) << alone.err;
  EXPECT_NE(alone.err.find("--json requires --dry-run"), std::string::npos) << alone.err;
  EXPECT_TRUE(fs::exists(dir_ / "installed"));
}

// Secrets are masked by their key's name (password, pass, secret, token, key) and by
// their value wherever else it shows, in the text and in --json.
TEST_F(DryRun, SecretsAreMaskedByNameAndByValue) {
  write_file(dir_ / "installed", "");
  write_file(constant("TESSIVAR_CONFIG_FILE"),
             kConfig +
                 "\n[extra]\napi_key = S3CRET-api\npass = S3CRET-pass\nauth_token: S3CRET-token\n"
                 "mirror_of_pass = S3CRET-pass\nnote = the password is S3CRET-pass\nshort_key = ab\n"
                 "keep_key = false\n",
             fs::perms(0640));
  for (const char* json : {"", " --json"}) {
    SCOPED_TRACE(json);
    const auto dry = run(std::string("agent refresh-config --force --dry-run") + json);
    ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
    EXPECT_EQ(dry.out.find("S3CRET-"), std::string::npos) << dry.out;
    for (const char* line :
         {"api_key = <masked>", "pass = <masked>", "auth_token: <masked>", "mirror_of_pass = <masked>",
          "note = the password is <masked>", "short_key = <masked>", "keep_key = false"})
      EXPECT_NE(dry.out.find(line), std::string::npos) << line << "\n" << dry.out;
  }
}

// A refresh that rewrites files as they are shows no change, though they hold secrets
// (the configuration's customer key): the masked before and after are the same.
TEST_F(DryRun, ARewriteWithTheSameSecretsIsNoChange) {
  write_file(dir_ / "installed", "");
  write_file(constant("TESSIVAR_CONFIG_FILE"), kConfig, fs::perms(0640));
  ASSERT_EQ(run("agent refresh-config --force").status, 0);
  const auto dry = run("agent refresh-config --force --dry-run --json");
  ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
  EXPECT_EQ(nlohmann::json::parse(dry.out).at("files"), nlohmann::json::array()) << dry.out;
}

// A real command is never turned into a plan run by its environment: the plan file
// alone, with the parent's pid of an older form, or with a descriptor that is no link
// from qelmin's own dry run, is refused on a sandbox root, and nothing is installed.
TEST_F(DryRun, PlanModeFromTheEnvironmentIsRefused) {
  write_file(dir_ / "plan", "");
  const std::string plan = "KELVANE_PLAN_FILE=" + shell_quote((dir_ / "plan").string()) + " ";
  const std::string install =
      shell_quote(QELMIN_PATH) + " agent install --customer-key " + shell_quote(kKey) + "; exit $?";
  for (const std::string& env :
       {plan, plan + "KELVANE_DRY_RUN_PARENT=$$ ", plan + "KELVANE_DRY_RUN_FD=0 ", plan + "KELVANE_DRY_RUN_FD=3 "}) {
    SCOPED_TRACE(env);
    const auto planned = run_shell_capture("exec 3</dev/null; " + root_and_path_env(root_) + env + install);
    EXPECT_EQ(planned.status, 2);
    EXPECT_NE(planned.err.find(
                  "qelmin: error: KELVANE_PLAN_FILE is set: it is qelmin's own setting for the child of a dry run"),
              std::string::npos)
        << planned.err;
    EXPECT_EQ(read_if_present(dir_ / "plan"), "");
    EXPECT_FALSE(fs::exists(constant("TESSIVAR_USER_CONFIG_FILE")));
    EXPECT_EQ(calls(), "");
  }
}

// A manifest that is a link out of the root: the real install writes through it; the
// dry run works on a copy of what it leads to and leaves the target alone.
TEST_F(DryRun, ALinkOutOfTheRootIsNotFollowedByTheCopy) {
  const fs::path outside = dir_ / "outside-manifest.ini";
  write_file(outside, "[agent]\nold = 1\n", fs::perms(0644));
  fs::create_directories(fs::path(constant("TESSIVAR_USER_CONFIG_FILE")).parent_path());
  fs::create_symlink(outside, constant("TESSIVAR_USER_CONFIG_FILE"));
  fs::create_directories(root_ / "etc/kelvane");
  fs::create_symlink(dir_ / "nowhere", root_ / "etc/kelvane/enterprise");

  const auto dry = run("agent install --customer-key " + shell_quote(kKey) + " --dry-run");

  EXPECT_EQ(dry.status, 0) << dry.out;
  EXPECT_EQ(read_if_present(outside), "[agent]\nold = 1\n");
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  EXPECT_NE(
      dry.out.find("note: " + constant("TESSIVAR_USER_CONFIG_FILE") + " is a symbolic link to " + outside.string() +
                   ": the copy keeps the link, to a copy of what it leads to; it lies outside the root"),
      std::string::npos)
      << dry.out;
  EXPECT_NE(dry.out.find("+++ " + outside.string() + "\n"), std::string::npos) << dry.out;
  // The dangling enterprise marker still counts: the manifest is stored.
  EXPECT_NE(dry.out.find("stored the manifest"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("-old = 1\n"), std::string::npos) << dry.out;
}

// Content from outside the root never shows: custom plug-ins that are a link to an
// outside directory holding a 0600 file. The real install does not stage a link, and
// neither does the dry run: its copy keeps the link; nothing of the file shows, in the
// text or in --json (which the Ansible module's diff is made of).
TEST_F(DryRun, ContentFromOutsideTheRootIsNeverShown) {
  const fs::path outside = dir_ / "outside-plugins";
  write_file(outside / "private.py", "S3CRET-outside plug-in body\n", fs::perms(0600));
  const fs::path custom = fs::path(constant("TESSIVAR_USER_CONFIG_FILE")).parent_path() / "custom_plugins";
  fs::create_directories(custom.parent_path());
  fs::create_symlink(outside, custom);
  const std::string args = "agent install --customer-key " + shell_quote(kKey);

  for (const char* json : {"", " --json"}) {
    SCOPED_TRACE(json);
    const auto dry = run(args + " --dry-run" + json);
    EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
    EXPECT_EQ(dry.out.find("S3CRET-"), std::string::npos) << dry.out;
    EXPECT_EQ(dry.out.find("plugins/private.py"), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find(custom.string() + " is a symbolic link to " + outside.string() +
                           ": the copy keeps the link, to a copy of what it leads to; it lies outside the root, and "
                           "nothing copied from there is shown"),
              std::string::npos)
        << dry.out;
  }
  const auto real = run(args);
  EXPECT_EQ(real.status, 0) << real.err;
  EXPECT_FALSE(fs::exists(root_ / "opt/tessivar/plugins/private.py"));
  EXPECT_EQ(read_if_present(outside / "private.py"), "S3CRET-outside plug-in body\n");
}

// Configuration files that are links to outside files, and one that is a hard link:
// the diff is labelled with the file the real run writes, says that it lies outside
// the root, and says when the write replaces a file that has other names.
TEST_F(DryRun, TheReportNamesWhereTheRealRunWrites) {
  write_file(dir_ / "installed", "");
  const fs::path config_target = dir_ / "elsewhere" / "tessivar.ini";
  write_file(config_target, kConfig, fs::perms(0640));
  fs::create_directories(fs::path(constant("TESSIVAR_CONFIG_FILE")).parent_path());
  fs::create_symlink(config_target, constant("TESSIVAR_CONFIG_FILE"));
  const fs::path cron = constant("TESSIVAR_CRON");
  write_file(cron, "# an older job\n", fs::perms(0644));
  fs::create_hard_link(cron, dir_ / "cron-other-name");

  const auto dry = run("agent refresh-config --force --dry-run");
  const std::string config = constant("TESSIVAR_CONFIG_FILE");
  EXPECT_NE(dry.out.find(config + " is a symbolic link: the real run writes what it leads to, " +
                         config_target.string() + "\n" + config_target.string() + " lies outside the root\n--- " +
                         config_target.string() + "\n+++ " + config_target.string() + "\n"),
            std::string::npos)
      << dry.out;
  const auto real = run("agent refresh-config --force");
  EXPECT_EQ(real.status, dry.status) << real.err;
  EXPECT_NE(read_if_present(config_target), kConfig) << "the real run writes through the link";
  const bool link_broken = !fs::equivalent(cron, dir_ / "cron-other-name");
  EXPECT_EQ(dry.out.find(cron.string() + " has 2 names (hard links): the real run replaces it by a new file") !=
                std::string::npos,
            link_broken)
      << dry.out;
  EXPECT_TRUE(link_broken) << "the scheduled job is written by replacement";
  EXPECT_EQ(read_if_present(dir_ / "cron-other-name"), "# an older job\n");
}

// A name holding a line break cannot make the report show a line of its own.
TEST_F(DryRun, ANameCannotForgeALineOfTheReport) {
  const std::string forged = "  not run          rpm -e --nodeps openssh-server";
  const fs::path custom = fs::path(constant("TESSIVAR_USER_CONFIG_FILE")).parent_path() / "custom_countermeasures";
  write_file(custom / ("x\n" + forged), "echo\n", fs::perms(0644));
  write_file(root_ / "etc/kelvane/enterprise", "");  // an enterprise install stages the countermeasures

  const auto dry = run("agent install --customer-key " + shell_quote(kKey) + " --dry-run");
  EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
  for (const std::string& line : lines_of(dry.out))
    EXPECT_FALSE(line.substr(std::min(line.size(), line.find_first_not_of(' '))).starts_with("not run          rpm -e"))
        << line;
  const std::string staged = root_.string() + "/opt/tessivar/countermeasures/x\\n" + forged;
  EXPECT_NE(dry.out.find("new file $'" + staged + "': mode 0644"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("+++ $'" + staged + "'\n"), std::string::npos) << dry.out;
}

// A file in an agent directory that no step reads is not copied: a sparse file of
// 300 MiB (more than the copy takes) leaves the dry run's status that of the real run.
TEST_F(DryRun, ALargeFileNoStepReadsIsNotCopied) {
  write_file(dir_ / "installed", "");
  write_file(constant("TESSIVAR_CONFIG_FILE"), kConfig, fs::perms(0640));
  const fs::path large = fs::path(constant("TESSIVAR_USER_CONFIG_FILE")).parent_path() / "old-backup.tar";
  fs::create_directories(large.parent_path());
  write_file(large, "");
  fs::resize_file(large, 300u << 20);

  const auto dry = run("agent refresh-config --force --dry-run");
  EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
  EXPECT_EQ(dry.out.find("old-backup.tar"), std::string::npos) << dry.out;
  EXPECT_EQ(run("agent refresh-config --force").status, dry.status);
  EXPECT_EQ(fs::file_size(large), 300u << 20);
}

// The last "qelmin: error:" line of a run.
std::string error_line(const std::string& err) {
  std::string last;
  for (const std::string& line : lines_of(err))
    if (line.starts_with("qelmin: error:")) last = line;
  return last;
}

// What the real run refuses before it changes anything, the dry run refuses with the
// same status and message: a lock file that is a link, a key that is too long, a user
// who may not take the lock (nobody on a root it cannot write, when the suite runs as
// root).
TEST_F(DryRun, TheRealRunsRefusalsComeFirstWithItsStatusAndMessage) {
  const fs::path state = fs::path(constant("TESSIVAR_USER_CONFIG_FILE")).parent_path();
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string args;
    bool as_nobody = false;
  };
  const Case cases[] = {
      {"lock file that is a link",
       [&] {
         fs::create_directories(state);
         write_file(dir_ / "elsewhere.lock", "");
         fs::create_symlink(dir_ / "elsewhere.lock", state / "agent-commands.lock");
       },
       "agent refresh-config"},
      {"key of 128 KiB", [&] { write_file(dir_ / "key", std::string(128 << 10, 'k')); },
       "agent install --customer-key-file " + shell_quote((dir_ / "key").string())},
      {"user who cannot take the lock", [&] { fs::create_directories(state); }, "agent uninstall", true},
  };
  std::optional<kelvane::test_support::ProgramAsUser> nobody;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state);
    c.setup();
    std::string program = shell_quote(QELMIN_PATH) + " ";
    if (c.as_nobody) {
      if (::geteuid() != 0) continue;  // as a normal user, the suite's own root is writable
      fs::permissions(dir_, fs::perms(0755));
      fs::permissions(tmp_, fs::perms(01777));
      if (!nobody) nobody.emplace(QELMIN_PATH, "nobody", "nogroup", std::vector<fs::path>{dir_});
      if (!nobody->problem().empty()) {
        std::cout << "skipped as nobody: " << nobody->problem() << '\n';
        continue;
      }
      program = nobody->command();
    }
    const std::string env = sandbox_env(root_) + "TMPDIR=" + shell_quote(tmp_.string()) + " ";
    const auto dry = run_shell_capture(env + program + c.args + " --dry-run");
    const auto real = run_shell_capture(env + program + c.args);
    EXPECT_EQ(dry.status, real.status) << dry.out << dry.err;
    EXPECT_NE(real.status, 0);
    const std::string refusal = error_line(real.err);
    EXPECT_FALSE(refusal.empty()) << real.err;
    EXPECT_NE((dry.out + dry.err).find(refusal), std::string::npos) << refusal << "\n" << dry.out << dry.err;
    if (c.as_nobody) {
      EXPECT_NE(
          dry.err.find("qelmin: note: this dry run runs as nobody, not as root: a real run as nobody fails at once"),
          std::string::npos)
          << dry.err;
    }
    EXPECT_FALSE(fs::exists(constant("TESSIVAR_USER_CONFIG_FILE")));
  }
}

std::vector<fs::path> scratch_copies(const fs::path& tmp) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(tmp))
    if (entry.path().filename().string().starts_with("qelmin-dry-run-")) out.push_back(entry.path());
  return out;
}

// A dry run ended by a signal it can catch removes its scratch copy (which holds the
// customer key); one killed by SIGKILL leaves it, and the next dry run removes it.
TEST_F(DryRun, NoScratchCopyOutlivesItsDryRun) {
  const std::string d = shell_quote(dir_.string());
  // While `block` exists, the download waits for `release`, and says it has started.
  write_stub("wget", "#!/bin/sh\nif [ -e " + d + "/block ]; then : > " + d + "/started; read x < " + d +
                         "/release; fi\ncp " + d + "/installer.sh \"$3\"\n");
  ASSERT_EQ(::mkfifo((dir_ / "release").c_str(), 0600), 0);
  const std::string line = sandbox_env(root_) + "TMPDIR=" + shell_quote(tmp_.string()) + " exec " +
                           shell_quote(QELMIN_PATH) + " agent install --customer-key " + shell_quote(kKey) +
                           " --dry-run >" + shell_quote((dir_ / "out").string()) + " 2>&1";
  for (const int sig : {SIGTERM, SIGINT, SIGKILL}) {
    SCOPED_TRACE(sig);
    write_file(dir_ / "block", "");
    fs::remove(dir_ / "started");
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    bool ended = false;
    while (!fs::exists(dir_ / "started") && !ended && std::chrono::steady_clock::now() < deadline) {
      ended = ::waitpid(pid, &status, WNOHANG) == pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling for the download to start
    }
    ASSERT_TRUE(fs::exists(dir_ / "started")) << read_if_present(dir_ / "out").value_or("");
    ASSERT_EQ(scratch_copies(tmp_).size(), 1u);
    ::kill(pid, sig);
    // The command that runs is let finish, as a real run lets it; then the run ends.
    fs::remove(dir_ / "block");
    const int release = ::open((dir_ / "release").c_str(), O_WRONLY | O_NONBLOCK);
    if (release >= 0) ::close(release);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (sig != SIGKILL) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + sig) << status;
      EXPECT_EQ(scratch_copies(tmp_).size(), 0u);
      continue;
    }
    EXPECT_TRUE(WIFSIGNALED(status));
    const std::vector<fs::path> left = scratch_copies(tmp_);
    ASSERT_EQ(left.size(), 1u);
    const auto next = run("agent install --customer-key " + shell_quote(kKey) + " --dry-run");
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_NE(next.out.find("note: removed " + left[0].string() +
                            ", the scratch copy of an earlier dry run that ended without removing it"),
              std::string::npos)
        << next.out;
    EXPECT_EQ(scratch_copies(tmp_).size(), 0u);
  }
}

}  // namespace
