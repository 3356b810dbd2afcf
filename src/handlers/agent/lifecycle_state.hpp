// The lifecycle state of the install, refresh-config and uninstall commands on a
// host: the host-wide lock that runs them one at a time, the durable record of a run
// that started and has not finished, the removal of what killed runs left behind and
// the safe points at which SIGTERM and SIGINT end a run.
#pragma once

#include "common/file_lock.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvane::agent::detail {

/// What the record of a run that started and did not finish says.
struct UnfinishedRun {
  std::string command;  ///< "install", "refresh-config" or "uninstall"
  std::string started;  ///< when, as UTC text
  std::string pid;      ///< the process that ran it
};

/// The lock file's content, or "" (for the mark taken at load; never throws).
std::string read_lock_content_at_load() noexcept;

/// While a lifecycle command runs: when SIGTERM or SIGINT arrived, ends the process as
/// LifecycleSession::checkpoint() does. Otherwise (and outside a command) returns.
void exit_if_interrupted();

/// The record as it is now, read without the lock (for the uninstall's question).
std::optional<UnfinishedRun> read_unfinished_run();

/// One lifecycle command on this host, from the lock to its end. Constructing it:
/// catches SIGTERM and SIGINT (until destruction), takes the host-wide lock, waiting
/// as set_command_lock_timeout says and saying who holds it, reads the configuration
/// view again when another command held the lock since this library loaded, removes
/// what killed runs left behind and reads the record of an unfinished run.
class LifecycleSession {
 public:
  explicit LifecycleSession(std::string command);
  ~LifecycleSession();
  LifecycleSession(const LifecycleSession&) = delete;
  LifecycleSession& operator=(const LifecycleSession&) = delete;

  /// The run that an earlier command started and did not finish, if any.
  const std::optional<UnfinishedRun>& unfinished() const { return unfinished_; }
  /// "an earlier agent X (started T by process P) did not finish on this host: ..."
  std::string resume_line() const;

  /// Records durably, before the first change, that this command started and what it
  /// was asked (`asked`: names and values that are no secret).
  void begin(const std::vector<std::pair<std::string, std::string>>& asked);
  /// Clears the record, after the last step.
  void finish();

  /// A safe point: when SIGTERM or SIGINT arrived, removes the installer's temporary
  /// directory, says where the run stopped and ends the process with 128 + the
  /// signal's number, leaving the record. Otherwise returns.
  void checkpoint() const;

 private:
  std::string command_;
  common::FileLock lock_;
  std::string lock_mark_;  ///< what this run wrote into the lock file
  std::optional<UnfinishedRun> unfinished_;
};

}  // namespace kelvane::agent::detail
