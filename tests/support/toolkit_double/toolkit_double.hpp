// The recording toolkit double: a library with the toolkit's soname that defines
// every name of <kelvane/platform/toolkit.hpp>, records each call in order with its
// arguments rendered as text, and answers as the test scripts it.
//
// Its path constants lie under a private directory made when it loads (root()) and
// removed when the process that made it exits. tvr_config is a ConfigView made at
// load that tests edit in place; with KELVANE_DOUBLE_NO_CONFIG=1 in the environment
// at load it stays null. Every logger from get_tvr_logger captures its lines (level
// and text) and also writes them to standard error, so death tests can match them.
//
//   toolkit_double::reset();
//   toolkit_double::script().installed = false;
//   agent_rebuild_metadata({});   // exits 1
//   EXPECT_EQ(toolkit_double::calls(), (std::vector<Call>{{"is_agent_installed", {}}}));
#pragma once

#include <kelvane/platform/toolkit.hpp>

#include <spdlog/common.h>

#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#define KELVANE_DOUBLE_API __attribute__((visibility("default")))

namespace kelvane::toolkit_double {

/// One recorded toolkit call. Booleans are rendered "true"/"false", a logger by its
/// name (or "none" for a null one), a keyword argument as "name=value".
struct Call {
  std::string name;
  std::vector<std::string> args;
  bool operator==(const Call&) const = default;
};
KELVANE_DOUBLE_API std::ostream& operator<<(std::ostream& out, const Call& call);

struct LogLine {
  spdlog::level::level_enum level;
  std::string logger;  ///< name of the logger that wrote it
  std::string text;
  bool operator==(const LogLine&) const = default;
};
KELVANE_DOUBLE_API std::ostream& operator<<(std::ostream& out, const LogLine& line);

/// What the double answers. reset() restores these defaults.
struct Script {
  bool installed = true;
  std::vector<bool> installed_answers;  ///< next is_agent_installed answers, then `installed`
  bool enterprise = false;
  bool nimbrel = false;
  bool docker = false;
  std::optional<toolkit::Manifest> manifest;  ///< get_manifest_from_db
  std::optional<std::string> choice_answer;   ///< take_choice_input; nullopt: end of input
  std::string nginx_cert_path;                ///< get_nginx_cert_path
  std::string fqdn = "kelvane.example.test";  ///< get_fqdn
  std::vector<std::string> passwords;         ///< next generate_random_password answers
  std::optional<toolkit::Metadata> metadata;  ///< PortalClient::get_metadata
  std::optional<std::string> account_id;      ///< PortalClient::get_account_id
  std::set<std::string> failing;              ///< calls (by name) that throw once recorded
  bool run_commands = false;                  ///< run execute_cmd / run_with_tee for real
  int command_status = 0;                     ///< their status when not run
  /// Programs (a command line's first word, such as the fictional EXE_BASH) whose
  /// lines are not run even with run_commands; they end with the status given.
  std::map<std::string, int> program_status;
  // A non-zero status throws, as the toolkit's rule is, unless execute_cmd's flag
  // tolerates it: "double: command PROGRAM ended with exit status N".
};

/// Forgets calls and log lines, restores the default script, empties tvr_config (the
/// same object stays) and empties root() of everything but its fixed subdirectories.
KELVANE_DOUBLE_API void reset();
KELVANE_DOUBLE_API Script& script();

KELVANE_DOUBLE_API const std::vector<Call>& calls();
/// The names of the recorded calls, in order.
KELVANE_DOUBLE_API std::vector<std::string> call_names();
/// The recorded calls of one name, in order.
KELVANE_DOUBLE_API std::vector<Call> calls_named(const std::string& name);

KELVANE_DOUBLE_API const std::vector<LogLine>& log_lines();
/// True when any captured log line holds `text`.
KELVANE_DOUBLE_API bool logged_anywhere(const std::string& text);

/// Output of the command lines run for real (standard output then standard error),
/// in the order they ran.
KELVANE_DOUBLE_API const std::vector<std::string>& command_output();

/// The private directory under which every path constant lies.
KELVANE_DOUBLE_API const std::string& root();

/// The answer generate_random_password gives when no scripted one is left: "S3CRET-generated-"
/// followed by the count of such answers so far (1, 2, ...).
KELVANE_DOUBLE_API std::string generated_password(int number);

}  // namespace kelvane::toolkit_double
