#include "support/sandbox.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace kelvane::hardening {
namespace {

constexpr const char* kSandboxVariable = "KELVANE_HARDENING_SANDBOX";

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(2);
  }
}

// Makes the sandbox, runs this binary again inside it and returns its exit status.
int run_in_sandbox(char** argv) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/kelvane-hardening-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  const std::filesystem::path dir = pattern;
  std::filesystem::create_directories(dir / "root");
  write_text(dir / "extension.conf",
             "[extension]\n"
             "kvn_container_gateway_ip = 127.0.0.1\n"
             "kvn_container_user_password = " + std::string(kGatewayPassword) + "\n"
             "ca_file = " + (dir / "ca.pem").string() + "\n"
             "data_file = " + (dir / "secret").string() + "\n"
             "file_kvn_running_in_zep = " + (dir / "running-in-zep").string() + "\n"
             "file_kvn_running_in_kor = " + (dir / "running-in-kor").string() + "\n");
  ::setenv(kSandboxVariable, dir.c_str(), 1);
  ::setenv("KELVANE_ROOT", (dir / "root").c_str(), 1);
  ::setenv("KELVANE_EXTENSION_CONF", (dir / "extension.conf").c_str(), 1);

  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("fork");
    return 2;
  }
  if (child == 0) {
    ::execv("/proc/self/exe", argv);
    std::perror("execv");
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  std::fprintf(stderr, "test process ended by signal %d\n", WTERMSIG(status));
  return 128 + WTERMSIG(status);
}

}  // namespace

const std::filesystem::path& sandbox_dir() {
  static const std::filesystem::path dir = [] {
    const char* value = std::getenv(kSandboxVariable);
    return std::filesystem::path(value ? value : "");
  }();
  return dir;
}

TestDir::TestDir() {
  std::string pattern = (sandbox_dir() / "test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make " + pattern);
  path_ = pattern;
}

TestDir::~TestDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace kelvane::hardening

int main(int argc, char** argv) {
  if (std::getenv("KELVANE_HARDENING_SANDBOX") == nullptr) {
    return kelvane::hardening::run_in_sandbox(argv);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
