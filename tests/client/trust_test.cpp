// Which trust anchors verify the gateway's certificate: the CA file named in the
// settings, libcurl's built-in ones without it, and none of ours when the platform's
// layer does not know the setting. The layer reads its settings when it loads, so
// every case signs in from a fresh process (main.cpp, sign-in probe) with settings of
// its own.
#include "support.hpp"

#include "common/process.hpp"
#include "common/shell_quote.hpp"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace kelvane::client_test {
namespace {

using common::shell_quote;
using testing::HasSubstr;

// The settings of the run with the gateway port replaced and, unless `ca_file`, no CA
// file.
fs::path probe_settings(const fs::path& dir, int port, bool ca_file) {
  std::ifstream in(root() / "extension.conf");
  std::ostringstream out;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("api_dffault_port", 0) == 0) line = "api_dffault_port = " + std::to_string(port);
    if (!ca_file && line.rfind("ca_file", 0) == 0) continue;
    out << line << '\n';
  }
  const fs::path path = dir / "extension.conf";
  std::ofstream(path) << out.str();
  return path;
}

// Runs the sign-in probe with `settings`; `prefix` goes before it on the shell's
// command line (variables, a wrapper program). Standard output holds the log.
common::ProcessResult sign_in(const fs::path& settings, const std::string& prefix = "") {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  return common::run_shell_capture("KELVANE_CLIENT_SIGN_IN_PROBE=1 KELVANE_EXTENSION_CONF=" +
                                   shell_quote(settings.string()) + " " + prefix + " " + shell_quote(self));
}

class TrustTest : public OnResetHost<> {
 protected:
  TempDir dir;
};

// A layer with exactly the definitions every platform layer has (no CA setting):
// the client loads and trusts what it would trust with no CA file configured.
TEST_F(TrustTest, ALayerWithoutTheCaSettingMeansNoCaFile) {
  auto gw = start_gateway();  // signed by the CA of the settings
  const fs::path settings = probe_settings(dir.path(), gw->port(), /*ca_file=*/true);

  const auto with_ours = sign_in(settings);
  EXPECT_EQ(with_ours.status, 0) << with_ours.out << with_ours.err;

  const auto with_exact = sign_in(settings, "LD_LIBRARY_PATH=" + shell_quote(KELVANE_EXACT_LAYER_DIR));
  EXPECT_EQ(with_exact.status, 3) << with_exact.out << with_exact.err;
  EXPECT_THAT(with_exact.out, HasSubstr("SSL certificate problem"));
}

// libcurl's own default locations, as it was built.
std::pair<std::string, std::string> curl_default_trust() {
  std::string bundle;
  std::string directory;
#if LIBCURL_VERSION_NUM >= 0x075400
  CURL* curl = curl_easy_init();
  char* value = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CAINFO, &value) == CURLE_OK && value) bundle = value;
  value = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CAPATH, &value) == CURLE_OK && value) directory = value;
  curl_easy_cleanup(curl);
#endif
  return {bundle, directory};
}

// Hosts whose trust is a bundle file and no hashed directory: in a private mount
// namespace, the directory of libcurl's bundle holds only a bundle with the
// gateway's CA (and no hash links), and its CA directory nothing.
TEST_F(TrustTest, WithoutACaFileTheBuiltInBundleFileIsTrusted) {
  if (common::run_shell_capture("unshare -m true").status != 0) {
    GTEST_SKIP() << "needs a private mount namespace (unshare -m, as root), not permitted here";
  }
  const auto [bundle, directory] = curl_default_trust();
  if (bundle.empty()) GTEST_SKIP() << "libcurl has no built-in CA bundle file to stand in for";

  TempDir other_ca;
  GatewaySetup setup;
  setup.other_ca_dir = other_ca.path();
  auto gw = start_gateway(setup);
  const fs::path settings = probe_settings(dir.path(), gw->port(), /*ca_file=*/false);

  // The gateway's CA is not among the host's anchors.
  const auto untrusted = sign_in(settings);
  EXPECT_EQ(untrusted.status, 3) << untrusted.out << untrusted.err;

  const fs::path bundle_dir = dir.path() / "bundle";
  const fs::path empty_dir = dir.path() / "empty";
  fs::create_directories(bundle_dir);
  fs::create_directories(empty_dir);
  fs::copy_file(other_ca.path() / "ca.pem", bundle_dir / fs::path(bundle).filename());
  std::string mounts =
      "mount --bind " + shell_quote(bundle_dir.string()) + " " + shell_quote(fs::path(bundle).parent_path().string());
  if (!directory.empty() && fs::path(directory) != fs::path(bundle).parent_path()) {
    mounts += " && mount --bind " + shell_quote(empty_dir.string()) + " " + shell_quote(directory);
  }
  const auto trusted = sign_in(settings, "unshare -m sh -c " + shell_quote(mounts + " && exec \"$0\""));
  EXPECT_EQ(trusted.status, 0) << trusted.out << trusted.err;
  EXPECT_EQ(gw->requests().size(), 1u);
}

}  // namespace
}  // namespace kelvane::client_test
