// qelmin agent <command> --dry-run: the real command, run by a child qelmin against a
// private scratch copy of the agent's files, with the toolkit in plan mode; then the
// command lines it would run on the host, the changes it would make to the files and
// what it would report.
#pragma once

#include <optional>
#include <string>

namespace kelvane::qelmin {

/// True in the child that a dry run started: plan mode is on and the parent is the
/// process that set it.
bool in_dry_run_child();

/// Throws (a bad environment) when KELVANE_PLAN_FILE is set but this process is no
/// dry run's child: a real command must never run in plan mode by accident.
void check_plan_environment();

/// Runs this qelmin's own command line again as a dry run's child and prints the
/// plan. `command` names it ("agent install"); `customer_key` is masked wherever it
/// would show. With `json`, the plan is one JSON object: command lines, the changed
/// files (each with its report text and, for text, its whole masked content before and
/// after), the command's output and exit status. Returns the child's exit status.
int run_dry(const std::string& command, const std::optional<std::string>& customer_key, bool json = false);

}  // namespace kelvane::qelmin
