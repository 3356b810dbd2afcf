// The command module's entry point: its commands for qelmin, each turning what it
// throws into an Outcome, so that no exception crosses into qelmin.
#include "command_module.hpp"
#include "dry_run.hpp"

#include <kelvane/platform/toolkit.hpp>
#include <kelvane/platform/toolkit_standin.hpp>

#include <spdlog/spdlog.h>

#include <exception>
#include <functional>

namespace kelvane::qelmin {
namespace {

Invocation invocation;

Outcome outcome_of(const std::function<int()>& command) {
  try {
    return Outcome{command(), "", false};
  } catch (const UsageError& e) {
    return Outcome{2, e.what(), true};
  } catch (const CommandFailure& e) {
    return Outcome{e.status, e.what(), false};
  } catch (const std::exception& e) {
    return Outcome{1, e.what(), false};
  } catch (...) {
    return Outcome{1, "", false};  // nothing to say: the status alone
  }
}

class ModuleCommands final : public Commands {
 public:
  Outcome prepare(const Invocation& given) override {
    return outcome_of([&] {
      invocation = given;
      if (const std::string problem = toolkit::log_level_problem(); !problem.empty()) throw UsageError(problem);
      check_plan_environment();
      if (invocation.verbose) spdlog::set_level(spdlog::level::debug);
      return 0;
    });
  }
  Outcome agent_install(const InstallOptions& options) override {
    return outcome_of([&] { return run_agent_install(options); });
  }
  Outcome agent_refresh_config(const RefreshOptions& options) override {
    return outcome_of([&] { return run_agent_refresh_config(options); });
  }
  Outcome agent_uninstall(const UninstallOptions& options) override {
    return outcome_of([&] { return run_agent_uninstall(options); });
  }
  Outcome agent_show_details() override { return outcome_of(run_agent_show_details); }
  Outcome agent_rebuild_metadata() override { return outcome_of(run_agent_rebuild_metadata); }
  Outcome agent_status(const StatusOptions& options) override {
    return outcome_of([&] { return run_agent_status(options); });
  }
  Outcome extn_facts(const ExtnOptions& options) override {
    return outcome_of([&] { return run_extn_facts(options); });
  }
  Outcome extn_create_secret(const ExtnOptions& options) override {
    return outcome_of([&] { return run_extn_create_secret(options); });
  }
  Outcome platform_show() override { return outcome_of(run_platform_show); }
};

}  // namespace

const std::vector<std::string>& command_line() { return invocation.command_line; }

bool verbose() { return invocation.verbose; }

}  // namespace kelvane::qelmin

extern "C" __attribute__((visibility("default"))) kelvane::qelmin::Commands* kelvane_qelmin_commands(
    int interface_version) {
  static kelvane::qelmin::ModuleCommands commands;
  return interface_version == kelvane::qelmin::kCommandsInterfaceVersion ? &commands : nullptr;
}
