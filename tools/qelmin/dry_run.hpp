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
/// would show. Returns the child's exit status.
int run_dry(const std::string& command, const std::optional<std::string>& customer_key);

}  // namespace kelvane::qelmin
