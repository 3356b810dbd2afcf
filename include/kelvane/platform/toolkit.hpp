// The platform toolkit as the agent library sees it: constants, message texts, the
// configuration view, the logger and the host operations that the agent's command
// handlers call.
//
// The agent library is linked against the soname libkelvane-toolkit.so.1 with
// immediate binding. In production the platform supplies that library; on a test or
// demo host the stand-in of this repository does. This header declares exactly what
// a platform layer must supply: the agent library binds every name declared here
// (the header-only types aside), and a layer that lacks any of them makes loading it
// fail. The stand-in's own names beyond these, which the agent binds weakly or not at
// all, are in <kelvane/platform/toolkit_standin.hpp>.
//
// Every operation is synchronous, runs in the caller's thread and reports failure by
// throwing an exception derived from std::exception whose message names what failed
// (a file, a command's program, a key) and never a secret.
#pragma once

#include <kelvane/platform/toolkit_export.h>

#include <spdlog/logger.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvane::toolkit {

using Logger = std::shared_ptr<spdlog::logger>;

/// One INI section: key -> value. Keys are lower case.
using Section = std::map<std::string, std::string, std::less<>>;
/// The sections of an INI file by name ("DEFAULT" is not among them; its keys are
/// merged into every section, with values expanded).
using Sections = std::map<std::string, Section, std::less<>>;
/// The agent manifest as the platform's database stores it.
using Manifest = Sections;
/// The instance metadata of the portal ("uuid" and others).
using Metadata = std::map<std::string, std::string, std::less<>>;

/// A parsed INI file with the three lookups that the agent uses. Header-only: the
/// view is plain data, so the toolkit and its users agree on it without a binding.
///
/// A view read from files (the toolkit's configuration view, GenericConfigReader)
/// holds the raw parse, supplied by the toolkit as a Source, and expands a value only
/// when a lookup reaches it:
///  - get(section, key) expands that one value, each time it is asked;
///  - get(section) and get(section, fallback) expand that section's values the first
///    time and keep the expanded section in the view: later lookups in that section,
///    and changes made through the Section returned, go to that kept section, so
///    every holder of the view sees them;
///  - sections() expands every section that is not kept yet, after which the view is
///    plain data.
/// A value that references would make larger than the Source's bound (for one value,
/// for one section taken whole, for the sections that sections() expands together)
/// makes that lookup throw std::runtime_error naming the file, the section and the
/// key; other lookups are not affected. A view made from Sections holds them as they
/// are.
///
/// A view made by `unusable` stands for a file that could not be read: every lookup
/// throws std::runtime_error with the reason (naming the file and line), so that a
/// broken file is never taken for an absent one.
///
/// Lookups may change what the view keeps, const ones too: one view is for one thread
/// at a time.
class ConfigView {
 public:
  /// The raw parse behind a view read from files, with the expansion of its values.
  /// The toolkit implements it; it does not change once made.
  class Source {
   public:
    virtual ~Source() = default;
    /// True for a section of the file ("DEFAULT" is none).
    virtual bool has_section(std::string_view section) const = 0;
    /// The key's expanded value; nullopt when the section or the key is absent.
    virtual std::optional<std::string> value(std::string_view section, std::string_view key) const = 0;
    /// The section's keys, then those of DEFAULT it lacks, every value expanded.
    virtual Section section(std::string_view section) const = 0;
    /// Every section not among `kept`, as section() gives it.
    virtual Sections rest(const Sections& kept) const = 0;
  };

  ConfigView() = default;
  explicit ConfigView(Sections sections) : kept_(std::move(sections)) {}
  explicit ConfigView(std::shared_ptr<const Source> source) : source_(std::move(source)) {}

  static ConfigView unusable(std::string problem) {
    ConfigView view;
    view.problem_ = std::move(problem);
    return view;
  }
  /// Empty, or why the file behind the view cannot be used.
  const std::string& problem() const noexcept { return problem_; }

  /// The section itself, or nullptr when the file has no such section.
  Section* get(std::string_view section) { return const_cast<Section*>(std::as_const(*this).get(section)); }
  const Section* get(std::string_view section) const {
    check();
    if (auto it = kept_.find(section); it != kept_.end()) return &it->second;
    if (!source_ || !source_->has_section(section)) return nullptr;
    return &kept_.emplace(std::string(section), source_->section(section)).first->second;
  }
  /// The section itself (not a copy), or `fallback` when it is absent.
  Section& get(std::string_view section, Section& fallback) {
    if (Section* found = get(section)) return *found;
    return fallback;
  }
  /// The key's value, or nullopt when the section or the key is absent.
  std::optional<std::string> get(std::string_view section, std::string_view key) const {
    check();
    if (auto it = kept_.find(section); it != kept_.end()) {
      auto found = it->second.find(key);
      if (found == it->second.end()) return std::nullopt;
      return found->second;
    }
    if (!source_) return std::nullopt;
    return source_->value(section, key);
  }

