// qelmin in a sandbox root: the agent's status commands end to end through the real
// toolkit stand-in, and the tool's command line as an operator meets it.
#include "common/base64.hpp"
#include "common/json_text.hpp"
#include "common/process.hpp"
#include "common/shell_quote.hpp"
#include "qelmin_host.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using kelvane::common::run_shell_capture;
using kelvane::common::shell_quote;

using kelvane::test_support::read_if_present;
using kelvane::test_support::write_file;

namespace {

class QelminSandbox : public ::testing::Test, protected kelvane::test_support::QelminHost {
 protected:
  QelminSandbox() : QelminHost("qelmin-test") {}
  void SetUp() override {
    // rpm answers "installed" while the state file exists and records every call;
    // sudo records its argv.
    write_stub("rpm", "#!/bin/sh\necho \"$*\" >> " + shell_quote((dir_ / "rpm.calls").string()) +
                          "\n[ \"$1\" = -q ] || exit 2\n[ -e " + shell_quote((dir_ / "installed").string()) + " ]\n");
    write_stub("sudo", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> " +
                           shell_quote((dir_ / "sudo.calls").string()) + "\n");
    take_constants(run("platform show"));
  }

  kelvane::common::ProcessResult run(const std::string& args, const std::string& more_env = "") const {
    return run_in(root_, args, more_env);
  }
  kelvane::common::ProcessResult run_in(const fs::path& root, const std::string& args,
                                        const std::string& more_env = "") const {
    const std::string env = more_env + " " + sandbox_env(root);
    // A command that blocks ends with status 124 instead of hanging the test.
    return run_shell_capture(env + "timeout 60 " + shell_quote(QELMIN_PATH) + " " + args);
  }
  void set_installed() const { write_file(dir_ / "installed", ""); }
};

TEST_F(QelminSandbox, ShowDetailsPrintsTheAgentSectionWithoutItsSecrets) {
  set_installed();
  const fs::path config = constant("TESSIVAR_CONFIG_FILE");
  const std::string ini =
      "[agent]\n"
      "server = tessivar.example.invalid:8443\n"
      "customer_key = K3y-that-must-not-show\n"
      "aggregator_url = https://aggregator.example.invalid\n"
      "note = caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x82\xAC\n"
      "path = C:\\dir \"quoted\"\n"
      "ctl = a\tb\x01"
      "c\x7f\n"
      "\n[other]\nkey = value\n";
  write_file(config, ini, fs::perms(0600));

  const auto result = run("agent show-details");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "{\n"
            "    \"aggregator_url\": \"https://aggregator.example.invalid\",\n"
            "    \"ctl\": \"a\\tb\\u0001c\\u007f\",\n"
            "    \"note\": \"caf\\u00e9 \\ud83d\\ude00 \\u20ac\",\n"
            "    \"path\": \"C:\\\\dir \\\"quoted\\\"\"\n"
            "}\n");
  EXPECT_EQ(result.err.find("K3y-that-must-not-show"), std::string::npos);
  EXPECT_EQ(read_if_present(config), ini) << "the file on disk must not change";
}

TEST_F(QelminSandbox, StatusCommandsEndWithStatusOneInTheWrongState) {
  struct Case {
    const char* name;
    bool installed;
    bool configured;
    const char* message;
  };
  const Case cases[] = {
      {"not installed", false, true, "MSG_AGENT_NOT_INSTALLED"},
      {"not installed nor configured", false, false, "MSG_AGENT_NOT_INSTALLED"},
      {"installed without a configuration file", true, false, "MSG_AGENT_NOT_CONFIGURED"},
  };
  for (const auto& c : cases) {
    for (const char* command : {"agent show-details", "agent rebuild-metadata", "agent refresh-config"}) {
      SCOPED_TRACE(std::string(c.name) + ": " + command);
      fs::remove(dir_ / "installed");
      fs::remove(constant("TESSIVAR_CONFIG_FILE"));
      if (c.installed) set_installed();
      if (c.configured)
        write_file(constant("TESSIVAR_CONFIG_FILE"), "[agent]\nserver = s\ncustomer_key = k\naggregator_url = u\n");
      const auto result = run(command);
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.out, "");
      EXPECT_NE(result.err.find(constant(c.message)), std::string::npos) << result.err;
      EXPECT_FALSE(fs::exists(dir_ / "sudo.calls"));
    }
  }
}

