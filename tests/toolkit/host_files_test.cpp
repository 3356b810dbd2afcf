// Files that the platform handlers write for the agent under the root.
#include "test_support.hpp"

#include <gmock/gmock.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace kelvane::toolkit::test {
namespace {

using ::testing::HasSubstr;

TEST_F(SandboxTest, RepoSudoersAndCronFilesAreWrittenWithTheirModes) {
  create_tvr_repo_file();
  assign_sudoers();
  assign_sudoers();  // rewriting a read-only 0440 file works too
  create_tvr_cron();

  const std::string repo = in_root("etc/yum.repos.d/tessivar.repo");
  const std::string sudoers = in_root("etc/sudoers.d/tessivar");
  EXPECT_THAT(read_existing(repo), HasSubstr("[tessivar]"));
  EXPECT_EQ(file_mode(repo), 0644u);
  EXPECT_THAT(read_existing(sudoers), ::testing::StartsWith(TESSIVAR_USER + " ALL="));
  EXPECT_EQ(file_mode(sudoers), 0440u);
  EXPECT_THAT(read_existing(TESSIVAR_CRON), HasSubstr(" " + TESSIVAR_USER + " " + EXE_PYTHON + " " + TVR_AGENT_PY));
  EXPECT_EQ(file_mode(TESSIVAR_CRON), 0644u);
}

TEST_F(SandboxTest, ConfigureMetricsWritesTheSectionAndKeepsItUnlessForced) {
  const std::string metrics = in_root("opt/tessivar/config/metrics.ini");
  const ConfigView manifest(Sections{{"metrics", {{"interval", "60"}, {"threshold", "50%"}}}});

  configure_metrics(ConfigView(Sections{{"agent", {{"server", "s"}}}}), true);
  EXPECT_FALSE(fs::exists(metrics));  // nothing to configure from

  configure_metrics(manifest, false);
  const ConfigView written = GenericConfigReader().reader_ini({metrics});
  EXPECT_EQ(written.get("metrics", "interval"), "60");
  EXPECT_EQ(written.get("metrics", "threshold"), "50%");

  const ConfigView changed(Sections{{"metrics", {{"interval", "30"}}}});
  configure_metrics(changed, false);
  EXPECT_EQ(GenericConfigReader().reader_ini({metrics}).get("metrics", "interval"), "60");
  configure_metrics(changed, true);
  EXPECT_EQ(GenericConfigReader().reader_ini({metrics}).get("metrics", "interval"), "30");
}

TEST_F(SandboxTest, NginxCertPathOnlyForAnExistingFile) {
  const std::string cert = in_root("etc/nginx/certs/kelvane.crt");
  EXPECT_EQ(get_nginx_cert_path(), "");
  fs::create_directories(cert);
  EXPECT_EQ(get_nginx_cert_path(), "");
  fs::remove(cert);
  write_file(cert, "-----BEGIN CERTIFICATE-----\n");
  EXPECT_EQ(get_nginx_cert_path(), cert);
}

struct StageCase {
  const char* name;
  void (*stage)();
  const char* from;
  const char* to;
};

void PrintTo(const StageCase& c, std::ostream* os) { *os << c.name; }

class StageTest : public SandboxTest, public ::testing::WithParamInterface<StageCase> {};

TEST_P(StageTest, CopiesTheTreeWithModesAndSkipsLinks) {
  const StageCase& c = GetParam();
  const std::string from = in_root(c.from);
  const std::string to = in_root(c.to);

  EXPECT_NO_THROW(c.stage());  // no source: nothing to do
  EXPECT_FALSE(fs::exists(to));

  write_file(from + "/run.sh", "#!/bin/sh\n", 0755);
  write_file(from + "/conf/settings.ini", "[s]\nk = v\n", 0600);
  fs::create_symlink("/etc/passwd", from + "/link");
  c.stage();

  EXPECT_EQ(read_existing(to + "/run.sh"), "#!/bin/sh\n");
  EXPECT_EQ(file_mode(to + "/run.sh"), 0755u);
  EXPECT_EQ(read_existing(to + "/conf/settings.ini"), "[s]\nk = v\n");
  EXPECT_EQ(file_mode(to + "/conf/settings.ini"), 0600u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(to + "/link")));
}

INSTANTIATE_TEST_SUITE_P(Cases, StageTest,
                         ::testing::Values(StageCase{"plugins", &stage_custom_plugins,
                                                     "opt/kelvane/tessivar/custom_plugins", "opt/tessivar/plugins"},
                                           StageCase{"countermeasures", &stage_custom_countermeasures,
                                                     "opt/kelvane/tessivar/custom_countermeasures",
                                                     "opt/tessivar/countermeasures"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace kelvane::toolkit::test
