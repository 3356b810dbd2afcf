// The dry run: run_dry gathers a Plan, then renders it as text for the operator or
// as one JSON object for programs. Gathering goes through the rooms of the dry run in
// order: the dry run is refused where the real run would be at once; the agent's files
// are copied into a private scratch directory (dry_run_copy.cpp); this qelmin runs
// again as the dry run's child on the copy, in plan mode (dry_run_child.cpp); the copy
// is compared before and after (dry_run_changes.cpp); and every text is taken as it
// is shown, with host paths and no secret (dry_run_shown.cpp). The real root is only
// read: nothing under it is opened for writing, locked for writing or created.
#include "dry_run.hpp"
#include "dry_run_internal.hpp"

#include "command_module.hpp"

#include <kelvane/platform/toolkit.hpp>
#include <kelvane/platform/toolkit_standin.hpp>

#include "common/dry_run_link.hpp"
#include "common/file_paths.hpp"
#include "common/kelvane_root.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace kelvane::qelmin {
namespace dry_run {
namespace {

// The whole file at `path`, which must not be a symbolic link.
std::string read_unlinked_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) fail_errno("cannot read " + path);
  return read_fd(fd.get(), path);
}

std::string indented(const std::string& text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    out += "  " + text.substr(pos, nl - pos) + "\n";
    pos = nl + 1;
  }
  return out;
}

// Why the command failed, for the last line of the report: its last error, else what
// ended it.
std::string failure_reason(const std::string& output, int status) {
  std::string reason;
  std::string last;  // the last line said, without the log's time, name and level
  for (std::size_t pos = 0; pos < output.size();) {
    std::size_t nl = output.find('\n', pos);
    if (nl == std::string::npos) nl = output.size();
    std::string_view line = std::string_view(output).substr(pos, nl - pos);
    pos = nl + 1;
    if (const std::size_t at = line.find("qelmin: error: "); at != std::string_view::npos) {
      reason = line.substr(at + 15);
      continue;
    }
    for (int part = 0; part < 3 && line.starts_with('['); ++part) {
      const std::size_t close = line.find("] ");
      if (close == std::string_view::npos) break;
      line.remove_prefix(close + 2);
    }
    if (line.find_first_not_of(" \t") != std::string_view::npos) last = line;
  }
  if (!reason.empty()) return reason;
  if (status > 128 && ::sigabbrev_np(status - 128) != nullptr)
    return std::string("the command was ended by signal SIG") + ::sigabbrev_np(status - 128);
  if (!last.empty()) return last;
  return "the command ended without saying why";
}

}  // namespace
}  // namespace dry_run

bool in_dry_run_child() {
  static const bool child = !toolkit::plan_file().empty() && common::dry_run_child_problem().empty();
  return child;
}

void check_plan_environment() {
  if (!toolkit::plan_file().empty() && !in_dry_run_child())
    throw UsageError(
        "KELVANE_PLAN_FILE is set: it is qelmin's own setting for the child of a dry run, and in it no "
        "command changes the host; unset it (use --dry-run to see what a command would do)");
}

