// The toolkit reads KELVANE_ROOT and its configuration file once, when it loads. So
// this binary first makes a sandbox (a root with a configuration file, a stubs
// directory first on PATH, a scratch directory and a log file), runs itself again
// inside it, and removes the sandbox when the inner run ends.
//
// `toolkit_tests --print-config-view [LOOKUP...]` prints the configuration view that
// the toolkit loaded (whole, or the lookups named), or "unusable" with the reason on
// standard error (used by tests that load it from other roots); `--probe-root` prints
// it too, then lists the configuration file through execute_cmd, a command line that
// holds the root, and prints "ran" or the error. `--plan CMD...` runs each command
// line through execute_cmd ("?" asks is_agent_installed) and prints its status or
// error, for plan-mode tests.
#include <kelvane/platform/toolkit.hpp>

#include "sandbox.hpp"
#include "test_files.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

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

// Prints the whole view, or with `lookups` each of them: "section.key" prints
// "section.key=value" or "section.key absent", "section" each key of the section taken
// whole or "section absent". A lookup that throws prints "error: " and the reason.
int print_config_view(const std::vector<std::string>& lookups = {}) {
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
  const auto print = [](const std::string& name, const kelvane::toolkit::Section& section) {
    for (const auto& [key, value] : section) std::cout << name << '.' << key << '=' << value << '\n';
  };
  try {
    if (lookups.empty()) {
      for (const auto& [name, section] : tvr_config->sections()) print(name, section);
      return 0;
    }
  } catch (const std::exception& e) {
    std::cout << "error: " << e.what() << '\n';
    return 0;
  }
  for (const std::string& lookup : lookups) {
    try {
      const std::size_t dot = lookup.find('.');
      if (dot == std::string::npos) {
        const kelvane::toolkit::Section* section = tvr_config->get(lookup);
        if (section) {
          print(lookup, *section);
        } else {
          std::cout << lookup << " absent\n";
        }
      } else if (const auto value = tvr_config->get(lookup.substr(0, dot), lookup.substr(dot + 1))) {
        std::cout << lookup << '=' << *value << '\n';
      } else {
        std::cout << lookup << " absent\n";
      }
    } catch (const std::exception& e) {
      std::cout << "error: " << e.what() << '\n';
    }
  }
  return 0;
}

// The caller's PATH without the directories this user cannot search (root's PATH kept
// by a command that changed the user, say): the shell reports a program missing from
// such a PATH as "Permission denied" rather than "not found", which the cases check.
std::string searchable_path() {
  const char* path = std::getenv("PATH");
  std::string kept;
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty() || ::access(dir.c_str(), X_OK) != 0) continue;
    kept += (kept.empty() ? "" : ":") + dir;
  }
  return kept.empty() ? "/usr/bin:/bin" : kept;
}

// The sandbox: a root with the configuration file, a stubs directory first on PATH,
// a scratch directory as TMPDIR (the tests' temporary directories, and what a test
// leaves beside one, go with the sandbox) and the toolkit's log file.
kelvane::test_support::Environment prepare(const fs::path& dir) {
  const fs::path root = dir / "root";
  const fs::path stubs = dir / "stubs";
  const fs::path scratch = dir / "scratch";
  kelvane::test_support::write_file(root / "opt/tessivar/config/tessivar.ini", kAgentConfig);
  fs::create_directories(stubs);
  fs::create_directories(scratch);
  return {{"KELVANE_ROOT", root.string()}, {"KELVANE_TEST_STUBS", stubs.string()},
          {"TMPDIR", scratch.string()},    {"KELVANE_LOG_FILE", (dir / "toolkit.log").string()},
          {"KELVANE_LOG_LEVEL", "debug"},  {"PATH", stubs.string() + ":" + searchable_path()}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--print-config-view") == 0)
    return print_config_view(std::vector<std::string>(argv + 2, argv + argc));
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
  if (const int status = kelvane::test_support::run_in_sandbox(argv, "kelvane-toolkit", prepare); status >= 0) {
    return status;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
