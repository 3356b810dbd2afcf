// The sandbox of the client's fuzz targets. The extension layer reads its settings
// once, when it loads, so LLVMFuzzerInitialize makes a directory with the settings a
// target needs and runs the fuzzer again inside it; the second run removes the
// directory when it ends.
//
//   if (!kelvane::fuzz::in_sandbox()) {
//     const auto dir = kelvane::fuzz::make_sandbox("secret");
//     ...  // files of the target
//     kelvane::fuzz::rerun_in_sandbox(dir, "[extension]\n...", *argv);
//   }
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace kelvane::fuzz {

inline constexpr const char* kSandboxVariable = "KELVANE_FUZZ_SANDBOX";

/// True in the second run; the sandbox directory is then sandbox_dir().
inline bool in_sandbox() { return std::getenv(kSandboxVariable) != nullptr; }

inline std::filesystem::path sandbox_dir() {
  const char* dir = std::getenv(kSandboxVariable);
  return dir ? dir : "";
}

inline void remove_sandbox() {
  std::error_code ignored;
  if (in_sandbox()) std::filesystem::remove_all(sandbox_dir(), ignored);
}

/// A new private directory /tmp/kelvane-fuzz-<name>-XXXXXX.
inline std::filesystem::path make_sandbox(const std::string& name) {
  std::string pattern = "/tmp/kelvane-fuzz-" + name + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

/// Writes `settings` as the extension settings of `dir` and runs this program again
/// with them. Never returns.
[[noreturn]] inline void rerun_in_sandbox(const std::filesystem::path& dir, const std::string& settings, char** argv) {
  std::ofstream(dir / "extension.conf") << settings;
  ::setenv("KELVANE_EXTENSION_CONF", (dir / "extension.conf").c_str(), 1);
  ::setenv(kSandboxVariable, dir.c_str(), 1);
  ::execv("/proc/self/exe", argv);
  std::perror("execv");
  std::abort();
}

}  // namespace kelvane::fuzz