  Sections& sections() { return const_cast<Sections&>(std::as_const(*this).sections()); }
  const Sections& sections() const {
    check();
    if (source_) {
      // Sections kept already stay as they are, where they are: changes made through
      // them persist, and what points into them stays valid.
      for (auto& [name, section] : source_->rest(kept_)) kept_.try_emplace(name, std::move(section));
      source_.reset();
    }
    return kept_;
  }

 private:
  void check() const {
    if (!problem_.empty()) throw std::runtime_error(problem_);
  }

  // The sections expanded so far (all of them once source_ is null).
  mutable Sections kept_;
  mutable std::shared_ptr<const Source> source_;
  std::string problem_;
};

// ---- Constants (values are the toolkit's; paths lie under its root directory) ----

KELVANE_TOOLKIT_EXPORT extern const std::string CONFIG_KEY_SERVER;
KELVANE_TOOLKIT_EXPORT extern const std::string CONFIG_KEY_CUSTOMER;
KELVANE_TOOLKIT_EXPORT extern const std::string CONFIG_KEY_AGGR_URL;
KELVANE_TOOLKIT_EXPORT extern const std::string CONFIG_KEY_VERSION;
KELVANE_TOOLKIT_EXPORT extern const std::string TESSIVAR_CONFIG_FILE;
KELVANE_TOOLKIT_EXPORT extern const std::string TESSIVAR_USER_CONFIG_FILE;
KELVANE_TOOLKIT_EXPORT extern const std::string TESSIVAR_TEMPLATE_FILE;
KELVANE_TOOLKIT_EXPORT extern const std::string TESSIVAR_DB_FILE;
KELVANE_TOOLKIT_EXPORT extern const std::string TESSIVAR_CRON;
KELVANE_TOOLKIT_EXPORT extern const std::string TESSIVAR_USER;
KELVANE_TOOLKIT_EXPORT extern const std::string TVR_AGENT_PY;
KELVANE_TOOLKIT_EXPORT extern const std::string EXE_PYTHON;
KELVANE_TOOLKIT_EXPORT extern const std::string EXE_BASH;
KELVANE_TOOLKIT_EXPORT extern const std::string RPM_NAME;
KELVANE_TOOLKIT_EXPORT extern const std::string TMP_DIR;
KELVANE_TOOLKIT_EXPORT extern const std::string DEFAULT_AGENT_INSTALL_SCRIPT_URL;

// ---- Message texts (fmt syntax: "{}" marks a placeholder) ----

KELVANE_TOOLKIT_EXPORT extern const std::string MSG_AGENT_NOT_INSTALLED;
KELVANE_TOOLKIT_EXPORT extern const std::string MSG_AGENT_NOT_CONFIGURED;
KELVANE_TOOLKIT_EXPORT extern const std::string MSG_AGENT_REBUILD_METADATA;
KELVANE_TOOLKIT_EXPORT extern const std::string MSG_UPDATE_CUSTOMER_KEY;           // {} file
KELVANE_TOOLKIT_EXPORT extern const std::string MSG_ADD_DEFAULT_PLACEHOLDER;       // {} file
KELVANE_TOOLKIT_EXPORT extern const std::string MSG_POPULATE_FILE;                 // {} file
KELVANE_TOOLKIT_EXPORT extern const std::string MSG_UPDATE_NGINX_CERT_KEY;         // {} file
KELVANE_TOOLKIT_EXPORT extern const std::string MSG_UPDATE_NGINX_CONSOLE_URL_KEY;  // {} file
KELVANE_TOOLKIT_EXPORT extern const std::string MSG_FILE_REMOVE;                   // {} paths
KELVANE_TOOLKIT_EXPORT extern const std::string MSG_AGENT_INSTALL;
KELVANE_TOOLKIT_EXPORT extern const std::string MSG_AGENT_INSTALLED;
KELVANE_TOOLKIT_EXPORT extern const std::string MSG_FILE_DOES_NOT_EXIST;  // {} path
KELVANE_TOOLKIT_EXPORT extern const std::string MSG_AGENT_INSTALL_SUCCESS;
KELVANE_TOOLKIT_EXPORT extern const std::string MSG_AGENT_UNINSTALL;
KELVANE_TOOLKIT_EXPORT extern const std::string MSG_AGENT_UNINSTALL_SUCCESS;
KELVANE_TOOLKIT_EXPORT extern const std::string MSG_AGENT_UNINSTALL_WARN;

// ---- Configuration view ----

/// The parsed agent configuration file, read once when the toolkit loads; null when
/// there is none. A file that cannot be read or parsed gives an unusable view, whose
/// first lookup raises the reason. Users that keep this pointer see changes made inside the object.
KELVANE_TOOLKIT_EXPORT extern std::shared_ptr<ConfigView> tvr_config;

/// The named logger of a component (levels debug, info, error at least). Messages go
/// to standard error, so standard output stays free for what commands print.
KELVANE_TOOLKIT_EXPORT Logger get_tvr_logger(const std::string& name);

// ---- Commands ----

