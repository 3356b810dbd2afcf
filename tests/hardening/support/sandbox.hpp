// The process sandbox of the hardening suites.
//
// The platform layers read their settings once, when they load (KELVANE_ROOT for the
// toolkit, KELVANE_EXTENSION_CONF for the extension layer), so a test binary cannot
// point them somewhere else after it started. Its main() therefore makes a temporary
// directory with an extension settings file, runs itself again as a child with those
// variables set, waits for it and removes the directory.
//
// Test secrets carry the marker "S3CRET-", so that scripts/scan-secrets finds any of
// them in the suite's output.
#pragma once

#include <filesystem>
#include <string>

namespace kelvane::hardening {

/// The sandbox directory of this run (the child's view).
const std::filesystem::path& sandbox_dir();

/// The gateway password written into the extension settings.
inline constexpr const char* kGatewayPassword = "S3CRET-gateway-password-7f3a";

/// A fresh directory below the sandbox for one test, removed by the destructor.
class TestDir {
 public:
  TestDir();
  ~TestDir();
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace kelvane::hardening
