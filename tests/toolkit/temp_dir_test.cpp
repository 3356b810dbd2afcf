// The installer's private temporary directory.
#include "test_support.hpp"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace kelvane::toolkit::test {
namespace {

TEST_F(SandboxTest, CreateTempDirMakesMissingParentsAndAPrivateDirectory) {
  ASSERT_FALSE(fs::exists(in_root("tmp")));
  create_temp_dir(TMP_DIR);
  EXPECT_TRUE(fs::is_directory(TMP_DIR));
  EXPECT_EQ(file_mode(TMP_DIR), 0700u);
  EXPECT_EQ(file_owner(TMP_DIR), ::geteuid());

  write_file(TMP_DIR + "/install.sh", "echo hi\n");
  cleanup_temp_dir(TMP_DIR);
  EXPECT_FALSE(fs::exists(TMP_DIR));
  EXPECT_NO_THROW(cleanup_temp_dir(TMP_DIR));  // missing is fine
}

struct Existing {
  const char* name;
  void (*prepare)(const std::string& path, const std::string& elsewhere);
  bool needs_root;
};

void PrintTo(const Existing& c, std::ostream* os) { *os << c.name; }

class TempDirReplacesTest : public ::testing::TestWithParam<Existing> {};

// Whatever is at the path (an earlier run's directory with its fetched script, a
// link, a file, someone else's directory) gives way to a new empty private
// directory; what a link points to is never touched.
TEST_P(TempDirReplacesTest, WithAnEmptyPrivateDirectoryOfOurOwn) {
  const Existing& c = GetParam();
  if (c.needs_root && ::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
  TempDir dir;
  const std::string path = dir.file("tvr_agent_install");
  const std::string elsewhere = dir.file("elsewhere");
  write_file(elsewhere + "/precious", "keep me");
  fs::permissions(elsewhere, fs::perms(0755));
  c.prepare(path, elsewhere);

  create_temp_dir(path);

  EXPECT_TRUE(fs::is_directory(fs::symlink_status(path)));
  EXPECT_TRUE(fs::is_empty(path));
  EXPECT_EQ(file_mode(path), 0700u);
  EXPECT_EQ(file_owner(path), ::geteuid());
  EXPECT_EQ(file_mode(elsewhere), 0755u);
  EXPECT_EQ(read_existing(elsewhere + "/precious"), "keep me");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TempDirReplacesTest,
    ::testing::Values(Existing{"our_directory_with_a_stale_script",
                               [](const std::string& path, const std::string&) {
                                 write_file(path + "/tvr_agent_install.sh", "echo stale\n");
                                 fs::permissions(path, fs::perms(0755));
                               },
                               false},
                      Existing{"symlink_to_directory",
                               [](const std::string& path, const std::string& elsewhere) {
                                 fs::create_directory_symlink(elsewhere, path);
                               },
                               false},
                      Existing{"dangling_symlink",
                               [](const std::string& path, const std::string& elsewhere) {
                                 fs::create_symlink(elsewhere + "/not-there", path);
                               },
                               false},
                      Existing{"regular_file",
                               [](const std::string& path, const std::string&) { write_file(path, "x"); }, false},
                      Existing{"foreign_owner",
                               [](const std::string& path, const std::string&) {
                                 write_file(path + "/planted.sh", "echo planted\n");
                                 const passwd* nobody = ::getpwnam("nobody");
                                 ASSERT_NE(nobody, nullptr);
                                 ASSERT_EQ(::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
                               },
                               true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(TempDir, CleanupNeverFollowsSymbolicLinks) {
  TempDir dir;
  const std::string outside = dir.file("outside");
  write_file(outside + "/precious", "keep me");
  const std::string tmp = dir.file("tmp");
  write_file(tmp + "/nested/file", "x");
  fs::create_directory_symlink(outside, tmp + "/link");
  fs::create_directory_symlink(outside, dir.file("tmp-link"));

  cleanup_temp_dir(tmp);
  cleanup_temp_dir(dir.file("tmp-link"));  // the link goes, not what it points to
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.file("tmp-link"))));
  EXPECT_EQ(read_existing(outside + "/precious"), "keep me");
}

}  // namespace
}  // namespace kelvane::toolkit::test
