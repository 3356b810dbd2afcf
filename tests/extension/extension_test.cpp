// The extension layer: a settings file that cannot be used fails the first use of the
// definitions (by the layer and by the client), never the loading; the shell utility
// gives status, output and error output.
#include <kelvane/extn/client.hpp>
#include <kelvane/platform/extension.hpp>
#include <kelvane/platform/extension_standin.hpp>

#include "test_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace kelvane::extension_test {
namespace {

namespace ext = kelvane::extension;
namespace fs = std::filesystem;
using extn::ExtensionClient;
using extn::GenericExtensionClient;
using extn::Json;
using test_support::TempDir;

struct SettingsCase {
  std::string name;
  std::string settings;                 // empty: no settings file at all
  std::vector<std::string> in_message;  // empty: the settings hold; "{file}": their path
};
// Table cases print as their names in test output.
void PrintTo(const SettingsCase& c, std::ostream* out) { *out << c.name; }

class SettingsTest : public testing::TestWithParam<SettingsCase> {};

// Loads the layer in a new process (this binary, running only the probe below) with
// the given settings; returns its exit status and what the probe wrote.
std::pair<int, std::string> load_with(const fs::path& settings) {
  TempDir dir;
  const std::string err_path = (dir.path() / "stderr").string();
  const std::string probe_path = (dir.path() / "probe").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("KELVANE_EXTENSION_CONF=", 0) != 0) env.emplace_back(*e);
  }
  env.push_back("KELVANE_EXTENSION_CONF=" + settings.string());
  env.push_back("KELVANE_SETTINGS_PROBE_OUT=" + probe_path);
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=SettingsProbe.*";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("posix_spawn failed");
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream in(probe_path);
  std::ostringstream probe;
  probe << in.rdbuf();
  std::ifstream err(err_path);
  probe << err.rdbuf();
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, probe.str()};
}

// Run by SettingsTest in a process of its own: what the first uses of the definitions
// meet, one line each.
TEST(SettingsProbe, WhatTheFirstUsesMeet) {
  const char* out_path = std::getenv("KELVANE_SETTINGS_PROBE_OUT");
  if (out_path == nullptr) GTEST_SKIP() << "run by the SettingsTest cases in a process of their own";
  std::ofstream out(out_path);
  const auto error_of = [](const std::function<void()>& use) -> std::string {
    try {
      use();
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  };
  out << "problem=" << ext::settings_problem() << "\n";
  out << "check=" << error_of([] { ext::check_settings(); }) << "\n";
  out << "details=" << error_of([] { (void)extn::get_default_extension_details(); }) << "\n";
  if (!ext::settings_problem().empty()) {
    out << "get_extension=" << error_of([] { (void)ExtensionClient::get_extension(nullptr, true); }) << "\n";
    Json details = Json::object();
    details["ip_address"] = "127.0.0.1";
    out << "constructor=" << error_of([&] { GenericExtensionClient client(nullptr, true, details); }) << "\n";
  }
}

TEST_P(SettingsTest, ABadSettingsFileFailsTheFirstUseNotTheLoading) {
  TempDir dir;
  const fs::path settings = dir.path() / "extension.conf";
  if (!GetParam().settings.empty()) std::ofstream(settings) << GetParam().settings;
  const auto [status, probe] = load_with(settings);
  EXPECT_EQ(status, 0) << "loading the layer must not end the process:\n" << probe;
  if (GetParam().in_message.empty()) {
    EXPECT_EQ(probe, "problem=\ncheck=\ndetails=\n");
    return;
  }
  std::istringstream lines(probe);
  std::string line;
  int uses = 0;
  while (std::getline(lines, line)) {
    ++uses;
    SCOPED_TRACE(line);
    EXPECT_THAT(line, testing::HasSubstr("the extension settings cannot be used: "));
    for (std::string fragment : GetParam().in_message) {
      const auto at = fragment.find("{file}");
      if (at != std::string::npos) fragment.replace(at, 6, settings.string());
      EXPECT_THAT(line, testing::HasSubstr(fragment));
    }
  }
  EXPECT_EQ(uses, 5) << probe;
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SettingsTest,
    testing::Values(SettingsCase{"MissingFileNamedExplicitly",
                                 "",
                                 {"{file}: the settings file named by KELVANE_EXTENSION_CONF does not exist"}},
                    SettingsCase{"OtherSectionsAreIgnored", "[other]\nkey = value\n", {}},
                    SettingsCase{"UnparseableLine", "[extension]\nthis line is no key\n", {"{file}:2:"}},
                    SettingsCase{"UnknownKey",
                                 "[extension]\nkvn_container_user = a\nKvn_Container_User_Pasword = x\n",
                                 {"{file}:3: unknown key kvn_container_user_pasword"}},
                    SettingsCase{"UnknownNonAsciiKey",
                                 "[extension]\nkvn_container_user = a\n\n\u00dcnknown_key = x\n",
                                 {"{file}:4: unknown key \u00fcnknown_key"}},
                    SettingsCase{"PortNotANumber",
                                 "[extension]\napi_dffault_port = 44x\n",
                                 {"{file}:2: ", "api_dffault_port", "\"44x\""}},
                    SettingsCase{"PortOutOfRange",
                                 "[other]\napi_dffault_port = 1\n[extension]\napi_dffault_port = 70000\n",
                                 {"{file}:4: ", "api_dffault_port"}}),
    [](const testing::TestParamInfo<SettingsCase>& param_info) { return param_info.param.name; });

TEST(ExtensionUtilities, ShellCommandsGiveStatusOutputAndErrorOutput) {
  const auto [status, out, err] =
      ext::execute_cmd_with_shell("printf 'a b' | tr ' ' '_'; printf oops >&2; exit 3", true);
  EXPECT_EQ(status, 3);
  EXPECT_EQ(out, "a_b");
  EXPECT_EQ(err, "oops");
  EXPECT_THROW(ext::execute_cmd_with_shell("true", false), std::invalid_argument);
}

}  // namespace
}  // namespace kelvane::extension_test
