// The configuration view loaded at start, GenericConfigReader and the loggers.
#include "test_support.hpp"

#include "common/process.hpp"
#include "common/shell_quote.hpp"

#include <gmock/gmock.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>

namespace kelvane::toolkit::test {
namespace {

using ::testing::HasSubstr;

TEST(ConfigView, LoadedAtStartFromTheRootWithDefaultsAndExpansion) {
  ASSERT_NE(tvr_config, nullptr);
  EXPECT_EQ(tvr_config->get("agent", "server"), "collector.example.invalid");
  EXPECT_EQ(tvr_config->get("agent", "state_dir"), "/opt/tessivar/state");
  EXPECT_EQ(tvr_config->get("agent", "base"), "/opt/tessivar");  // from DEFAULT
  EXPECT_EQ(tvr_config->get("postgresql", "password"), "p%w");
  EXPECT_EQ(tvr_config->get("DEFAULT"), nullptr);
  EXPECT_EQ(tvr_config->get("missing"), nullptr);
  EXPECT_EQ(tvr_config->get("agent", "missing"), std::nullopt);
}

TEST(ConfigView, PathsLieUnderTheRoot) {
  const std::string root = sandbox_root() + "/";
  for (const std::string* path : {&TESSIVAR_CONFIG_FILE, &TESSIVAR_USER_CONFIG_FILE, &TESSIVAR_TEMPLATE_FILE,
                                  &TESSIVAR_DB_FILE, &TESSIVAR_CRON, &TVR_AGENT_PY, &TMP_DIR})
    EXPECT_EQ(path->rfind(root, 0), 0u) << *path;
}

std::string self_exe() {
  std::array<char, 4096> buf{};
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) throw std::runtime_error("readlink /proc/self/exe failed");
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

struct LoadCase {
  const char* name;
  const char* config;       // nullptr: no configuration file
  const char* root_suffix;  // appended to KELVANE_ROOT ("/" shows a trailing slash is harmless)
  const char* view;         // what --print-config-view prints
  const char* report;       // nullptr: silent; else the reason names the file, then this
  bool fifo = false;        // a FIFO at the configuration path instead of a file
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class ConfigLoadTest : public ::testing::TestWithParam<LoadCase> {};

// Each case loads the toolkit afresh in a process of its own, from a root of its own.
TEST_P(ConfigLoadTest, ViewAtLoad) {
  const LoadCase& c = GetParam();
  TempDir root;
  const std::string file = root.file("opt/tessivar/config/tessivar.ini");
  if (c.config) write_file(file, c.config);
  if (c.fifo) {
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  }

  // A load that blocks ends with status 124 instead of hanging the test.
  const common::ProcessResult result =
      common::run_shell_capture("KELVANE_ROOT=" + common::shell_quote(root.path().string() + c.root_suffix) +
                                " timeout 20 " + common::shell_quote(self_exe()) + " --print-config-view");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, c.view);
  if (c.report) {
    EXPECT_THAT(result.err, HasSubstr(file + c.report));
  } else {
    EXPECT_EQ(result.err, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigLoadTest,
    ::testing::Values(LoadCase{"absent", nullptr, "", "null\n", nullptr},
                      LoadCase{"present_trailing_slash_root", "[agent]\nserver = s1\n", "/", "agent.server=s1\n",
                               nullptr},
                      LoadCase{"empty_file", "", "", "", nullptr},
                      LoadCase{"malformed", "[agent]\nserver = s1\nthis line is no key\n", "", "unusable\n", ":3"},
                      // One value that cannot be expanded is kept as written; it hides nothing else.
                      LoadCase{"values_that_cannot_be_expanded_are_kept",
                               "[agent]\nserver = s1\ncustomer_key = a%b\nurl = %(server)s/x\nbad = %(missing)s\n"
                               "[agent_installer]\ndownload_url = https://dl.example/a%20b.sh\n",
                               "",
                               "agent.bad=%(missing)s\nagent.customer_key=a%b\nagent.server=s1\nagent.url=s1/x\n"
                               "agent_installer.download_url=https://dl.example/a%20b.sh\n",
                               nullptr},
                      LoadCase{"fifo_is_not_read", nullptr, "", "unusable\n", ": not a regular file", true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Files that would take gigabytes or minutes to load whole: a 2 GB sparse file is
// refused by its length, ten levels of doubling references in some 400 KB expand only
// within their bounds (the rest is kept as written), and a wide DEFAULT in many
// sections is refused by the number of entries it would make. Each load is a process of its
// own, which must end within its time-out and stay within a few hundred MB.
TEST(ConfigLoadBounds, HugeOrFanningOutFilesLoadInBoundedTimeAndMemory) {
  TempDir root;
  const std::string file = root.file("opt/tessivar/config/tessivar.ini");
  const auto load = [&] {
    return common::run_shell_capture("KELVANE_ROOT=" + common::shell_quote(root.path().string()) + " timeout 30 " +
                                     common::shell_quote(self_exe()) + " --print-config-view");
  };

  write_file(file, "[agent]\nserver = s1\n");
  std::filesystem::resize_file(file, std::uintmax_t{2} << 30);
  common::ProcessResult result = load();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "unusable\n");
  EXPECT_THAT(result.err, HasSubstr(file + ": larger than the limit of "));

  std::string text = "[DEFAULT]\na0 = " + std::string(4000, 'x') + "\n";
  for (int level = 1; level <= 10; ++level) {
    const std::string below = "%(a" + std::to_string(level - 1) + ")s";
    text += "a" + std::to_string(level) + " = " + below + below + "\n";
  }
  text += "[agent]\nserver = s1\nurl = %(server)s/x\n[big]\n";
  for (int i = 0; text.size() < 400000; ++i) text += "k" + std::to_string(i) + " = %(a10)s\n";
  write_file(file, text);
  result = load();
  EXPECT_EQ(result.status, 0) << "124: the load did not end within 30 s";
  EXPECT_THAT(result.out, HasSubstr("\nagent.url=s1/x\n"));
  EXPECT_THAT(result.out, HasSubstr("\nbig.k0=%(a10)s\n"));
  EXPECT_THAT(result.out, HasSubstr("\nbig.a0=" + std::string(4000, 'x') + "\n"));

  // Every section takes the keys of DEFAULT: 2,001 sections of 2,000 would be 4 million.
  text = "[DEFAULT]\n";
  for (int i = 0; i < 2000; ++i) text += "d" + std::to_string(i) + " = v\n";
  for (int i = 0; i <= 2000; ++i) text += "[s" + std::to_string(i) + "]\n";
  write_file(file, text);
  result = load();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "unusable\n");
  EXPECT_THAT(result.err, HasSubstr(file + ": 2001 sections that each take the 2000 keys of DEFAULT make more than "
                                           "4000000 entries"));

  rusage children{};
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &children), 0);
  EXPECT_LT(children.ru_maxrss, 400 * 1024) << "peak resident size of a load, in KiB";
}

struct RootCase {
  const char* name;
  const char* suffix;  // appended to a fresh directory: the root that the toolkit gets
  const char* shown;   // how the refusal shows the suffix
};

void PrintTo(const RootCase& c, std::ostream* os) { *os << c.name; }

class HostileRootTest : public ::testing::TestWithParam<RootCase> {};

// A root that a shell would not take literally is recorded at load and refused by the
// first operation that would use it: the configuration view is unusable for that
// reason (nothing is read from the root) and no command line holding it runs.
TEST_P(HostileRootTest, RefusedByTheFirstOperationThatNeedsIt) {
  const RootCase& c = GetParam();
  TempDir dir;
  const std::string root = dir.path().string() + c.suffix;
  write_file(root + "/opt/tessivar/config/tessivar.ini", "[agent]\nserver = s1\n");

  const common::ProcessResult result = common::run_shell_capture("cd " + common::shell_quote(dir.path().string()) +
                                                                 " && KELVANE_ROOT=" + common::shell_quote(root) + " " +
                                                                 common::shell_quote(self_exe()) + " --probe-root");

  const std::string refusal = "KELVANE_ROOT '" + dir.path().string() + c.shown +
                              "' is refused: it holds a blank or a character that a shell command line would not "
                              "take literally";
  EXPECT_EQ(result.status, 0);
  EXPECT_THAT(result.err, HasSubstr("the agent configuration cannot be used: " + refusal));
  EXPECT_THAT(result.out, HasSubstr("unusable\nerror: " + refusal));
  EXPECT_FALSE(std::filesystem::exists(dir.file("pwned"))) << "the root ran as a command";
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileRootTest,
                         ::testing::Values(RootCase{"blank", "/sand box", "/sand box"},
                                           RootCase{"command_substitution", "/x$(touch pwned)", "/x$(touch pwned)"},
                                           RootCase{"backquotes", "/x`touch pwned`", "/x`touch pwned`"},
                                           RootCase{"semicolon", "/x;touch pwned", "/x;touch pwned"},
                                           RootCase{"tab_and_non_ascii", "/a\tcaf\xc3\xa9", "/a\\x09caf\\xc3\\xa9"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(HostileRoot, ARelativeRootIsRefused) {
  TempDir dir;
  const common::ProcessResult result =
      common::run_shell_capture("cd " + common::shell_quote(dir.path().string()) + " && KELVANE_ROOT=-rf " +
                                common::shell_quote(self_exe()) + " --probe-root");
  EXPECT_EQ(result.out, "unusable\nerror: KELVANE_ROOT '-rf' is refused: it must be an absolute path\n");
}

TEST(GenericConfigReader, LaterFilesOverrideAndMissingFilesAreEmpty) {
  TempDir dir;
  write_file(dir.file("a.ini"), "[agent]\nserver = a\ncustomer_key = k1\n[only_a]\nx = 1\n");
  write_file(dir.file("b.ini"), "[DEFAULT]\nshared = d\n[agent]\nserver = b\n");
  const ConfigView view =
      GenericConfigReader().reader_ini({dir.file("a.ini"), dir.file("missing.ini"), dir.file("b.ini")});
  EXPECT_EQ(view.get("agent", "server"), "b");
  EXPECT_EQ(view.get("agent", "customer_key"), "k1");
  EXPECT_EQ(view.get("agent", "shared"), "d");
  EXPECT_EQ(view.get("only_a", "x"), "1");
  EXPECT_TRUE(GenericConfigReader().reader_ini({dir.file("missing.ini")}).sections().empty());
}

TEST(GenericConfigReader, MalformedFileThrowsNamingIt) {
  TempDir dir;
  write_file(dir.file("bad.ini"), "[agent]\nno equals sign here\n");
  try {
    GenericConfigReader().reader_ini({dir.file("bad.ini")});
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), HasSubstr(dir.file("bad.ini") + ":2"));
  }
}

TEST(Logger, ReusedByNameWithTheLevelFromTheEnvironmentAndTheLogFile) {
  const Logger first = get_tvr_logger("kelvane.test.reuse");
  const Logger second = get_tvr_logger("kelvane.test.reuse");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->level(), spdlog::level::debug);  // KELVANE_LOG_LEVEL=debug in the sandbox
  first->debug("logger-test {} marker", "braces");
  EXPECT_THAT(read_existing(log_file()), HasSubstr("[kelvane.test.reuse] [debug] logger-test braces marker"));
}

}  // namespace
}  // namespace kelvane::toolkit::test
