// Helpers of the toolkit tests: the sandbox that the test binary runs in, files and
// stub programs. Temporary directories and the capturing logger are the shared ones.
#pragma once

#include <kelvane/platform/toolkit.hpp>

#include "log_capture.hpp"
#include "test_files.hpp"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>

namespace kelvane::toolkit::test {

/// The sandbox root (KELVANE_ROOT of this run), the stubs directory (first on PATH)
/// and the toolkit's log file; set up by toolkit_main.cpp.
std::string sandbox_root();
std::string stubs_dir();
std::string log_file();

/// `relative` below the sandbox root.
std::string in_root(const std::string& relative);

using kelvane::test_support::CapturedLog;
using kelvane::test_support::TempDir;

/// Writes `content` to `path` (parents created) and sets `mode`.
void write_file(const std::string& path, const std::string& content, mode_t mode = 0644);
/// The file's bytes; throws when it cannot be opened.
std::string read_existing(const std::string& path);
mode_t file_mode(const std::string& path);
uid_t file_owner(const std::string& path);

/// Writes an executable /bin/sh script `name` into the stubs directory.
void write_stub(const std::string& name, const std::string& body);

/// Every test that touches paths under the root or the stubs starts and ends with
/// both empty, so no test sees what another left.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

}  // namespace kelvane::toolkit::test
