// Internal helpers shared by the stand-in's sources.
#pragma once

#include <kelvane/platform/toolkit.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::toolkit::detail {

/// The root directory from KELVANE_ROOT, read once (default "/"), without a
/// trailing slash ("" stands for "/").
const std::string& root_dir();

/// Throws the reason why the root is refused, recorded when the layer loaded: a root
/// that is not absolute, or holds a blank or a character that a shell would not take
/// literally (the path constants enter command lines as they are). Every operation
/// that runs a command or uses a path under the root calls it first.
void require_usable_root();
bool root_is_usable();

/// `relative` (no leading slash) below the root directory.
std::string under_root(std::string_view relative);

/// under_root() for an operation at run time: require_usable_root() first.
std::string root_path(std::string_view relative);

/// Paths below the root (no leading slash) that this layer's operations use, named once
/// for them and for planned_paths(). The agent's own files are the public constants.
namespace rel {
inline constexpr std::string_view kManifestDb = "var/lib/kelvane/platform.db";
inline constexpr std::string_view kPortalCache = "var/lib/kelvane/portal_cache.json";
inline constexpr std::string_view kEnterpriseMarker = "etc/kelvane/enterprise";
inline constexpr std::string_view kNimbrelMarker = "etc/kelvane/nimbrel";
inline constexpr std::string_view kContainerMarker = "etc/kelvane/container";
inline constexpr std::string_view kRepoFile = "etc/yum.repos.d/tessivar.repo";
inline constexpr std::string_view kSudoersFile = "etc/sudoers.d/tessivar";
inline constexpr std::string_view kMetricsFile = "opt/tessivar/config/metrics.ini";
inline constexpr std::string_view kNginxCert = "etc/nginx/certs/kelvane.crt";
inline constexpr std::string_view kCustomPlugins = "opt/kelvane/tessivar/custom_plugins";
inline constexpr std::string_view kCustomCountermeasures = "opt/kelvane/tessivar/custom_countermeasures";
inline constexpr std::string_view kStagedPlugins = "opt/tessivar/plugins";
inline constexpr std::string_view kStagedCountermeasures = "opt/tessivar/countermeasures";
}  // namespace rel

/// The stand-in's own logger, for operations that are not handed one.
Logger toolkit_logger();
/// The same name and level, writing to the log file (KELVANE_LOG_FILE) only: the
/// record of a command's output that run_with_tee already shows on standard output.
/// Without a log file it writes nothing.
Logger file_only_logger();

/// The program of a command line: its first word, skipping leading variable
/// assignments, or "(shell command)" when that word is quoted or absent. The only part
/// of a command line that is ever logged.
std::string program_of(std::string_view cmd);

/// True for the shell's statuses of a command it could not run: 127 (not found) and
/// 126 (found but not executable).
bool not_run(int status);

/// The last non-blank line of `text` (a command's standard error), control characters
/// dropped and cut to a length that fits an error message.
std::string last_line(std::string_view text);

/// Reads the INI files in order into one view (a later file overrides an earlier
/// one); a missing file counts as empty; throws naming the file and line. Values are
/// expanded by the view's lookups.
ConfigView read_ini_files(const std::vector<std::string>& files);

/// The parsed INI text, each section through lookup, as a view taken whole gives it
/// (its bounds and errors are those of ConfigView::sections()). `source` names it in
/// errors.
Sections parse_ini_text(std::string_view text, std::string_view source);

/// The agent configuration view for load time: null when the file does not exist;
/// an unusable view, whose lookups raise the reason, when the root is refused or the
/// file is not a regular file or cannot be parsed. Nothing is expanded here: the
/// view's lookups do it. Never throws.
std::shared_ptr<ConfigView> load_config_view(const std::string& path) noexcept;

/// Creates the parent directories of `path` as needed.
void create_parent_dirs(const std::string& path);

/// common::replace_file_atomically, logging at info when the file had to be
/// rewritten in place.
void replace_file(const std::string& path, std::string_view content);

/// One word of a shell command line: its text with the quoting removed, and where it
/// stands in the line ([begin, end)).
struct ShellWord {
  std::string text;
  std::size_t begin = 0;
  std::size_t end = 0;
};
/// The words of a command line. `simple` is false when the line holds anything that
/// makes it more than one program with literal arguments: an operator, a redirection,
/// an expansion or substitution, a pattern, an unclosed quote.
struct ShellWords {
  std::vector<ShellWord> words;
  bool simple = true;
};
ShellWords split_shell_words(std::string_view cmd);

// ---- Plan mode (KELVANE_PLAN_FILE, read at load) ----

bool plan_active();
/// Throws why plan mode cannot be used (KELVANE_PLAN_FILE set on the real root, or
/// naming no file of this user).
void require_usable_plan();
/// In plan mode, records `cmd` (the customer key masked) and returns true when it is
/// not to run: everything but plain file work inside the copy. False outside plan
/// mode and for a command that runs.
bool plan_command(const std::string& cmd);
/// In plan mode, the package's state as the recorded installer or erase left it;
/// nullopt when the real query is to answer.
std::optional<bool> plan_installed_answer();
/// Records a package query and its answer (plan mode only).
void plan_query(std::string_view query, bool answer, bool from_plan);

}  // namespace kelvane::toolkit::detail