TEST_F(QelminSandbox, RebuildMetadataRunsTheAgentAsItsUser) {
  set_installed();
  write_file(constant("TESSIVAR_CONFIG_FILE"), "[agent]\nserver =\ncustomer_key =\naggregator_url =\n");
  const auto result = run("agent rebuild-metadata");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_if_present(dir_ / "sudo.calls"), "-u\n" + constant("TESSIVAR_USER") + "\n" + constant("EXE_PYTHON") +
                                                      "\n" + constant("TVR_AGENT_PY") + "\n--rebuild-metadata\n");
  EXPECT_NE(result.err.find(constant("MSG_AGENT_REBUILD_METADATA")), std::string::npos);
}

TEST_F(QelminSandbox, CommandLineAsAnOperatorMeetsIt) {
  for (const char* help :
       {"--help", "agent --help", "agent install --help", "agent refresh-config --help", "agent uninstall --help",
        "agent show-details --help", "agent rebuild-metadata --help", "extn --help", "extn facts --help",
        "extn create-secret --help", "platform --help", "platform show --help"}) {
    SCOPED_TRACE(help);
    const auto result = run(help);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("Usage"), std::string::npos) << result.out;
  }
  for (const char* bad :
       {"", "agent", "agent install --no-such-option", "agent show-details extra", "no-such-command"}) {
    SCOPED_TRACE(bad);
    const auto result = run(bad);
    EXPECT_EQ(result.status, 2);
    EXPECT_FALSE(result.err.empty());
  }
  const auto both = run("agent install --customer-key a --customer-key-file /etc/hostname");
  EXPECT_EQ(both.status, 2);
  EXPECT_EQ(both.err.find("--customer-key a "), std::string::npos);
}

TEST_F(QelminSandbox, PlatformShowLeavesTheGatewayPasswordOut) {
  write_file(dir_ / "extension.conf", "[extension]\nkvn_container_user_password = pw-not-to-print\n");
  const auto result = run("platform show");
  EXPECT_EQ(result.status, 0) << result.err;
  const auto shown = nlohmann::json::parse(result.out);
  EXPECT_EQ(shown.at("toolkit").at("TESSIVAR_CONFIG_FILE").get<std::string>().rfind(root_.string(), 0), 0u);
  EXPECT_FALSE(shown.at("extension").contains("KVN_CONTAINER_USER_PASSWORD"));
  EXPECT_EQ(result.out.find("pw-not-to-print"), std::string::npos);
}

