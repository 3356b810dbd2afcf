// kelvane-gateway as a process: its command line, the port it reports against the
// port it listens on, a port that cannot be bound, and bad extension settings.
#include "common/process.hpp"
#include "common/shell_quote.hpp"
#include "test_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using kelvane::common::ProcessResult;
using kelvane::common::run_shell_capture;
using kelvane::common::shell_quote;
using kelvane::test_support::read_if_present;
using kelvane::test_support::TempDir;
using kelvane::test_support::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class GatewayTool : public ::testing::Test {
 protected:
  // The extension layer of the program reads its settings under this root, where
  // there are none: the built-in vocabulary.
  std::string env() const {
    return "env -u KELVANE_EXTENSION_CONF KELVANE_ROOT=" + shell_quote((dir_.path() / "root").string()) + " ";
  }
  // A run that must end by itself; `timeout` turns a gateway that serves instead into
  // a failure rather than a hang.
  ProcessResult run(const std::string& args, const std::string& extra_env = "") const {
    return run_shell_capture(env() + extra_env + " timeout 20 " + shell_quote(GATEWAY_PATH) + " --state-dir " +
                             shell_quote(state().string()) + " " + args);
  }
  std::filesystem::path state() const { return dir_.path() / "state"; }

  TempDir dir_;
};

TEST_F(GatewayTool, ABadCommandLineExitsTwoAndStartsNothing) {
  struct Case {
    const char* args;
    const char* message;
  };
  const Case cases[] = {
      {"--port 99999", "--port: Value 99999 not in range 0 to 65535"},
      {"--port -1", "--port: Value -1 not in range 0 to 65535"},
      {"--port 80x", "--port: Value 80x not in range 0 to 65535"},
      {"--bogus", "The following argument was not expected: --bogus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const ProcessResult result = run(c.args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_THAT(result.err, StartsWith(std::string(c.message) + "\n"));
    EXPECT_FALSE(std::filesystem::exists(state() / "port"));
  }
}

TEST_F(GatewayTool, VersionAndHelpExitZero) {
  const ProcessResult version = run("--version");
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out, std::string("kelvane-gateway ") + KELVANE_VERSION + "\n");
  const ProcessResult help = run("--help");
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_THAT(help.out, HasSubstr("--version"));
}

// Another server listens on the port, with SO_REUSEPORT as a second gateway used to
// set it: the gateway must refuse to start rather than report "listening".
TEST_F(GatewayTool, APortInUseFailsClearly) {
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  const int yes = 1;
  ASSERT_EQ(::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes), 0);
  ASSERT_EQ(::setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(sock, 8), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  const ProcessResult result = run("--port " + port);
  ::close(sock);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "kelvane-gateway: gateway: cannot bind to 127.0.0.1:" + port + ": Address already in use\n");
  EXPECT_FALSE(std::filesystem::exists(state() / "port"));
}

TEST_F(GatewayTool, BadExtensionSettingsStopItBeforeItServes) {
  const auto conf = dir_.path() / "extension.conf";
  write_file(conf, "[extension]\nurl_extn_login = /x\n");
  const ProcessResult result = run("", "KELVANE_EXTENSION_CONF=" + shell_quote(conf.string()));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "kelvane-gateway: the extension settings cannot be used: " + conf.string() +
                            ":2: unknown key url_extn_login in section [extension]\n");
}

// The port it prints and writes is the one it listens on; a stop signal ends it with 0.
TEST_F(GatewayTool, ReportsThePortItListensOnAndStopsOnSignal) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("KELVANE_EXTENSION_CONF=", 0) != 0 && entry.rfind("KELVANE_ROOT=", 0) != 0) env.push_back(entry);
  }
  env.push_back("KELVANE_ROOT=" + (dir_.path() / "root").string());
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string out = (dir_.path() / "stdout").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string program = GATEWAY_PATH, state_flag = "--state-dir", state_dir = state().string();
  char* argv[] = {program.data(), state_flag.data(), state_dir.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);

  // Ready once "listening" is printed (after the port file is written).
  std::string printed;
  for (int i = 0; i < 200 && printed.find('\n') == std::string::npos; ++i) {
    printed = read_if_present(out).value_or("");
    if (printed.find('\n') == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  const std::string port_file = read_if_present(state() / "port").value_or("");
  ASSERT_FALSE(port_file.empty()) << printed;
  const std::string port = port_file.substr(0, port_file.find('\n'));
  EXPECT_EQ(printed, "listening 127.0.0.1:" + port + "\n");

  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  EXPECT_EQ(::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ::close(sock);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_THAT(read_if_present(out).value_or(""), HasSubstr("\nstopped: "));
}

}  // namespace
