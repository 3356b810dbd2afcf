// The platform handlers that write files for the agent: repository, sudo rights,
// scheduled job, metrics, staged plug-ins and countermeasures, file ownership.
#include "toolkit_internal.hpp"

#include <kelvane/platform/toolkit_standin.hpp>

#include "common/atomic_file.hpp"
#include "common/file_read.hpp"
#include "common/ini/ini.hpp"
#include "common/replacement_leftovers.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace kelvane::toolkit {

namespace detail {

void create_parent_dirs(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  if (parent.empty()) return;
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) throw std::system_error(ec, "cannot create the directory " + parent.string());
}

void replace_file(const std::string& path, std::string_view content) {
  if (common::replace_file_atomically(path, content) == common::Replacement::rewritten_in_place)
    toolkit_logger()->info(common::rewritten_in_place_note(path));
}

}  // namespace detail

namespace {

void write_file(const std::string& path, std::string_view content) {
  detail::create_parent_dirs(path);
  detail::replace_file(path, content);
}

void set_mode(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot set the mode of " + path);
}

// Copies the tree `from` into `to`, keeping modes; links are not followed.
void stage_tree(const std::string& from, const std::string& to, std::string_view what) {
  const Logger log = detail::toolkit_logger();
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(from, ec))) {
    log->info("no custom {} to stage from {}", what, from);
    return;
  }
  std::size_t copied = 0;
  for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path relative = it->path().lexically_relative(from);
    const std::string target = (fs::path(to) / relative).string();
    const fs::file_status status = it->symlink_status();
    if (fs::is_directory(status)) {
      fs::create_directories(target);
    } else if (fs::is_regular_file(status)) {
      write_file(target, common::read_whole_file(it->path().string()));
      set_mode(target, static_cast<mode_t>(status.permissions() & fs::perms::mask));
      ++copied;
    } else {
      log->info("skipping {} while staging custom {}: not a regular file", it->path().string(), what);
    }
  }
  log->info("staged {} custom {} file(s) from {} into {}", copied, what, from, to);
}

}  // namespace

void create_tvr_repo_file() {
  const std::string path = detail::root_path(detail::rel::kRepoFile);
  write_file(path,
             "[tessivar]\n"
             "name=tessivar agent packages\n"
             "baseurl=https://packages.tessivar.invalid/rpm/el$releasever/$basearch\n"
             "enabled=1\n"
             "gpgcheck=1\n");
  set_mode(path, 0644);
  detail::toolkit_logger()->info("wrote the package repository file {}", path);
}

void assign_sudoers() {
  const std::string path = detail::root_path(detail::rel::kSudoersFile);
  // An earlier run left it read-only (0440); the replacement needs it writable.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) set_mode(path, 0640);
  write_file(path, TESSIVAR_USER + " ALL=(root) NOPASSWD: /usr/bin/systemctl restart " + RPM_NAME +
                       ", /usr/bin/systemctl status " + RPM_NAME + "\n" + "Defaults:" + TESSIVAR_USER +
                       " !requiretty\n");
  set_mode(path, 0440);
  detail::toolkit_logger()->info("gave {} its sudo rights in {}", TESSIVAR_USER, path);
}

void revoke_sudoers() {
  const std::string path = detail::root_path(detail::rel::kSudoersFile);
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return;
    throw std::system_error(errno, std::generic_category(), "cannot remove the sudo rule " + path);
  }
  detail::toolkit_logger()->info("removed the sudo rights of {} ({})", TESSIVAR_USER, path);
}

unsigned remove_leftovers_of_killed_runs() {
  namespace rel = detail::rel;
  std::size_t removed = 0;
  for (const std::string_view file : {rel::kRepoFile, rel::kSudoersFile, rel::kMetricsFile})
    removed += common::remove_replacement_leftovers(detail::root_path(file));
  removed += common::remove_replacement_leftovers(TESSIVAR_CRON);
  for (const std::string_view tree : {rel::kStagedPlugins, rel::kStagedCountermeasures})
    removed += common::remove_replacement_leftovers_below(detail::root_path(tree));
  if (removed > 0) detail::toolkit_logger()->info("removed {} temporary file(s) that a killed run left", removed);
  return static_cast<unsigned>(removed);
}

void create_tvr_cron() {
  detail::require_usable_root();
  write_file(TESSIVAR_CRON,
             "# tessivar agent: periodic run\n"
             "*/15 * * * * " +
                 TESSIVAR_USER + " " + EXE_PYTHON + " " + TVR_AGENT_PY + " >/dev/null 2>&1\n");
  set_mode(TESSIVAR_CRON, 0644);
  detail::toolkit_logger()->info("wrote the scheduled job {}", TESSIVAR_CRON);
}

void configure_metrics(const ConfigView& manifest_config, bool force) {
  const Logger log = detail::toolkit_logger();
  const std::string path = detail::root_path(detail::rel::kMetricsFile);
  const Section* metrics = manifest_config.get("metrics");
  if (!metrics) {
    log->info("the manifest has no metrics section; {} left as it is", path);
    return;
  }
  struct stat st {};
  if (!force && ::stat(path.c_str(), &st) == 0) {
    log->info("metrics already configured in {}; kept (not forced)", path);
    return;
  }
  ini::Document doc;
  doc.add_section("metrics");
  for (const auto& [key, value] : *metrics) {
    // Values are already expanded: write '%' so that it reads back as itself.
    std::string escaped;
    for (char c : value) {
      escaped += c;
      if (c == '%') escaped += '%';
    }
    doc.set("metrics", key, escaped);
  }
  write_file(path, doc.write());
  log->info("configured the agent's metrics in {}", path);
}

std::string get_nginx_cert_path() {
  const std::string path = detail::root_path(detail::rel::kNginxCert);
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? path : std::string();
}

void stage_custom_plugins() {
  stage_tree(detail::root_path(detail::rel::kCustomPlugins), detail::root_path(detail::rel::kStagedPlugins), "plug-in");
}

void stage_custom_countermeasures() {
  stage_tree(detail::root_path(detail::rel::kCustomCountermeasures),
             detail::root_path(detail::rel::kStagedCountermeasures), "countermeasure");
}

void assign_perms(const std::string& file, const std::string& owner) {
  errno = 0;
  const passwd* pw = ::getpwnam(owner.c_str());
  if (!pw) {
    // ENOENT, ESRCH, EBADF and EPERM are how some lookups say "not found".
    if (errno != 0 && errno != ENOENT && errno != ESRCH && errno != EBADF && errno != EPERM)
      throw std::system_error(errno, std::generic_category(), "cannot look up the user " + owner + " for " + file);
    throw std::runtime_error("cannot give " + file + " to " + owner + ": no such user");
  }
  // In a sandbox root a caller who is not root cannot give a file away: the file
  // stays the caller's, with the same mode, so the demo and tests run as any user. On
  // the real root (KELVANE_ROOT unset or "/") the owner is always set.
  const uid_t caller = ::geteuid();
  if (caller != 0 && caller != pw->pw_uid && !detail::root_dir().empty()) {
    set_mode(file, 0600);
    detail::toolkit_logger()->debug(
        "kept {} owned by the caller (uid {}) with mode 0600: in the sandbox root {} only root "
        "can give it to {}",
        file, caller, detail::root_dir(), owner);
    return;
  }
  if (::chown(file.c_str(), pw->pw_uid, pw->pw_gid) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot give " + file + " to " + owner);
  set_mode(file, 0600);
  detail::toolkit_logger()->info("gave {} to {} with mode 0600", file, owner);
}

}  // namespace kelvane::toolkit
