// Passwords, placeholders, the confirmation prompt, file ownership, the host name.
#include "test_support.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <set>

namespace kelvane::toolkit::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(Password, LongAlphanumericUniqueAndUsingTheWholeAlphabet) {
  std::set<std::string> seen;
  std::set<char> chars;
  for (int i = 0; i < 200; ++i) {
    const std::string password = generate_random_password();
    ASSERT_GE(password.size(), 24u);
    for (char c : password) {
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << password;
      chars.insert(c);
    }
    seen.insert(password);
  }
  EXPECT_EQ(seen.size(), 200u);
  // Over 6000 characters, a fair draw misses none of the 62.
  EXPECT_EQ(chars.size(), 62u);
}

TEST(ReplacePlaceholder, ReplacesEveryOccurrenceKeepingModeAndOwner) {
  TempDir dir;
  const std::string file = dir.file("manifest.ini");
  write_file(file, "[a]\nx = @PG@\ny = @PG@@PG@ and @PG\n", 0640);
  const bool root = ::geteuid() == 0;
  const passwd* nobody = ::getpwnam("nobody");
  if (root && nobody) {
    ASSERT_EQ(::chown(file.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }

  // The value holds the placeholder itself: replaced once, not again and again.
  replace_placeholder("@PG@", "v@PG@", file);
  EXPECT_EQ(read_existing(file), "[a]\nx = v@PG@\ny = v@PG@v@PG@ and @PG\n");
  EXPECT_EQ(file_mode(file), 0640u);
  if (root && nobody) {
    EXPECT_EQ(file_owner(file), nobody->pw_uid);
  }
}

TEST(ReplacePlaceholder, FailuresNameTheFileButNeverTheValue) {
  TempDir dir;
  const std::string kept = dir.file("kept.ini");
  write_file(kept, "x = @PG@\n");
  EXPECT_THROW(replace_placeholder("", "secret-value-1", kept), std::invalid_argument);
  EXPECT_EQ(read_existing(kept), "x = @PG@\n");

  for (const std::string& file : {dir.file("missing.ini"), dir.path().string()}) {
    SCOPED_TRACE(file);
    try {
      replace_placeholder("@PG@", "secret-value-1", file);
      FAIL() << "no exception";
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(file));
      EXPECT_THAT(e.what(), Not(HasSubstr("secret-value-1")));
    }
  }
}

// Standard input read from a file for the lifetime of the object.
class StdinFrom {
 public:
  explicit StdinFrom(const std::string& file) : saved_(::dup(STDIN_FILENO)) {
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0 || saved_ < 0 || ::dup2(fd, STDIN_FILENO) < 0) throw std::runtime_error("redirect failed");
    ::close(fd);
  }
  ~StdinFrom() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }
  StdinFrom(const StdinFrom&) = delete;
  StdinFrom& operator=(const StdinFrom&) = delete;

 private:
  int saved_;
};

struct AnswerCase {
  const char* name;
  const char* input;
  std::vector<std::string> answers;  // one per call; then end of input
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class TakeChoiceInputTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(TakeChoiceInputTest, ReadsOneLinePerCallAndThrowsAtEndOfInput) {
  const AnswerCase& c = GetParam();
  TempDir dir;
  write_file(dir.file("stdin"), c.input);
  StdinFrom stdin_from(dir.file("stdin"));

  ::testing::internal::CaptureStdout();
  std::vector<std::string> answers;
  for (std::size_t i = 0; i < c.answers.size(); ++i)
    answers.push_back(take_choice_input("Removing everything.", "Continue? (yes/no):"));
  bool threw = false;
  try {
    take_choice_input("Removing everything.", "Continue? (yes/no):");
  } catch (const std::runtime_error& e) {
    threw = true;
    EXPECT_THAT(e.what(), HasSubstr("standard input"));
  }
  const std::string shown = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(answers, c.answers);
  EXPECT_TRUE(threw);
  EXPECT_THAT(shown, ::testing::StartsWith("Removing everything.\nContinue? (yes/no):"));
}

INSTANTIATE_TEST_SUITE_P(Cases, TakeChoiceInputTest,
                         ::testing::Values(AnswerCase{"two_lines", "yes\nno\n", {"yes", "no"}},
                                           AnswerCase{"crlf", "yes\r\n", {"yes"}}, AnswerCase{"empty_line", "\n", {""}},
                                           AnswerCase{"last_line_without_break", "maybe", {"maybe"}},
                                           AnswerCase{"no_input", "", {}}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(AssignPerms, GivesTheFileToTheOwnerWithMode0600) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
  TempDir dir;
  const std::string file = dir.file("manifest.ini");
  write_file(file, "x", 0664);
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ASSERT_EQ(::chown(file.c_str(), nobody->pw_uid, nobody->pw_gid), 0);

  assign_perms(file, "root");
  EXPECT_EQ(file_owner(file), 0u);
  EXPECT_EQ(file_mode(file), 0600u);
}

// This run's root is a sandbox: a caller who is not root cannot give the file away,
// so it keeps it, with the mode applied, and says so at debug.
TEST(AssignPerms, InASandboxRootACallerWhoIsNotRootKeepsTheFileWithMode0600) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // A directory that the other user can reach (temporary directories are private).
  const TempDir dir("kelvane-assign-perms", "/tmp");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string file = dir.file("manifest.ini");
  write_file(file, "x", 0664);
  ASSERT_EQ(::chown(file.c_str(), nobody->pw_uid, nobody->pw_gid), 0);

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(2);
    try {
      assign_perms(file, "root");
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "assign_perms failed for a caller who is not root";
  EXPECT_EQ(file_owner(file), nobody->pw_uid);
  EXPECT_EQ(file_mode(file), 0600u);
  EXPECT_THAT(read_existing(log_file()), HasSubstr("[debug] kept " + file + " owned by the caller (uid " +
                                                   std::to_string(nobody->pw_uid) + ") with mode 0600"));
}

TEST(AssignPerms, UnknownOwnerOrMissingFileIsAClearError) {
  TempDir dir;
  write_file(dir.file("f"), "x", 0644);
  try {
    assign_perms(dir.file("f"), "no-such-user-xyz");
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), HasSubstr("no-such-user-xyz"));
    EXPECT_THAT(e.what(), HasSubstr(dir.file("f")));
  }
  EXPECT_EQ(file_mode(dir.file("f")), 0644u);
  try {
    assign_perms(dir.file("missing"), "root");
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), HasSubstr(dir.file("missing")));
  }
}

TEST(Fqdn, IsOneNonEmptyWord) {
  const std::string fqdn = get_fqdn();
  EXPECT_FALSE(fqdn.empty());
  EXPECT_EQ(fqdn.find_first_of(" \t\r\n"), std::string::npos) << fqdn;
}

}  // namespace
}  // namespace kelvane::toolkit::test