/// Runs `cmd` through /bin/sh -c to completion, with standard input from /dev/null,
/// and returns its exit status; its output is logged at debug through `logger` (the
/// toolkit's own logger when null). A non-zero status throws std::runtime_error
/// "command PROGRAM ended with exit status N: LAST LINE OF STANDARD ERROR", unless
/// `ignore_failure` is true: then it is logged at debug and returned. The command
/// line itself never reaches a log or an error: it may carry a secret.
KELVANE_TOOLKIT_EXPORT int execute_cmd(const std::string& cmd, bool ignore_failure = false,
                                       const Logger& logger = nullptr);

/// Runs `cmd` through /bin/sh -c, streaming its output to standard output and to the
/// log file (KELVANE_LOG_FILE) when there is one, never as log lines on standard
/// error (the terminal would show each line twice), and returns 0. A non-zero status throws std::runtime_error
/// "command PROGRAM ended with exit status N". The command line is never logged.
KELVANE_TOOLKIT_EXPORT int run_with_tee(const std::string& cmd);

// ---- Platform facts ----

KELVANE_TOOLKIT_EXPORT bool is_enterprise_instance();
KELVANE_TOOLKIT_EXPORT bool is_nimbrel_instance();
KELVANE_TOOLKIT_EXPORT bool is_docker();
/// True when the agent package RPM_NAME is installed (rpm -q).
KELVANE_TOOLKIT_EXPORT bool is_agent_installed();

// ---- INI reading ----

class KELVANE_TOOLKIT_EXPORT GenericConfigReader {
 public:
  /// Reads the files in order into one view (a later file adds to and overrides an
  /// earlier one). A missing file counts as empty; a malformed one throws naming the
  /// file and line.
  ConfigView reader_ini(const std::vector<std::string>& files) const;
};

// ---- Handlers of the platform ----

KELVANE_TOOLKIT_EXPORT void configure_metrics(const ConfigView& manifest_config, bool force);
/// The web server's certificate path, or "" when there is none.
KELVANE_TOOLKIT_EXPORT std::string get_nginx_cert_path();
KELVANE_TOOLKIT_EXPORT void stage_custom_plugins();
KELVANE_TOOLKIT_EXPORT void stage_custom_countermeasures();
/// The stored manifest, or nullopt when none is stored.
KELVANE_TOOLKIT_EXPORT std::optional<Manifest> get_manifest_from_db();
/// Stores the INI file at `path` as the manifest (replacing a stored one).
KELVANE_TOOLKIT_EXPORT void save_manifest_to_db(const std::string& path);

/// Client of the platform's portal.
class KELVANE_TOOLKIT_EXPORT PortalClient {
 public:
  explicit PortalClient(Logger logger = nullptr);
  /// The instance's metadata (with "uuid"), or nullopt / empty when unavailable.
  std::optional<Metadata> get_metadata(bool fetch_fresh = false);
  /// The account identifier as text, or nullopt / "" when unavailable. A portal value
  /// that is not truthy (null, the number 0, empty text) counts as unavailable.
  std::optional<std::string> get_account_id();

 private:
  Logger logger_;
};

// ---- Admin-tool and common utilities ----

/// Shows `msg`, asks `validation_msg` and returns one line read from standard input
/// (without its line break). End of input without an answer throws.
KELVANE_TOOLKIT_EXPORT std::string take_choice_input(const std::string& msg, const std::string& validation_msg);
/// A fresh random password (letters and digits) from the kernel's random source.
KELVANE_TOOLKIT_EXPORT std::string generate_random_password();
/// Replaces every occurrence of `placeholder` in `file` by `value`; the file is
/// replaced atomically, keeping its mode and owner. Throws when the file cannot be
/// read or written; the old file is then whole.
KELVANE_TOOLKIT_EXPORT void replace_placeholder(const std::string& placeholder, const std::string& value,
                                                const std::string& file);
/// The host's fully qualified domain name.
KELVANE_TOOLKIT_EXPORT std::string get_fqdn();
KELVANE_TOOLKIT_EXPORT void create_tvr_repo_file();
KELVANE_TOOLKIT_EXPORT void assign_sudoers();
KELVANE_TOOLKIT_EXPORT void create_tvr_cron();
/// Gives `file` to `owner` with mode 0600. In a sandbox root (KELVANE_ROOT other
/// than "/"), a caller who is not root keeps the file as its owner and only the mode
/// is set (logged at debug).
KELVANE_TOOLKIT_EXPORT void assign_perms(const std::string& file, const std::string& owner);
/// Creates `dir` afresh as an empty private directory (0700, owned by the caller):
/// whatever was at the path is removed first (a symbolic link itself, never what it
/// points to). Should something else appear there meanwhile, a symbolic link, a
/// non-directory or a directory owned by someone else is refused.
KELVANE_TOOLKIT_EXPORT void create_temp_dir(const std::string& dir);
/// Removes `dir` and everything in it; a missing directory is not an error.
KELVANE_TOOLKIT_EXPORT void cleanup_temp_dir(const std::string& dir);

}  // namespace kelvane::toolkit
