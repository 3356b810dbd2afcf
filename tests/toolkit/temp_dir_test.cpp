// The installer's private temporary directory.
#include "test_support.hpp"

#include <gmock/gmock.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace kelvane::toolkit::test {
namespace {

using ::testing::HasSubstr;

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

TEST(TempDir, ExistingDirectoryOfOursIsMadePrivateAndKept) {
  TempDir dir;
  const std::string target = dir / "work";
  write_file(target + "/kept", "x");
  fs::permissions(target, fs::perms(0755));
  create_temp_dir(target);
  EXPECT_EQ(file_mode(target), 0700u);
  EXPECT_EQ(read_file(target + "/kept"), "x");
}

struct Refusal {
  const char* name;
  void (*prepare)(const std::string& path, const std::string& elsewhere);
  const char* reason;
  bool needs_root;
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class TempDirRefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(TempDirRefusalTest, RefusedWithAClearErrorAndNothingChanged) {
  const Refusal& c = GetParam();
  if (c.needs_root && ::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
  TempDir dir;
  const std::string path = dir / "tvr_agent_install";
  const std::string elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  fs::permissions(elsewhere, fs::perms(0755));
  c.prepare(path, elsewhere);
  const mode_t before = file_mode(path);

  try {
    create_temp_dir(path);
    FAIL() << "not refused";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), HasSubstr(path));
    EXPECT_THAT(e.what(), HasSubstr(c.reason));
  }
  EXPECT_EQ(file_mode(path), before);
  EXPECT_EQ(file_mode(elsewhere), 0755u);  // a link's target is never touched
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TempDirRefusalTest,
    ::testing::Values(
        Refusal{"symlink_to_directory",
                [](const std::string& path, const std::string& elsewhere) {
                  fs::create_directory_symlink(elsewhere, path);
                },
                "symbolic link", false},
        Refusal{"dangling_symlink",
                [](const std::string& path, const std::string& elsewhere) {
                  fs::create_symlink(elsewhere + "/not-there", path);
                },
                "symbolic link", false},
        Refusal{"regular_file",
                [](const std::string& path, const std::string&) { write_file(path, "x"); },
                "not a directory", false},
        Refusal{"foreign_owner",
                [](const std::string& path, const std::string&) {
                  fs::create_directory(path);
                  const passwd* nobody = ::getpwnam("nobody");
                  ASSERT_NE(nobody, nullptr);
                  ASSERT_EQ(::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
                },
                "owned by", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TempDir, CleanupNeverFollowsSymbolicLinks) {
  TempDir dir;
  const std::string outside = dir / "outside";
  write_file(outside + "/precious", "keep me");
  const std::string tmp = dir / "tmp";
  write_file(tmp + "/nested/file", "x");
  fs::create_directory_symlink(outside, tmp + "/link");
  fs::create_directory_symlink(outside, dir / "tmp-link");

  cleanup_temp_dir(tmp);
  cleanup_temp_dir(dir / "tmp-link");  // the link goes, not what it points to
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tmp-link")));
  EXPECT_EQ(read_file(outside + "/precious"), "keep me");
}

}  // namespace
}  // namespace kelvane::toolkit::test
