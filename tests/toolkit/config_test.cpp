// The configuration view loaded at start, GenericConfigReader and the loggers.
#include "test_support.hpp"

#include "common/process.hpp"
#include "common/shell_quote.hpp"

#include <gmock/gmock.h>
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
  for (const std::string* path : {&TESSIVAR_CONFIG_FILE, &TESSIVAR_USER_CONFIG_FILE,
                                  &TESSIVAR_TEMPLATE_FILE, &TESSIVAR_DB_FILE, &TESSIVAR_CRON,
                                  &TVR_AGENT_PY, &TMP_DIR})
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
  const char* config;      // nullptr: no configuration file
  const char* root_suffix;  // appended to KELVANE_ROOT ("/" shows a trailing slash is harmless)
  const char* view;         // what --print-config-view prints
  const char* report;       // nullptr: silent; else the reason names the file, then this
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class ConfigLoadTest : public ::testing::TestWithParam<LoadCase> {};

// Each case loads the toolkit afresh in a process of its own, from a root of its own.
TEST_P(ConfigLoadTest, ViewAtLoad) {
  const LoadCase& c = GetParam();
  TempDir root;
  const std::string file = root / "opt/tessivar/config/tessivar.ini";
  if (c.config) write_file(file, c.config);

  const common::ProcessResult result = common::run_shell_capture(
      "KELVANE_ROOT=" + common::shell_quote(root.path() + c.root_suffix) + " " +
      common::shell_quote(self_exe()) + " --print-config-view");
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
    ::testing::Values(
        LoadCase{"absent", nullptr, "", "null\n", nullptr},
        LoadCase{"present_trailing_slash_root", "[agent]\nserver = s1\n", "/",
                 "agent.server=s1\n", nullptr},
        LoadCase{"empty_file", "", "", "", nullptr},
        LoadCase{"malformed", "[agent]\nserver = s1\nthis line is no key\n", "", "unusable\n", ":3"},
        LoadCase{"bad_reference", "[agent]\nurl = %(missing)s/x\n", "", "unusable\n", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GenericConfigReader, LaterFilesOverrideAndMissingFilesAreEmpty) {
  TempDir dir;
  write_file(dir / "a.ini", "[agent]\nserver = a\ncustomer_key = k1\n[only_a]\nx = 1\n");
  write_file(dir / "b.ini", "[DEFAULT]\nshared = d\n[agent]\nserver = b\n");
  const ConfigView view =
      GenericConfigReader().reader_ini({dir / "a.ini", dir / "missing.ini", dir / "b.ini"});
  EXPECT_EQ(view.get("agent", "server"), "b");
  EXPECT_EQ(view.get("agent", "customer_key"), "k1");
  EXPECT_EQ(view.get("agent", "shared"), "d");
  EXPECT_EQ(view.get("only_a", "x"), "1");
  EXPECT_TRUE(GenericConfigReader().reader_ini({dir / "missing.ini"}).sections().empty());
}

TEST(GenericConfigReader, MalformedFileThrowsNamingIt) {
  TempDir dir;
  write_file(dir / "bad.ini", "[agent]\nno equals sign here\n");
  try {
    GenericConfigReader().reader_ini({dir / "bad.ini"});
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), HasSubstr(dir / "bad.ini" + ":2"));
  }
}

TEST(Logger, ReusedByNameWithTheLevelFromTheEnvironmentAndTheLogFile) {
  const Logger first = get_tvr_logger("kelvane.test.reuse");
  const Logger second = get_tvr_logger("kelvane.test.reuse");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->level(), spdlog::level::debug);  // KELVANE_LOG_LEVEL=debug in the sandbox
  first->debug("logger-test {} marker", "braces");
  EXPECT_THAT(read_file(log_file()), HasSubstr("[kelvane.test.reuse] [debug] logger-test braces marker"));
}

}  // namespace
}  // namespace kelvane::toolkit::test
