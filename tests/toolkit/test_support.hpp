// Helpers of the toolkit tests: the sandbox that the test binary runs in, private
// temporary directories, files, stub programs and a capturing logger.
#pragma once

#include <kelvane/platform/toolkit.hpp>

#include <gtest/gtest.h>
#include <sys/types.h>

#include <sstream>
#include <string>

namespace kelvane::toolkit::test {

/// The sandbox root (KELVANE_ROOT of this run), the stubs directory (first on PATH)
/// and the toolkit's log file; set up by toolkit_main.cpp.
std::string sandbox_root();
std::string stubs_dir();
std::string log_file();

/// `relative` below the sandbox root.
std::string in_root(const std::string& relative);

/// A fresh private directory, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

/// Writes `content` to `path` (parents created) and sets `mode`.
void write_file(const std::string& path, const std::string& content, mode_t mode = 0644);
std::string read_file(const std::string& path);
mode_t file_mode(const std::string& path);
uid_t file_owner(const std::string& path);

/// Writes an executable /bin/sh script `name` into the stubs directory.
void write_stub(const std::string& name, const std::string& body);

/// A logger whose every line ("level: message") lands in `out`.
Logger capture_logger(std::ostringstream& out, const std::string& name);

/// Every test that touches paths under the root or the stubs starts and ends with
/// both empty, so no test sees what another left.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

}  // namespace kelvane::toolkit::test
