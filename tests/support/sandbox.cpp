#include "sandbox.hpp"

#include "test_files.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace fs = std::filesystem;

namespace kelvane::test_support {
namespace {

constexpr const char* kSandboxVariable = "KELVANE_TEST_SANDBOX";

// The sandbox directory when this process is the re-executed run, or null.
const char* sandbox_variable() {
  const char* dir = std::getenv(kSandboxVariable);
  return dir != nullptr && *dir != '\0' ? dir : nullptr;
}

int spawn_and_wait(char** argv) {
  // The resolved path rather than /proc/self/exe, so that a tool wrapping this run
  // (valgrind --trace-children=yes) follows it into the child.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::cout.flush();
  std::fflush(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot run " + self + " again in its sandbox");
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "cannot wait for " + self);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  std::fprintf(stderr, "%s: the run in the sandbox ended by signal %d\n", self.c_str(), WTERMSIG(status));
  return 128 + WTERMSIG(status);
}

}  // namespace

int run_in_sandbox(char** argv, std::string_view prefix,
                   const std::function<Environment(const fs::path& dir)>& prepare) {
  if (sandbox_variable() != nullptr) return -1;
  try {
    const TempDir dir(prefix);
    Environment env = prepare(dir.path());
    env[kSandboxVariable] = dir.path().string();
    for (const auto& [name, value] : env) {
      if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot set " + name);
      }
    }
    return spawn_and_wait(argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 1;
  }
}

const fs::path& sandbox_dir() {
  static const fs::path dir = [] {
    const char* value = sandbox_variable();
    if (value == nullptr) throw std::logic_error("not running in a test sandbox");
    return fs::path(value);
  }();
  return dir;
}

}  // namespace kelvane::test_support
