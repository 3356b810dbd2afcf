// Editing the agent's INI files: update_config, the customer key, the "postgresql"
// section from the template, and the sed clean-up run for real.
#include "agent_test_support.hpp"

#include <kelvane/handlers/agent.hpp>

#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <unistd.h>
#include <csignal>
#include <filesystem>
#include <functional>
#include <set>
#include <utility>
#include <vector>

namespace kelvane::agent_test {
namespace {

using toolkit_double::Call;
using toolkit_double::LogLine;

class ConfigEdit : public AgentTest {
 protected:
  // The names in the test's directory: the edited file and its update lock, and no
  // temporary file.
  std::set<std::string> names() const {
    std::set<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
      found.insert(entry.path().filename().string());
    return found;
  }
  TempDir dir_;
};

// ---- update_config ----

struct UpdateCase {
  const char* name;
  std::optional<std::string> before;  ///< nullopt: no file
  std::string section;
  std::string key;
  std::optional<std::string> value;
  std::optional<std::string> after;  ///< nullopt: the call fails, the file stays as before
  std::string error = {};            ///< part of the failure's message
};

void PrintTo(const UpdateCase& c, std::ostream* out) { *out << c.name; }

class UpdateConfig : public ConfigEdit, public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(UpdateConfig, WritesTheExpectedBytes) {
  const UpdateCase& c = GetParam();
  const std::string file = dir_.file("agent.ini");
  if (c.before) write_file(file, *c.before);