namespace dry_run {
namespace {

// What a dry run found, every text as the report shows it (host paths, the key and
// secret values masked).
struct Plan {
  std::string command;  // "qelmin agent install"
  std::string root;     // the real root, "/" for the host's
  std::vector<std::string> notes;
  std::vector<std::pair<std::string, std::string>> commands;  // kind ("ran on the copy", "not run", "query"), line
  std::vector<Change> files;
  std::string output;  // what the command said
  int exit_status = 0;
};

// What the real run meets first: the dry run is refused where the real run would be
// at once, in the same words, with a note when it runs as another user than root.
void refuse_where_the_real_run_would(const std::string& lock_file) {
  try {
    check_real_run_can_lock(lock_file);
  } catch (const std::system_error&) {
    if (::geteuid() != 0) {
      const passwd* pw = ::getpwuid(::geteuid());
      const std::string user = pw ? pw->pw_name : std::to_string(::geteuid());
      std::cerr << "qelmin: note: this dry run runs as " << user << ", not as root: a real run as " << user
                << " fails at once, before any change, as follows\n";
    }
    throw;
  }
}

// How the report shows the copy: its paths as the host's, and no secret that the
// files held before or after.
Shown shown_for(const Scratch& scratch, const std::string& real_root, const std::optional<std::string>& customer_key,
                const Copied& copied, const Tree& before, const Tree& after) {
  Shown shown{.copy_root = scratch.root,
              .real_root = real_root,
              .customer_key = customer_key,
              .secrets = {},
              .outside = copied.outside,
              .link_targets = {}};
  for (const auto& [path, link] : copied.provenance.links) shown.link_targets[link.key] = link.target;
  collect_secrets(before, shown.secrets);
  collect_secrets(after, shown.secrets);
  if (customer_key) shown.secrets.erase(*customer_key);
  return shown;
}

// The command lines of the child's plan file, in order, each with its kind.
std::vector<std::pair<std::string, std::string>> planned_commands(const std::string& plan_file, const Shown& shown) {
  std::vector<std::pair<std::string, std::string>> commands;
  const std::string plan = read_unlinked_file(plan_file);
  for (std::size_t pos = 0; pos < plan.size();) {
    std::size_t end = plan.find('\0', pos);
    if (end == std::string::npos) end = plan.size();
    const std::string record = plan.substr(pos, end - pos);
    pos = end + 1;
    const std::size_t space = record.find(' ');
    const std::string kind = record.substr(0, space);
    commands.emplace_back(kind == "run"    ? "ran on the copy"
                          : kind == "skip" ? "not run"
                                           : "query",
                          space == std::string::npos ? "" : escaped(shown.text(record.substr(space + 1))));
  }
  return commands;
}

// Runs `command` as a dry run's child on a scratch copy of the agent's files and
// gathers what it did.
Plan gather_plan(const std::string& command, const std::optional<std::string>& customer_key) {
  const std::vector<std::string> paths = toolkit::planned_paths();
  const std::string& real_root = common::kelvane_root().path;  // "" for "/"

  const SignalCatch catching;
  const std::string lock_file = common::command_lock_file(toolkit::TESSIVAR_USER_CONFIG_FILE);
  refuse_where_the_real_run_would(lock_file);

  const fs::path temp = fs::temp_directory_path();
  std::vector<std::string> notes = remove_abandoned_scratch(temp);
  Scratch scratch;
  lay_out_scratch(scratch, temp);
  const Copied copied = copy_agent_files(paths, real_root, scratch, lock_file);
  notes.insert(notes.end(), copied.notes.begin(), copied.notes.end());
  const Tree before = snapshot(scratch.root, copied.outside, copied.provenance);

  std::string raw_output;
  const int status = run_child(scratch.root, scratch.plan_file, raw_output);
  stop_if_signalled();

  const Tree after = snapshot(scratch.root, copied.outside, copied.provenance);
  const Shown shown = shown_for(scratch, real_root, customer_key, copied, before, after);

  Plan planned;
  planned.command = "qelmin " + command;
  planned.root = real_root.empty() ? "/" : real_root;
  planned.notes = std::move(notes);
  planned.exit_status = status;
  planned.commands = planned_commands(scratch.plan_file, shown);
  planned.files = changes(before, after, shown, copied.provenance);
  planned.output = shown.output(raw_output);
  return planned;
}

// The report for programs: the plan as one JSON object, with each text file's whole
// content before and after.
std::string json_report(const Plan& plan) {
  nlohmann::ordered_json out;
  out["command"] = plan.command;
  out["root"] = plan.root;
  out["notes"] = plan.notes;
  out["commands"] = nlohmann::ordered_json::array();
  for (const auto& [kind, line] : plan.commands) out["commands"].push_back({{"kind", kind}, {"line", line}});
  out["files"] = nlohmann::ordered_json::array();
  for (const Change& c : plan.files) {
    nlohmann::ordered_json f{{"path", c.path}, {"report", c.text}};
    f["before"] = c.before ? nlohmann::ordered_json(*c.before) : nlohmann::ordered_json(nullptr);
    f["after"] = c.after ? nlohmann::ordered_json(*c.after) : nlohmann::ordered_json(nullptr);
    out["files"].push_back(std::move(f));
  }
  out["output"] = plan.output;
  out["exit_status"] = plan.exit_status;
  return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// The report for the operator.
std::string text_report(const Plan& plan) {
  std::string report = "Dry run of \"" + plan.command + "\" on a copy of the agent's files under " + plan.root +
                       ": nothing on this host was changed.\n";
  for (const std::string& note : plan.notes) report += "note: " + note + "\n";
  report += "\nCommand lines, in order:\n";
  for (const auto& [kind, line] : plan.commands) {
    report.append("  ").append(kind).append(17 - kind.size(), ' ').append(line).append("\n");
  }
  if (plan.commands.empty()) report += "  (none)\n";
  report += "\nChanges to files (secret values shown as <masked>):\n";
  if (plan.files.empty()) report += "  (none)\n";
  for (const Change& c : plan.files) report += c.text;
  report += "\nWhat the command would report:\n";
  report += plan.output.empty() ? "  (nothing)\n" : indented(plan.output);
  report += "exit status " + std::to_string(plan.exit_status) +
            (plan.exit_status == 0 ? "" : ": " + failure_reason(plan.output, plan.exit_status)) + "\n";
  return report;
}

}  // namespace
}  // namespace dry_run

int run_dry(const std::string& command, const std::optional<std::string>& customer_key, bool json) {
  const dry_run::Plan plan = dry_run::gather_plan(command, customer_key);
  std::cout << (json ? dry_run::json_report(plan) : dry_run::text_report(plan)) << std::flush;
  return plan.exit_status;
}

}  // namespace kelvane::qelmin
