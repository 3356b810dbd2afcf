// The toolkit reads KELVANE_ROOT and its configuration file once, when it loads. So
// this binary first makes a sandbox (a root with a configuration file, a stubs
// directory first on PATH, a scratch directory and a log file), runs itself again
// inside it, and removes the sandbox when the inner run ends.
//
// `toolkit_tests --print-config-view` prints the configuration view that the toolkit
// loaded, or "unusable" with the reason on standard error (used by tests that load it
// from other roots); `--probe-root` prints it too, then lists the configuration file
// through execute_cmd, a command line that holds the root, and prints "ran" or the
// error. `--plan CMD...` runs each command line through execute_cmd ("?" asks
// is_agent_installed) and prints its status or error, for plan-mode tests.
#include <kelvane/platform/toolkit.hpp>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

namespace fs = std::filesystem;

namespace {

// The configuration file that the inner run's toolkit loads.
constexpr const char* kAgentConfig =
    "[DEFAULT]\n"
    "base = /opt/tessivar\n"
    "\n"
    "[agent]\n"
    "server = collector.example.invalid\n"
    "state_dir = %(base)s/state\n"
    "\n"
    "[postgresql]\n"
    "password = p%%w\n";

int print_config_view() {
  using kelvane::toolkit::tvr_config;
  if (!tvr_config) {
    std::cout << "null\n";
    return 0;
  }
  if (!tvr_config->problem().empty()) {
    std::cout << "unusable\n";
    std::cerr << tvr_config->problem() << '\n';
    return 0;
  }
  for (const auto& [name, section] : tvr_config->sections())
    for (const auto& [key, value] : section) std::cout << name << '.' << key << '=' << value << '\n';
  return 0;
}

int run_in_sandbox(char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelvane-toolkit-XXXXXX";
  if (!::mkdtemp(dir.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string root = dir + "/root";
  const std::string stubs = dir + "/stubs";
  const std::string scratch = dir + "/scratch";
  fs::create_directories(root + "/opt/tessivar/config");
  fs::create_directories(stubs);
  fs::create_directories(scratch);
  std::ofstream(root + "/opt/tessivar/config/tessivar.ini") << kAgentConfig;

  const char* path = std::getenv("PATH");
  const std::string new_path = stubs + ":" + (path ? path : "/usr/bin:/bin");
  ::setenv("KELVANE_ROOT", root.c_str(), 1);
  ::setenv("KELVANE_TEST_STUBS", stubs.c_str(), 1);
  ::setenv("KELVANE_TEST_SCRATCH", scratch.c_str(), 1);
  ::setenv("KELVANE_LOG_FILE", (dir + "/toolkit.log").c_str(), 1);
  ::setenv("KELVANE_LOG_LEVEL", "debug", 1);
  ::setenv("PATH", new_path.c_str(), 1);
  ::setenv("KELVANE_TEST_INNER", "1", 1);

  std::cout.flush();
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    return 1;
  }
  if (pid == 0) {
    ::execv("/proc/self/exe", argv);
    std::perror("execv /proc/self/exe");
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  std::fprintf(stderr, "toolkit_tests: inner run ended by signal %d\n", WTERMSIG(status));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--print-config-view") == 0) return print_config_view();
  if (argc == 2 && std::strcmp(argv[1], "--probe-root") == 0) {
    print_config_view();
    try {
      kelvane::toolkit::execute_cmd("ls " + kelvane::toolkit::TESSIVAR_CONFIG_FILE + " >/dev/null 2>&1", true);
      std::cout << "ran\n";
    } catch (const std::exception& e) {
      std::cout << "error: " << e.what() << '\n';
    }
    return 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "--plan") == 0) {
    // Each argument a command line for execute_cmd, or "?" for the package query.
    for (int i = 2; i < argc; ++i) {
      try {
        if (std::strcmp(argv[i], "?") == 0) {
          std::cout << (kelvane::toolkit::is_agent_installed() ? "installed" : "not installed") << '\n';
        } else {
          std::cout << kelvane::toolkit::execute_cmd(argv[i]) << '\n';
        }
      } catch (const std::exception& e) {
        std::cout << "error: " << e.what() << '\n';
      }
    }
    return 0;
  }
  if (!std::getenv("KELVANE_TEST_INNER")) return run_in_sandbox(argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