// A customer key must reach the installer as one argument and the manifest as one INI
// value: an empty key, one longer than 4096 bytes, a line break, a NUL or invalid UTF-8
// is refused before anything runs, by --customer-key (a bad command line, status 2) and
// by a key file (status 1), never showing the key.
TEST_F(QelminSandbox, CustomerKeysThatCannotBeOneValueAreRefused) {
  struct Case {
    const char* name;
    std::string key;
    bool from_file;
    const char* problem;
  };
  const Case cases[] = {
      {"empty option", "", false, "is empty"},
      // The longest that one argument of qelmin's own command line may be is 128 KiB.
      {"long option", "S3CRET-" + std::string(4090, 'k'), false, "is longer than 4096 bytes"},
      {"long file", "S3CRET-" + std::string(128 << 10, 'k') + "\n", true, "is longer than 4096 bytes"},
      {"line break in option", "S3CRET-a\nb", false, "holds a line break"},
      {"carriage return in option", "S3CRET-a\rb", false, "holds a line break"},
      {"invalid UTF-8 in option", "S3CRET-\xff", false, "is not valid UTF-8"},
      {"overlong UTF-8 in option", "S3CRET-\xc0\xaf", false, "is not valid UTF-8"},
      {"empty file", "\n", true, "is empty"},
      {"NUL in file", std::string("S3CRET-a\0b", 10), true, "holds a NUL character"},
      {"second line in file", "S3CRET-a\nb\n", true, "holds a line break"},
      {"truncated UTF-8 in file", "S3CRET-\xe2\x82", true, "is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelvane::common::ProcessResult result;
    std::string expected;
    if (c.from_file) {
      write_file(dir_ / "key", c.key, fs::perms(0600));
      result = run("agent install --customer-key-file " + shell_quote((dir_ / "key").string()));
      expected =
          "qelmin: error: agent install: the customer key in file " + (dir_ / "key").string() + " " + c.problem + "\n";
    } else {
      result = run("agent install --customer-key " + shell_quote(c.key));
      expected = "qelmin: error: agent install: --customer-key: the customer key " + std::string(c.problem) + "\n";
    }
    EXPECT_EQ(result.status, c.from_file ? 1 : 2) << result.err;
    EXPECT_NE(result.err.find(expected), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("S3CRET-"), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(dir_ / "rpm.calls")) << "the install began";
  }
  EXPECT_EQ(run("agent install --customer-key " + shell_quote("S3CRET-caf\xc3\xa9 \xf0\x9f\x98\x80"))
                .err.find("customer key"),
            std::string::npos)
      << "valid UTF-8 passes the check";
  write_file(dir_ / "key", "S3CRET-" + std::string(4089, 'k') + "\r\n", fs::perms(0600));
  EXPECT_EQ(run("agent install --customer-key-file " + shell_quote((dir_ / "key").string())).err.find("customer key"),
            std::string::npos)
      << "a key of 4096 bytes passes the check";

  // The key of an input manifest is held to the same length before the manifest is
  // copied over the manifest file.
  fs::remove(dir_ / "rpm.calls");
  const fs::path manifest = dir_ / "input.ini";
  write_file(manifest, "[agent]\ncustomer_key = S3CRET-" + std::string(128 << 10, 'k') + "\n", fs::perms(0600));
  const auto from_manifest = run("agent install --input-manifest " + shell_quote(manifest.string()));
  EXPECT_EQ(from_manifest.status, 1);
  EXPECT_NE(from_manifest.err.find("qelmin: error: agent install: the customer key in input manifest " +
                                   manifest.string() + " is longer than 4096 bytes\n"),
            std::string::npos)
      << from_manifest.err.substr(0, 2000);
  EXPECT_EQ(from_manifest.err.find("S3CRET-"), std::string::npos);
  EXPECT_FALSE(fs::exists(constant("TESSIVAR_USER_CONFIG_FILE"))) << "the manifest was copied";
  EXPECT_FALSE(fs::exists(dir_ / "rpm.calls")) << "the install began";
}

// The agent's own uninstall step fails (its main script is missing): the package erase
// and the account deletion still run, and the command ends naming the failed step
// (program and status) instead of a success. The next uninstall is not told "not
// installed": it runs again and, the package being gone, finishes.
TEST_F(QelminSandbox, UninstallRunsEveryStepAndNamesTheFailedOne) {
  set_installed();
  write_stub("rpm", "#!/bin/sh\necho \"$*\" >> " + shell_quote((dir_ / "rpm.calls").string()) +
                        "\ncase \"$1\" in\n  -q) [ -e " + shell_quote((dir_ / "installed").string()) +
                        " ] ;;\n  -e) rm -f " + shell_quote((dir_ / "installed").string()) + " ;;\nesac\n");
  write_stub("userdel", "#!/bin/sh\necho \"$*\" >> " + shell_quote((dir_ / "userdel.calls").string()) + "\n");
  const auto result = run("agent uninstall");
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("qelmin: error: agent uninstall: the uninstall did not finish: command python3 ended "
                            "with exit status 2 (the agent's own uninstall step); the other steps ran"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(result.err.find("--remove-instance"), std::string::npos) << "no arguments: " << result.err;
  EXPECT_EQ(result.err.find(constant("MSG_AGENT_UNINSTALL_SUCCESS")), std::string::npos) << result.err;
  const std::string rpm_calls = read_if_present(dir_ / "rpm.calls").value_or("");
  EXPECT_NE(rpm_calls.find("-e --noscripts " + constant("RPM_NAME") + "\n"), std::string::npos) << rpm_calls;
  EXPECT_EQ(read_if_present(dir_ / "userdel.calls"), "-r " + constant("TESSIVAR_USER") + "\n");

  const auto again = run("agent uninstall");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find("an earlier agent uninstall"), std::string::npos) << again.err;
  EXPECT_NE(again.err.find(constant("MSG_AGENT_UNINSTALL_SUCCESS")), std::string::npos) << again.err;
  EXPECT_EQ(read_if_present(dir_ / "userdel.calls"),
            "-r " + constant("TESSIVAR_USER") + "\n-r " + constant("TESSIVAR_USER") + "\n");
  const auto third = run("agent uninstall");
  EXPECT_EQ(third.status, 0);
  EXPECT_NE(third.err.find(constant("MSG_AGENT_NOT_INSTALLED")), std::string::npos) << third.err;
}

// On a root without the manifest's directory, two uninstalls at once still run one
// after the other: the lock's directory is made. While the first erases the package,
// a second that may not wait fails naming it; one that waits then finds nothing
// installed and nothing unfinished.
TEST_F(QelminSandbox, TwoUninstallsAtOnceOnARootWithoutTheManifestDirectory) {
  ASSERT_FALSE(fs::exists(fs::path(constant("TESSIVAR_USER_CONFIG_FILE")).parent_path()));
  set_installed();
  const std::string d = shell_quote(dir_.string());
  // rpm -e waits for the test's release, so that the second uninstall starts meanwhile.
  write_stub("rpm", "#!/bin/sh\necho \"$*\" >> " + d + "/rpm.calls\ncase \"$1\" in\n  -q) [ -e " + d +
                        "/installed ] ;;\n  -e) : > " + d + "/erasing\n      i=0; while [ ! -e " + d +
                        "/release ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n      rm -f " + d +
                        "/installed ;;\nesac\n");
  write_stub("userdel", "#!/bin/sh\necho \"$*\" >> " + d + "/userdel.calls\n");
  write_stub("python3", "#!/bin/sh\n");  // the agent's own uninstall step
  auto first = std::async(std::launch::async, [this] { return run("agent uninstall"); });
  for (int i = 0; i < 3000 && !fs::exists(dir_ / "erasing"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto refused = run("agent uninstall --lock-timeout 0");
  auto second = std::async(std::launch::async, [this] { return run("agent uninstall"); });
  write_file(dir_ / "release", "");
  const auto one = first.get();
  const auto two = second.get();

  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_NE(refused.err.find("running agent uninstall since"), std::string::npos) << refused.err;
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(two.status, 0) << two.err;
  const std::string rpm_calls = read_if_present(dir_ / "rpm.calls").value_or("");
  EXPECT_EQ(rpm_calls.find("-e"), rpm_calls.rfind("-e")) << "rpm -e ran twice:\n" << rpm_calls;
  EXPECT_EQ(read_if_present(dir_ / "userdel.calls"), "-r " + constant("TESSIVAR_USER") + "\n");
  EXPECT_NE(two.err.find(constant("MSG_AGENT_NOT_INSTALLED")), std::string::npos) << two.err;
}

// The interactive uninstall asks before it takes the lock: while the question waits
// for its answer, another command runs (here a refresh-config, which then finds the
// agent not configured).
TEST_F(QelminSandbox, AnInteractiveUninstallDoesNotHoldTheLockWhileItAsks) {
  set_installed();
  const fs::path answer = dir_ / "answer";
  ASSERT_EQ(::mkfifo(answer.c_str(), 0600), 0);
  auto asking = std::async(std::launch::async, [&] {
    return run("agent uninstall --interactive < " + shell_quote(answer.string()) + " > " +
               shell_quote((dir_ / "question").string()));
  });
  std::ofstream to_answer(answer);  // opens once the uninstall reads from it
  const std::string question = "Do you want to continue? (yes/no):";
  for (int i = 0; i < 3000 && read_if_present(dir_ / "question").value_or("").find(question) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  const auto other = run("agent refresh-config --lock-timeout 0");
  to_answer << "no\n" << std::flush;
  to_answer.close();
  const auto declined = asking.get();

  EXPECT_NE(read_if_present(dir_ / "question").value_or("").find(question), std::string::npos);
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.err.find(constant("MSG_AGENT_NOT_CONFIGURED")), std::string::npos) << other.err;
  EXPECT_EQ(declined.status, 0) << declined.err;
}

// A root that a shell would not take literally is refused by the first operation,
// before any command line holding it runs.
TEST_F(QelminSandbox, AHostileRootIsRefusedBeforeAnythingRuns) {
  for (const char* name : {"sand box", "x$(touch pwned)"}) {
    SCOPED_TRACE(name);
    const fs::path hostile = dir_ / name;
    fs::create_directories(hostile);
    const auto result = run_in(hostile, "agent install --customer-key S3CRET-k");
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("qelmin: error: agent install: KELVANE_ROOT '" + hostile.string() +
                              "' is refused: it holds a blank"),
              std::string::npos)
        << result.err;
    EXPECT_FALSE(fs::exists(dir_ / "rpm.calls"));
    EXPECT_TRUE(fs::is_empty(hostile)) << "something was written under the refused root";
  }
  EXPECT_FALSE(fs::exists("pwned"));
}

// A FIFO at the agent configuration path: nothing blocks; the commands that read the
// configuration fail naming why it cannot be used.
TEST_F(QelminSandbox, AFifoAsTheConfigurationFileBlocksNothing) {
  set_installed();
  const fs::path config = constant("TESSIVAR_CONFIG_FILE");
  fs::create_directories(config.parent_path());
  ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
  const auto result = run("agent show-details");
  EXPECT_EQ(result.status, 1) << "124 means it hung: " << result.err;
  EXPECT_EQ(result.err, "qelmin: error: agent show-details: the agent configuration cannot be used: cannot read file " +
                            config.string() + ": not a regular file\n");
}

// The dynamic loader lists every library that a process loads, linked or opened later;
// the commands that neither install nor store anything must load none of the
// libraries that only installing (libcrypto), storing the manifest (libsqlite3) or
// reaching the gateway (libcurl) needs.
TEST_F(QelminSandbox, ShowDetailsAndFactsLoadNoLibraryTheyDoNotUse) {
  set_installed();
  write_file(constant("TESSIVAR_CONFIG_FILE"), "[agent]\nserver = s\ncustomer_key = k\naggregator_url = u\n");
  // A ZEP host whose facts are in the secret file, and probes that find the set-up real.
  write_file(dir_ / "zep", "");
  write_file(dir_ / "extension.conf", "[extension]\ndata_file = " + (dir_ / "secret").string() +
                                          "\nfile_kvn_running_in_zep = " + (dir_ / "zep").string() +
                                          "\nfile_kvn_running_in_kor = " + (dir_ / "no-kor").string() + "\n");
  nlohmann::ordered_json facts = nlohmann::ordered_json::object();
  facts["ip"] = "192.0.2.10";
  facts["hostname"] = "kor-edge-01";
  facts["full_platform_name"] = "KOR-VM64";
  facts["timezone"] = "Europe/Lisbon";
  facts["https_port"] = 8443;
  const std::string record = kelvane::common::dump_one_line(facts);
  write_file(dir_ / "secret",
             kelvane::common::base64_encode(kelvane::common::dump_one_line(nlohmann::ordered_json(record))));
  write_stub("ip", "#!/bin/sh\nprintf '169.254.255.112/32 dev eth1 scope link\\n'\n");
  write_stub("systemctl", "#!/bin/sh\nprintf 'kvn-docker-config.service enabled\\n'\n");

  for (const char* command : {"agent show-details", "extn facts"}) {
    SCOPED_TRACE(command);
    const auto result = run(command, "LD_DEBUG=files");
    ASSERT_EQ(result.status, 0) << result.err;
    // The listing is there: the layers themselves appear in it.
    EXPECT_NE(result.err.find("libkelvane-toolkit.so.1"), std::string::npos) << result.err;
    for (const char* unused : {"libcrypto.so", "libsqlite3.so", "libcurl.so"}) {
      EXPECT_EQ(result.err.find(unused), std::string::npos) << unused << " was loaded";
    }
  }
  EXPECT_NE(run("extn facts").out.find("kor-edge-01"), std::string::npos) << "the facts come from the secret";
}

// qelmin loads its command module, and with it the libraries that bind the platform
// layers at load (reading the agent configuration, the extension settings and the
// command lock), only to run a command: the help and the version read no host file.
// Each run preloads a shim that records every path the process opens or looks up; a
// command run the same way shows that the shim sees those files.
TEST_F(QelminSandbox, HelpAndVersionReadNoHostFile) {
  const fs::path settings = dir_ / "extension.conf";
  write_file(settings, "[extension]\n");
  write_file(constant("TESSIVAR_CONFIG_FILE"), "[agent]\nserver = s\n");
  const std::string lock =
      (fs::path(constant("TESSIVAR_USER_CONFIG_FILE")).parent_path() / "agent-commands.lock").string();
  int runs = 0;
  // The paths that `args` opened or looked up, one per line.
  const auto paths_of = [&](const std::string& args) {
    const fs::path log = dir_ / ("paths." + std::to_string(++runs));
    const auto result =
        run(args, "LD_PRELOAD=" + shell_quote(PATH_RECORDER) + " KELVANE_TEST_PATH_LOG=" + shell_quote(log.string()) +
                      " ASAN_OPTIONS=verify_asan_link_order=0:${ASAN_OPTIONS:-}");
    EXPECT_EQ(result.status, 0) << args << ": " << result.err;
    std::vector<std::string> paths;
    std::istringstream lines(read_if_present(log).value_or(""));
    for (std::string line; std::getline(lines, line);) paths.push_back(line);
    return paths;
  };
  const auto under_root = [&](const std::string& path) {
    return path == root_.string() || path.rfind(root_.string() + "/", 0) == 0;
  };

  const std::vector<std::string> shown = paths_of("platform show");
  for (const std::string& expected : {settings.string(), constant("TESSIVAR_CONFIG_FILE"), lock})
    EXPECT_NE(std::find(shown.begin(), shown.end(), expected), shown.end()) << expected << " not seen by the shim";

  for (const char* args : {"--help", "agent --help", "agent install --help", "agent status --help", "extn facts --help",
                           "platform show --help", "--version"}) {
    SCOPED_TRACE(args);
    for (const std::string& path : paths_of(args)) {
      EXPECT_FALSE(under_root(path)) << path;
      EXPECT_NE(path, settings.string());
    }
  }
}

// A qelmin whose command module is missing, is no shared object or lacks the entry
// point says so in one line with the loader's reason and exits 2 (a broken
// environment), before any command runs; its help needs no module.
TEST_F(QelminSandbox, AnUnloadableCommandModuleIsOneErrorLine) {
  // qelmin alone, with the module where its run path looks, relative to its directory.
  const fs::path install = dir_ / "alone";
  const fs::path qelmin = install / "bin" / "qelmin";
  const fs::path module =
      install / "bin" / fs::path(QELMIN_MODULE_PATH).lexically_relative(fs::path(QELMIN_PATH).parent_path());
  fs::create_directories(qelmin.parent_path());
  fs::create_directories(module.parent_path());
  fs::copy_file(QELMIN_PATH, qelmin);
  const auto run_alone = [&](const std::string& args) {
    return run_shell_capture("cd " + shell_quote(dir_.string()) + " && env -u LD_LIBRARY_PATH " + sandbox_env(root_) +
                             "timeout 60 " + shell_quote(qelmin.string()) + " " + args);
  };
  const std::string prefix = "qelmin: error: cannot load the command module: ";
  struct Case {
    const char* name;
    std::optional<fs::path> module_from;  ///< what is put where the module belongs
    std::string reason;                   ///< the end of the one line
  };
  write_file(dir_ / "not-elf", "not a shared object\n");
  const Case cases[] = {
      {"missing", std::nullopt,
       "libkelvane-qelmin-commands.so: cannot open shared object file: No such file or directory"},
      {"not a shared object", dir_ / "not-elf", ""},
      {"no entry point", fs::path(PATH_RECORDER), "undefined symbol: kelvane_qelmin_commands"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(module);
    if (c.module_from) fs::copy_file(*c.module_from, module);
    for (const char* args : {"platform show", "agent status"}) {
      const auto result = run_alone(args);
      EXPECT_EQ(result.status, 2) << result.err;
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err.rfind(prefix, 0), 0u) << result.err;
      EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line: " << result.err;
      if (c.module_from) {
        EXPECT_NE(result.err.find(module.string()), std::string::npos) << result.err;
      }
      const std::string end = c.reason + "\n";
      EXPECT_EQ(result.err.compare(result.err.size() - std::min(end.size(), result.err.size()), end.size(), end), 0)
          << result.err;
    }
    const auto help = run_alone("agent install --help");
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_NE(help.out.find("Usage"), std::string::npos);
  }
  fs::copy_file(QELMIN_MODULE_PATH, module, fs::copy_options::overwrite_existing);
  EXPECT_EQ(run_alone("platform show").status, 0) << "the real module in the same place loads";
}

}  // namespace