  if (c.after) {
    agent::update_config(c.section, c.key, c.value, file);
    EXPECT_EQ(read_if_present(file), c.after);
  } else {
    const std::string error = error_of([&] { agent::update_config(c.section, c.key, c.value, file); });
    EXPECT_NE(error.find(file), std::string::npos) << error;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(read_if_present(file), c.before) << "the file must stay as it was (or absent)";
  }
  EXPECT_TRUE(toolkit_double::log_lines().empty());
  std::set<std::string> expected{".agent.ini.lock"};
  if (c.before) expected.insert("agent.ini");
  EXPECT_EQ(names(), expected) << "no temporary file is left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateConfig,
    ::testing::Values(
        UpdateCase{"MissingFileIsNotCreated", std::nullopt, "agent", "k", "v", std::nullopt, "no section 'agent'"},
        UpdateCase{"MissingSection", "[agent]\nk = 1\n", "nginx", "k", "v", std::nullopt, "no section 'nginx'"},
        UpdateCase{"SectionNamesAreCaseSensitive", "[agent]\nk = 1\n", "Agent", "k", "v", std::nullopt,
                   "no section 'Agent'"},
        UpdateCase{"UpperCaseKeyStoredLowerCase", "[agent]\n", "agent", "Customer_KEY", "v",
                   "[agent]\ncustomer_key = v\n\n"},
        UpdateCase{"ReplacesInPlaceAndDropsCommentsAndLayout",
                   "# header comment\n[agent]\n   ; indented comment\nk1=1\n\n\nK2 : 2\nk3 = 3 # kept\n[other]\nx=y\n",
                   "agent", "k2", "two", "[agent]\nk1 = 1\nk2 = two\nk3 = 3 # kept\n\n[other]\nx = y\n\n"},
        UpdateCase{"NewKeyGoesLast", "[agent]\nb = 1\na = 2\n", "agent", "c", "3", "[agent]\nb = 1\na = 2\nc = 3\n\n"},
        UpdateCase{"DefaultIsWrittenFirst", "[a]\nx = 1\n[DEFAULT]\nd = 0\n", "DEFAULT", "E", "5",
                   "[DEFAULT]\nd = 0\ne = 5\n\n[a]\nx = 1\n\n"},
        UpdateCase{"ContinuationWrittenWithTab", "[a]\nk = first\n  second\n\n  third\n", "a", "m", "one\ntwo",
                   "[a]\nk = first\n\tsecond\n\t\n\tthird\nm = one\n\ttwo\n\n"},
        UpdateCase{"EmptyValue", "[a]\n", "a", "k", "", "[a]\nk = \n\n"},
        UpdateCase{"LonePercentRefused", "[a]\nk = 1\n", "a", "k", "50%", std::nullopt, "'%'"},
        UpdateCase{"PercentPairAccepted", "[a]\n", "a", "k", "50%%", "[a]\nk = 50%%\n\n"},
        UpdateCase{"ReferenceAccepted", "[a]\nb = x\n", "a", "k", "%(b)s/y", "[a]\nb = x\nk = %(b)s/y\n\n"},
        UpdateCase{"NullValueFails", "[a]\nk = 1\n", "a", "k", std::nullopt, std::nullopt,
                   "no value given for key 'k' in section 'a'"},
        UpdateCase{"InvalidUtf8", "[a]\nk = \xff\n", "a", "k", "v", std::nullopt, ":2: text is not valid UTF-8"},
        UpdateCase{"KeyBeforeFirstSection", "k = 1\n[a]\n", "a", "k", "v", std::nullopt,
                   ":1: key line before the first section header"},
        UpdateCase{"DuplicateSection", "[a]\n[b]\n[a]\n", "a", "k", "v", std::nullopt, ":3: duplicate section"},
        UpdateCase{"DuplicateKey", "[a]\nk = 1\nK = 2\n", "a", "k", "v", std::nullopt, ":3: duplicate key"},
        UpdateCase{"LineWithoutDelimiter", "[a]\njust words\n", "a", "k", "v", std::nullopt, ":2: line is neither"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ConfigEdit, UpdateConfigWritesTheManifestFileByDefault) {
  write_file(toolkit::TESSIVAR_USER_CONFIG_FILE, "[attributes]\n");
  agent::update_config("attributes", "account_id", "42");
  EXPECT_EQ(read_if_present(toolkit::TESSIVAR_USER_CONFIG_FILE), "[attributes]\naccount_id = 42\n\n");
}

using ConfigEditDeathTest = ConfigEdit;

TEST_F(ConfigEditDeathTest, WriteFailingPartWayLeavesTheOldFileWhole) {
  const std::string file = dir_.file("agent.ini");
  const std::string before = "[agent]\nk = old\n";
  write_file(file, before);
  // The child may write 64 bytes per file; the new content is far longer, so its write
  // fails part-way (EFBIG, SIGXFSZ ignored). Status 3: the failure propagated.
  const auto write_with_small_limit = [&file] {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{64, 64};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
    try {
      agent::update_config("agent", "k", std::string(4096, 'x'), file);
    } catch (const std::exception&) {
      _exit(3);
    }
    _exit(0);
  };
  EXPECT_EXIT(write_with_small_limit(), ::testing::ExitedWithCode(3), "");
  EXPECT_EQ(read_if_present(file), before);
  EXPECT_EQ(names(), (std::set<std::string>{"agent.ini", ".agent.ini.lock"}));
}

// Two processes editing one file at once, each setting keys of its own: the update
// lock keeps every read-modify-write whole, so no update is lost.
TEST_F(ConfigEdit, ConcurrentWritersLoseNoUpdate) {
  const std::string file = dir_.file("agent.ini");
  write_file(file, "[a]\n");
  constexpr int kWriters = 2;
  constexpr int kUpdates = 100;
  std::vector<pid_t> children;
  for (int writer = 0; writer < kWriters; ++writer) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      try {
        for (int i = 0; i < kUpdates; ++i)
          agent::update_config("a", "w" + std::to_string(writer) + "_" + std::to_string(i), "v", file);
      } catch (...) {
        ::_exit(3);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
  }
  const std::string text = read_if_present(file).value_or("");
  int lines = 0;
  for (int writer = 0; writer < kWriters; ++writer) {
    for (int i = 0; i < kUpdates; ++i) {
      const std::string line = "w" + std::to_string(writer) + "_" + std::to_string(i) + " = v\n";
      lines += text.find(line) != std::string::npos;
    }
  }
  EXPECT_EQ(lines, kWriters * kUpdates) << "updates lost";
}

// A FIFO (or a directory) where a configuration file should be: refused at once,
// never read (an open FIFO without a writer would block), never replaced.
TEST_F(ConfigEdit, NonRegularFilesAreRefusedWithoutBlocking) {
  const std::string fifo = dir_.file("fifo.ini");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string directory = dir_.file("dir.ini");
  std::filesystem::create_directory(directory);
  write_file(toolkit::TESSIVAR_TEMPLATE_FILE, "[postgresql]\nhost = h\n");
  for (const std::string& path : {fifo, directory}) {
    SCOPED_TRACE(path);
    for (const std::string& error : {error_of([&] { agent::update_config("a", "k", "v", path); }),
                                     error_of([&] { agent::add_default_section(path); })}) {
      EXPECT_NE(error.find(path + ": not a regular file"), std::string::npos) << error;
    }
  }
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// What a caller without the right to read a file meets: run in a child process that
// has dropped the capabilities to override file permissions (as root) or is not root
// anyway. Returns the child's error message, "(no error)", or "" when no capability
// could be dropped.
std::string error_without_read_override(const std::function<void()>& action) {
  int out[2];
  if (::pipe(out) != 0) return "";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    if (::geteuid() == 0) {
      __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct data[2]{};
      if (::syscall(SYS_capget, &header, data) != 0) ::_exit(2);
      for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[cap / 32].effective &= ~(1u << (cap % 32));
      if (::syscall(SYS_capset, &header, data) != 0) ::_exit(2);
    }
    std::string message;
    try {
      action();
      message = "(no error)";
    } catch (const std::exception& e) {
      message = e.what();
    }
    const bool written = ::write(out[1], message.data(), message.size()) == static_cast<ssize_t>(message.size());
    ::_exit(written ? 0 : 2);
  }
  ::close(out[1]);
  std::string message;
  char buffer[512];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) message.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? message : "";
}

// A file that this user may write but not read is an error naming it, never read as
// an empty file and replaced by what that would become.
TEST_F(ConfigEdit, FileThatCannotBeReadIsAnErrorAndStaysWhole) {
  const std::string file = dir_.file("manifest.ini");
  const std::string before = "[agent]\ntvr_server = s\n\n[postgresql]\nhost = old\n\n[metrics]\nm = 1\n";
  write_file(file, before);
  write_file(toolkit::TESSIVAR_TEMPLATE_FILE, "[postgresql]\nhost = h\n");
  ASSERT_EQ(::chmod(file.c_str(), 0200), 0);
  for (const auto& [name, action] : std::vector<std::pair<std::string, std::function<void()>>>{
           {"add_default_section", [&] { agent::add_default_section(file); }},
           {"update_config", [&] { agent::update_config("agent", "k", "v", file); }}}) {
    SCOPED_TRACE(name);
    const std::string error = error_without_read_override(action);
    if (error.empty()) GTEST_SKIP() << "the permission to read could not be dropped here";
    EXPECT_EQ(error, "cannot open file " + file + ": Permission denied");
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    EXPECT_EQ(read_if_present(file), before);
    ASSERT_EQ(::chmod(file.c_str(), 0200), 0);
  }
}

// ---- update_config_with_customer_key ----

TEST_F(ConfigEdit, CustomerKeyIsSetWithoutEverBeingLogged) {
  const std::string key = "ck-'very secret' $KEY";
  const std::string file = dir_.file("manifest.ini");
  write_file(file, "[agent]\ntvr_server = s\n");

  agent::update_config_with_customer_key(key, file);

  EXPECT_EQ(read_if_present(file), "[agent]\ntvr_server = s\ntvr_customer_key = " + key + "\n\n");
  EXPECT_EQ(toolkit_double::log_lines(),
            (std::vector<LogLine>{{spdlog::level::info, kAgentLogger, "double: customer key into <" + file + ">"}}));
  EXPECT_FALSE(toolkit_double::logged_anywhere("very secret"));
}

TEST_F(ConfigEdit, CustomerKeyFailuresNeverCarryTheKey) {
  // A null key, a lone '%' in the key, and a file without section "agent".
  const std::string key = "ck-secret-50%";
  const std::string file = dir_.file("manifest.ini");
  write_file(file, "[agent]\n");
  const std::string refused = error_of([&] { agent::update_config_with_customer_key(key, file); });
  const std::string null = error_of([&] { agent::update_config_with_customer_key(std::nullopt, file); });
  write_file(file, "[other]\n");
  const std::string no_section = error_of([&] { agent::update_config_with_customer_key(key, file); });

  for (const std::string& error : {refused, null, no_section}) {
    EXPECT_NE(error.find(file), std::string::npos) << error;
    EXPECT_EQ(error.find("ck-secret"), std::string::npos) << error;
  }
  EXPECT_EQ(read_if_present(file), "[other]\n");
  EXPECT_FALSE(toolkit_double::logged_anywhere("ck-secret"));
}

TEST_F(ConfigEdit, CustomerKeyGoesToTheManifestFileByDefault) {
  write_file(toolkit::TESSIVAR_USER_CONFIG_FILE, "[agent]\n");
  agent::update_config_with_customer_key("ck-default");
  EXPECT_EQ(read_if_present(toolkit::TESSIVAR_USER_CONFIG_FILE), "[agent]\ntvr_customer_key = ck-default\n\n");
  EXPECT_FALSE(toolkit_double::logged_anywhere("ck-default"));
}

// ---- add_default_section ----

struct DefaultSectionCase {
  const char* name;
  std::optional<std::string> before;  ///< the agent configuration file; nullopt: none
  std::optional<std::string> tmpl;    ///< the template; nullopt: none
  std::optional<std::string> after;   ///< nullopt: fails, nothing written or logged
  std::string error = {};
};

void PrintTo(const DefaultSectionCase& c, std::ostream* out) { *out << c.name; }

const std::string kTemplate =
    "[agent]\ntvr_server = tmpl\n[postgresql]\nhost = localhost\npassword = @@PASSWORD_TVR_PG@@\n";

class AddDefaultSection : public ConfigEdit, public ::testing::WithParamInterface<DefaultSectionCase> {};

TEST_P(AddDefaultSection, ReplacesThePostgresqlSection) {
  const DefaultSectionCase& c = GetParam();
  const std::string& file = toolkit::TESSIVAR_CONFIG_FILE;
  if (c.before) write_file(file, *c.before);
  if (c.tmpl) write_file(toolkit::TESSIVAR_TEMPLATE_FILE, *c.tmpl);

  if (c.after) {
    agent::add_default_section();
    EXPECT_EQ(read_if_present(file), c.after);
    EXPECT_EQ(
        toolkit_double::log_lines(),
        (std::vector<LogLine>{{spdlog::level::info, kAgentLogger, "double: default section into <" + file + ">"}}));
  } else {
    const std::string error = error_of([] { agent::add_default_section(); });
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(read_if_present(file), c.before);
    EXPECT_TRUE(toolkit_double::log_lines().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AddDefaultSection,
    ::testing::Values(
        DefaultSectionCase{"AppendedAfterAllSections", "[agent]\na = 1\n[nginx]\nb = 2\n", kTemplate,
                           "[agent]\na = 1\n\n[nginx]\nb = 2\n\n"
                           "[postgresql]\nhost = localhost\npassword = @@PASSWORD_TVR_PG@@\n\n"},
        DefaultSectionCase{"KeptInPlaceAndEmptied",
                           "[agent]\na = 1\n[postgresql]\nold = x\nhost = remote\n[nginx]\nb = 2\n", kTemplate,
                           "[agent]\na = 1\n\n[postgresql]\nhost = localhost\npassword = @@PASSWORD_TVR_PG@@\n\n"
                           "[nginx]\nb = 2\n\n"},
        DefaultSectionCase{"PercentPairExpandedThenRefused", "[agent]\na = 1\n", "[postgresql]\nhost = h\nrate = 5%%\n",
                           std::nullopt, "'%'"},
        DefaultSectionCase{"TemplateDefaultsIncludedAndExpanded", "[agent]\na = 1\n",
                           "[DEFAULT]\nbase = /opt/tvr\n[postgresql]\ndata = %(BASE)s/pg\nPort = 5432\n",
                           "[agent]\na = 1\n\n[postgresql]\ndata = /opt/tvr/pg\nport = 5432\nbase = /opt/tvr\n\n"},
        DefaultSectionCase{"MissingFileGetsOnlyTheSection", std::nullopt, kTemplate,
                           "[postgresql]\nhost = localhost\npassword = @@PASSWORD_TVR_PG@@\n\n"},
        DefaultSectionCase{"TemplateWithoutPostgresql", "[agent]\na = 1\n", "[agent]\nb = 2\n", std::nullopt,
                           "template.ini: no section 'postgresql'"},
        DefaultSectionCase{"NoTemplate", "[agent]\na = 1\n", std::nullopt, std::nullopt,
                           "template.ini: no section 'postgresql'"},
        DefaultSectionCase{"TemplateReferenceToMissingKey", "[agent]\na = 1\n", "[postgresql]\nx = %(nope)s\n",
                           std::nullopt, "nope"},
        DefaultSectionCase{"MalformedFile", "[agent]\na = 1\na = 2\n", kTemplate, std::nullopt,
                           "agent.ini:3: duplicate key"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- cleanup_manifest_file ----

const std::string kManifest =
    "[agent]\n"
    "tvr_server = srv.example\n"
    "  tvr_aggr_url=https://aggr.example\n"
    "tvr_version   = 1.2\n"
    "tvr_customer_key = ck\n"
    "tvr_server: colon form\n"
    "tvr_aggr_url_backup = longer key\n"
    "my_tvr_version = key inside a word\n"
    "[other]\n"
    "tvr_version = 2\n";

struct CleanupCase {
  const char* name;
  bool preserve_server_key;
  std::vector<std::string> keys;
  std::string after;
};

void PrintTo(const CleanupCase& c, std::ostream* out) { *out << c.name; }

class CleanupManifest : public ConfigEdit, public ::testing::WithParamInterface<CleanupCase> {};

TEST_P(CleanupManifest, BlanksKeyLinesWithSedRunForReal) {
  const CleanupCase& c = GetParam();
  // A path with a blank and a quote: it must reach sed as one argument.
  std::filesystem::create_directories(dir_.path() / "my dir");
  const std::string file = dir_.file("my dir/manifest's.ini");
  write_file(file, kManifest);
  toolkit_double::script().run_commands = true;

  agent::cleanup_manifest_file(file, c.preserve_server_key);

  std::vector<Call> expected;
  const std::string quoted = "'" + dir_.file("my dir/manifest") + "'\"'\"'s.ini'";
  for (const std::string& key : c.keys) {
    expected.push_back({"execute_cmd", {"sed -i \"s/^\\s*" + key + " *=.*$\"//g " + quoted, "true", kAgentLogger}});
  }
  EXPECT_EQ(toolkit_double::calls(), expected);
  EXPECT_EQ(read_if_present(file), c.after);
  for (const std::string& output : toolkit_double::command_output()) EXPECT_EQ(output, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CleanupManifest,
    ::testing::Values(
        CleanupCase{"ServerKeyPreserved",
                    true,
                    {"tvr_aggr_url", "tvr_version"},
                    "[agent]\ntvr_server = srv.example\n\n\ntvr_customer_key = ck\ntvr_server: colon form\n"
                    "tvr_aggr_url_backup = longer key\nmy_tvr_version = key inside a word\n"
                    "[other]\n\n"},
        CleanupCase{"ServerKeyRemovedLast",
                    false,
                    {"tvr_aggr_url", "tvr_version", "tvr_server"},
                    "[agent]\n\n\n\ntvr_customer_key = ck\ntvr_server: colon form\n"
                    "tvr_aggr_url_backup = longer key\nmy_tvr_version = key inside a word\n"
                    "[other]\n\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ConfigEdit, CleanupOfAMissingFileReturnsNormally) {
  toolkit_double::script().run_commands = true;
  const std::string file = dir_.file("absent.ini");
  agent::cleanup_manifest_file(file);
  EXPECT_EQ(toolkit_double::calls().size(), 3u);
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(ConfigEdit, CleanupStopsWhenExecuteCmdFails) {
  toolkit_double::script().failing = {"execute_cmd"};
  EXPECT_THROW(agent::cleanup_manifest_file(dir_.file("m.ini")), std::runtime_error);
  EXPECT_EQ(toolkit_double::calls().size(), 1u);
}

}  // namespace
}  // namespace kelvane::agent_test
