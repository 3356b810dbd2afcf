// qelmin agent status: what an operator wants to know before changing a host, one
// fact per line (or one JSON object). Nothing is changed and no secret is shown: the
// customer key and the server entry are only present or absent.
#include "command_module.hpp"

#include "common/location_text.hpp"

#include <kelvane/handlers/agent.hpp>
#include <kelvane/platform/toolkit.hpp>

#include <nlohmann/json.hpp>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cstdio>
#include <iostream>
#include <string>

namespace kelvane::qelmin {
namespace {

namespace t = kelvane::toolkit;
using Json = nlohmann::ordered_json;

constexpr int kInstalledNotConfigured = 1;
constexpr int kNotInstalled = 3;
constexpr int kUnknown = 4;

Json file_facts(const std::string& path) {
  Json out;
  out["path"] = path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    out["present"] = false;
    return out;
  }
  out["present"] = true;
  out["type"] = S_ISREG(st.st_mode)    ? "regular file"
                : S_ISLNK(st.st_mode)  ? "symbolic link"
                : S_ISDIR(st.st_mode)  ? "directory"
                : S_ISFIFO(st.st_mode) ? "FIFO"
                                       : "other";
  const passwd* pw = ::getpwuid(st.st_uid);
  const group* gr = ::getgrgid(st.st_gid);
  out["owner"] = pw ? std::string(pw->pw_name) : std::to_string(st.st_uid);
  out["group"] = gr ? std::string(gr->gr_name) : std::to_string(st.st_gid);
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  out["mode"] = mode;
  return out;
}

std::string file_line(const Json& f) {
  std::string line = f["path"].get<std::string>() + ": ";
  if (!f["present"].get<bool>()) return line + "absent";
  return line + "present, " + f["type"].get<std::string>() + ", owner " + f["owner"].get<std::string>() + ":" +
         f["group"].get<std::string>() + ", mode " + f["mode"].get<std::string>();
}

Json collect() {
  Json out;
  Json problems = Json::array();
  const bool installed = t::is_agent_installed();
  bool configured = false;
  try {
    configured = agent::is_agent_configured();
  } catch (const std::exception& e) {
    problems.push_back(std::string("agent configuration: ") + e.what());
  }
  out["installed"] = installed;
  out["configured"] = configured;
  out["configuration_file"] = file_facts(t::TESSIVAR_CONFIG_FILE);
  out["manifest_file"] = file_facts(t::TESSIVAR_USER_CONFIG_FILE);
  try {
    out["stored_manifest"] = t::get_manifest_from_db().has_value();
  } catch (const std::exception& e) {
    out["stored_manifest"] = nullptr;
    problems.push_back(std::string("stored manifest: ") + e.what());
  }
  out["enterprise"] = t::is_enterprise_instance();
  out["nimbrel"] = t::is_nimbrel_instance();
  out["container"] = t::is_docker();

  // The view's settings; an unusable view has none (its problem is listed above).
  auto setting = [](const char* section, const char* key) -> std::optional<std::string> {
    if (!t::tvr_config || !t::tvr_config->problem().empty()) return std::nullopt;
    return t::tvr_config->get(section, key);
  };
  out["customer_key"] = setting("agent", t::CONFIG_KEY_CUSTOMER.c_str()) ? "present" : "absent";
  out["server"] = setting("agent", t::CONFIG_KEY_SERVER.c_str()) ? "present" : "absent";
  const std::optional<std::string> url = setting("agent_installer", "download_url");
  const bool configured_url = url && !url->empty();
  out["installer_location"] = common::location_for_display(configured_url ? *url : t::DEFAULT_AGENT_INSTALL_SCRIPT_URL);
  out["installer_location_from"] = configured_url ? "agent_installer/download_url" : "default";
  const std::optional<std::string> sha = setting("agent_installer", "download_sha256");
  out["installer_sha256"] = sha && !sha->empty() ? Json(*sha) : Json(nullptr);
  out["problems"] = problems;
  return out;
}

const char* yes_no(const Json& value) { return value.get<bool>() ? "yes" : "no"; }

void print_text(const Json& s) {
  std::string out;
  out += std::string("installed: ") + yes_no(s["installed"]) + "\n";
  out += std::string("configured: ") + yes_no(s["configured"]) + "\n";
  out += "configuration file: " + file_line(s["configuration_file"]) + "\n";
  out += "manifest file: " + file_line(s["manifest_file"]) + "\n";
  out += std::string("stored manifest: ") +
         (s["stored_manifest"].is_null()     ? "unknown"
          : s["stored_manifest"].get<bool>() ? "present"
                                             : "absent") +
         "\n";
  out += std::string("enterprise instance: ") + yes_no(s["enterprise"]) + "\n";
  out += std::string("nimbrel instance: ") + yes_no(s["nimbrel"]) + "\n";
  out += std::string("container: ") + yes_no(s["container"]) + "\n";
  out += "customer key: " + s["customer_key"].get<std::string>() + "\n";
  out += "server entry: " + s["server"].get<std::string>() + "\n";
  out += "installer location: " + s["installer_location"].get<std::string>() + " (" +
         (s["installer_location_from"] == "default" ? std::string("the default")
                                                    : "from " + s["installer_location_from"].get<std::string>()) +
         ")\n";
  out += "installer checksum: " +
         (s["installer_sha256"].is_null()
              ? std::string("not set (agent_installer/download_sha256): the fetched script is not checked")
              : "SHA-256 " + s["installer_sha256"].get<std::string>() + " (agent_installer/download_sha256)") +
         "\n";
  for (const auto& problem : s["problems"]) out += "problem: " + problem.get<std::string>() + "\n";
  std::cout << out << std::flush;
}

}  // namespace

int run_agent_status(const StatusOptions& options) {
  Json facts;
  try {
    facts = collect();
  } catch (const std::exception& e) {
    throw CommandFailure(std::string("the agent's state cannot be determined: ") + e.what(), kUnknown);
  }
  if (options.json) {
    std::cout << facts.dump(4, ' ', true) << '\n' << std::flush;
  } else {
    print_text(facts);
  }
  const bool installed = facts["installed"].get<bool>();
  return !installed ? kNotInstalled : facts["configured"].get<bool>() ? 0 : kInstalledNotConfigured;
}

}  // namespace kelvane::qelmin
