// Writes that fail part-way, for every file the system writes: the agent
// configuration and the manifest (agent library), a file with placeholders (toolkit
// stand-in) and the extension secret file (extension layer). Each write runs in a
// child process whose file-size limit (RLIMIT_FSIZE) stops it at a chosen byte; the
// old file must be whole afterwards and no temporary file may be left behind.
#include <kelvane/handlers/agent.hpp>
#include <kelvane/platform/extension.hpp>
#include <kelvane/platform/toolkit.hpp>

#include "hardening_sandbox.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kelvane::hardening {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

enum class Outcome { succeeded, threw, killed };

// Runs `write` in a child whose files may not grow beyond `limit` bytes. With
// `ignore_signal` the write gets EFBIG; without it the child dies of SIGXFSZ in the
// middle of the write.
Outcome run_limited(const std::function<void()>& write, rlim_t limit, bool ignore_signal) {
  std::cout.flush();
  std::cerr.flush();
  const pid_t child = ::fork();
  if (child == 0) {
    if (ignore_signal) std::signal(SIGXFSZ, SIG_IGN);
    const rlimit cap{limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &cap) != 0) ::_exit(3);
    try {
      write();
    } catch (const std::exception&) {
      ::_exit(10);
    }
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return Outcome::killed;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 10) return Outcome::threw;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return Outcome::succeeded;
}

struct FileKind {
  const char* name;
  const char* file;         ///< the file written, in the test's directory
  std::string old_content;  ///< before the write
  /// Writes `file` (a path) with new content that is larger than any limit tried.
  std::function<void(const std::string& file)> write;
};

void PrintTo(const FileKind& kind, std::ostream* os) { *os << kind.name; }

// A value long enough that the new file spans several write calls.
const std::string& long_value() {
  static const std::string value(200000, 'v');
  return value;
}

std::vector<FileKind> file_kinds() {
  const std::string manifest = "[agent]\ncustomer_key = S3CRET-old-customer-key\nserver = old.example\n\n";
  return {
      {"agent_configuration", "tessivar.ini", "[agent]\nserver = old.example\n\n[postgresql]\nhost = old-db\n\n",
       [](const std::string& file) { agent::add_default_section(file); }},
      {"manifest", "manifest.ini", manifest,
       [](const std::string& file) {
         agent::update_config_with_customer_key("S3CRET-customer-key-" + long_value(), file);
       }},
      {"placeholders", "manifest.ini", "[postgresql]\npassword = @PG_PASSWORD@\n\n",
       [](const std::string& file) {
         toolkit::replace_placeholder("@PG_PASSWORD@", "S3CRET-db-" + long_value(), file);
       }},
      {"secret_file", "secret",
       "b2xkIHNlY3JldA==", [](const std::string& file) { extension::write_file(file, "S3CRET-" + long_value()); }},
  };
}

class WriteFault : public ::testing::TestWithParam<FileKind> {
 protected:
  void SetUp() override {
    // add_default_section reads the template at its toolkit path under the sandbox
    // root; its "postgresql" section is what makes the new configuration large.
    write_text(toolkit::TESSIVAR_TEMPLATE_FILE,
               "[DEFAULT]\nport = 5432\n\n[postgresql]\nhost = localhost\npassword = " + long_value() + "\n\n");
    target = dir.path() / GetParam().file;
    write_text(target, GetParam().old_content);
    before = names_in(dir.path());
  }

  void expect_old_file_whole(const std::string& when) { EXPECT_EQ(read_text(target), GetParam().old_content) << when; }
  // The file's update lock (".NAME.lock", kept by design) is no temporary file.
  std::set<std::string> names_but_the_lock() const {
    std::set<std::string> names = names_in(dir.path());
    names.erase("." + std::string(GetParam().file) + ".lock");
    return names;
  }
  void expect_no_temporary_file(const std::string& when) { EXPECT_EQ(names_but_the_lock(), before) << when; }

  TempDir dir{"test", sandbox_dir()};
  fs::path target;
  std::set<std::string> before;
};

// Limits from nothing at all up to one byte short of the new file: every write fails
// with an error, the old file stays as it was, and the temporary file is gone.
TEST_P(WriteFault, FailedWriteLeavesOldFileWhole) {
  const FileKind& kind = GetParam();
  const std::size_t full = 200000;  // the new content is larger than this
  int survived = 0;
  const std::vector<rlim_t> limits = {0, 1, 4096, 65536, full / 2, full - 1};
  for (const rlim_t limit : limits) {
    const std::string when = std::string(kind.name) + " limited to " + std::to_string(limit) + " bytes";
    EXPECT_EQ(run_limited([&] { kind.write(target.string()); }, limit, true), Outcome::threw) << when;
    expect_old_file_whole(when);
    expect_no_temporary_file(when);
    if (read_text(target) == kind.old_content && names_but_the_lock() == before) ++survived;
  }
  std::cout << "write faults survived: " << kind.name << " " << survived << "/" << limits.size() << "\n";
  RecordProperty("faults_survived", survived);

  // Without a limit the same write goes through and replaces the file.
  EXPECT_EQ(run_limited([&] { kind.write(target.string()); }, RLIM_INFINITY, true), Outcome::succeeded);
  EXPECT_NE(read_text(target), kind.old_content);
  EXPECT_GT(read_text(target).size(), full);
  expect_no_temporary_file("after the unlimited write");
}

// A process killed in the middle of the write (SIGXFSZ) cannot clean up after itself:
// the old file must still be whole, and the new content, written into an unnamed file,
// leaves nothing behind.
TEST_P(WriteFault, KilledWriterLeavesOldFileWholeAndNothingBehind) {
  const FileKind& kind = GetParam();
  EXPECT_EQ(run_limited([&] { kind.write(target.string()); }, 65536, false), Outcome::killed);
  expect_old_file_whole("after SIGXFSZ");
  expect_no_temporary_file("after SIGXFSZ");
}

INSTANTIATE_TEST_SUITE_P(Files, WriteFault, ::testing::ValuesIn(file_kinds()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace kelvane::hardening
