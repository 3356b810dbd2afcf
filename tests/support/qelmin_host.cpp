#include "qelmin_host.hpp"

#include "common/shell_quote.hpp"

#include <cstdlib>
#include <stdexcept>

namespace fs = std::filesystem;

namespace kelvane::test_support {

const std::string kManifestTemplate =
    "# tessivar manifest template\n"
    "[agent]\n"
    "server = tessivar.example.invalid:8443\n"
    "customer_key =\n"
    "aggregator_url = https://aggregator.example.invalid\n"
    "version = 3\n"
    "\n[postgresql]\nuser = tessivar\npassword = @@PASSWORD_TVR_PG@@\n"
    "\n[attributes]\nis_external_sme = @@IS_EXTERNAL_SME@@\n"
    "\n[kelvane]\nkelvane_nginx_cert =\n"
    "\n[nginx]\nconsole_url =\n"
    "\n[metrics]\ninterval = 60\n";

QelminHost::QelminHost(std::string_view prefix) : temp_(prefix) { fs::create_directories(root_); }

std::string QelminHost::root_and_path_env(const fs::path& root) const {
  const char* path = std::getenv("PATH");
  return "KELVANE_ROOT=" + common::shell_quote(root.string()) +
         " PATH=" + common::shell_quote(bin_.string() + ":" + (path ? path : "/usr/bin:/bin")) + " ";
}

std::string QelminHost::sandbox_env(const fs::path& root) const {
  return "KELVANE_EXTENSION_CONF=" + common::shell_quote((dir_ / "extension.conf").string()) + " " +
         root_and_path_env(root);
}

void QelminHost::write_stub(const std::string& name, const std::string& body) const {
  write_file(bin_ / name, body, fs::perms(0755));
}

void QelminHost::take_constants(const common::ProcessResult& shown) {
  if (shown.status != 0) {
    throw std::runtime_error("qelmin platform show: status " + std::to_string(shown.status) + ": " + shown.err);
  }
  constants_ = nlohmann::json::parse(shown.out).at("toolkit");
}

std::string QelminHost::constant(const char* name) const { return constants_.at(name).get<std::string>(); }

}  // namespace kelvane::test_support
