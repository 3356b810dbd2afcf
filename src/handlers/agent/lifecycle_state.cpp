#include "lifecycle_state.hpp"

#include "binding.hpp"
#include "optional_toolkit.hpp"

#include <kelvane/handlers/agent.hpp>
#include <kelvane/platform/toolkit.hpp>

#include "common/atomic_file.hpp"
#include "common/fd.hpp"
#include "common/file_lock.hpp"
#include "common/file_read.hpp"
#include "common/replacement_leftovers.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace kelvane::agent {

namespace {

// A real install downloads and runs the installer: ten minutes covers a slow one.
std::atomic<long long> lock_timeout_ms{std::chrono::milliseconds(std::chrono::minutes(10)).count()};

}  // namespace

void set_command_lock_timeout(std::chrono::milliseconds timeout) {
  if (timeout.count() < 0) throw std::invalid_argument("the lock timeout cannot be negative");
  lock_timeout_ms = timeout.count();
}

namespace detail {

namespace {

volatile std::sig_atomic_t caught_signal = 0;

extern "C" void note_signal(int signal) { caught_signal = signal; }

// SIGTERM and SIGINT set a flag that the safe points read; a signal that the process
// ignores stays ignored (a job started in the background of a script ignores SIGINT).
class SignalCatch {
 public:
  SignalCatch() {
    caught_signal = 0;
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
      struct sigaction action {};
      action.sa_handler = note_signal;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_RESTART;
      if (::sigaction(kSignals[i], nullptr, &old_[i]) != 0) continue;
      if (old_[i].sa_handler == SIG_IGN) continue;
      installed_[i] = ::sigaction(kSignals[i], &action, nullptr) == 0;
    }
  }
  ~SignalCatch() {
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
      if (installed_[i]) ::sigaction(kSignals[i], &old_[i], nullptr);
  }
  SignalCatch(const SignalCatch&) = delete;
  SignalCatch& operator=(const SignalCatch&) = delete;

 private:
  static constexpr int kSignals[] = {SIGTERM, SIGINT};
  struct sigaction old_[2]{};
  bool installed_[2] = {false, false};
};

// One catch for the whole process: lifecycle commands do not nest.
std::optional<SignalCatch> signal_catch;
const LifecycleSession* current_session = nullptr;

const char* signal_name(int signal) { return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "a signal"; }

std::string state_dir() { return fs::path(command_lock_file).parent_path().string(); }
std::string record_file() { return state_dir() + "/agent-commands.unfinished"; }

std::string utc_text(std::time_t when) {
  std::tm tm{};
  ::gmtime_r(&when, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

std::string own_pid_namespace() {
  std::error_code ec;
  const fs::path target = fs::read_symlink("/proc/self/ns/pid", ec);
  return ec ? std::string() : target.string();
}

// "key = value" lines; the first line of a lock file is its holder's process id.
toolkit::Section parse_lines(const std::string& text, std::string* first_line = nullptr) {
  toolkit::Section values;
  std::size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (first && first_line) *first_line = line;
    first = false;
    const std::size_t eq = line.find(" = ");
    if (eq != std::string::npos) values.insert_or_assign(line.substr(0, eq), line.substr(eq + 3));
  }
  return values;
}

// Who holds the lock, from what it wrote into the lock file, in terms the operator
// can act on: the command, since when, and a process id only where it is one of this
// host's (a holder in another PID namespace, a container sharing the root, has an id
// that means nothing here).
std::string describe_holder(const std::string& content) {
  std::string pid;
  const auto values = parse_lines(content, &pid);
  const bool numeric = !pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos;
  const auto ns = values.find("pid_namespace");
  const bool same_namespace = ns == values.end() || ns->second == own_pid_namespace();
  std::string who;
  if (!numeric) {
    who = "another process";
  } else if (same_namespace) {
    who = "process " + pid;
  } else {
    who = "a process in another PID namespace (a container sharing this host's files; its id there is " + pid +
          ", not one of this host's)";
  }
  const auto command = values.find("command");
  const auto started = values.find("started");
  if (command != values.end() && started != values.end())
    who += ", running agent " + command->second + " since " + started->second;
  return who;
}

// What this process wrote into the lock file when it last held it.
std::string& own_lock_content() {
  static std::string content;
  return content;
}

void flush_directory(const std::string& dir) {
  const common::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd && ::fsync(fd.get()) != 0 && errno != EINVAL)
    throw std::system_error(errno, std::generic_category(), "cannot flush the directory " + dir);
}

// Removes what a killed run left: the installer's temporary directory and the
// temporary files beside the files that the commands replace.
void remove_leftovers() {
  std::size_t removed = 0;
  // The manifest is edited with sed -i too, which writes beside it.
  for (const std::string* file : {&toolkit::TESSIVAR_USER_CONFIG_FILE, &toolkit::TESSIVAR_CONFIG_FILE})
    removed += common::remove_replacement_leftovers(*file) + common::remove_sed_in_place_leftovers(*file);
  removed += common::remove_replacement_leftovers(record_file());
  if (removed > 0) logger->info(fmt::format("removed {} temporary file(s) that a killed run left", removed));
  if (&toolkit::remove_leftovers_of_killed_runs != nullptr) toolkit::remove_leftovers_of_killed_runs();
  std::error_code ec;
  if (fs::exists(fs::symlink_status(toolkit::TMP_DIR, ec))) toolkit::cleanup_temp_dir(toolkit::TMP_DIR);
}

// The small file at `path`, or nullopt when there is none.
std::optional<std::string> read_small_file(const std::string& path) {
  const common::Fd fd(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    throw std::system_error(errno, std::generic_category(), "cannot read " + path);
  }
  return common::read_all(fd.get(), "cannot read " + path);
}

}  // namespace

std::string read_lock_content_at_load() noexcept {
  try {
    return read_small_file(command_lock_file).value_or(std::string());
  } catch (...) {
    return {};
  }
}

std::optional<UnfinishedRun> read_unfinished_run() {
  const std::optional<std::string> text = read_small_file(record_file());
  if (!text) return std::nullopt;
  const auto values = parse_lines(*text);
  UnfinishedRun run;
  const auto get = [&](const char* key) {
    const auto it = values.find(key);
    return it == values.end() ? std::string("(unknown)") : it->second;
  };
  run.command = get("command");
  run.started = get("started");
  run.pid = get("pid");
  return run;
}

void exit_if_interrupted() {
  if (current_session != nullptr) current_session->checkpoint();
}

LifecycleSession::LifecycleSession(std::string command) : command_(std::move(command)) {
  signal_catch.emplace();
  current_session = this;
  try {
    std::error_code ec;
    // Nothing is created under a root that the toolkit refuses: its first operation
    // raises why, so it is asked before the directory is made.
    if (!fs::exists(state_dir(), ec)) (void)toolkit::is_agent_installed();
    fs::create_directories(state_dir(), ec);
    if (ec) throw std::system_error(ec, "cannot create the directory of the agent command lock " + state_dir());

    const auto now = std::chrono::system_clock::now();
    const std::string content =
        std::to_string(::getpid()) + "\ncommand = " + command_ +
        "\nstarted = " + utc_text(std::chrono::system_clock::to_time_t(now)) +
        "\npid_namespace = " + own_pid_namespace() + "\nrun = " +
        std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count()) + "\n";
    const auto limit = std::chrono::milliseconds(lock_timeout_ms.load());
    common::LockWaiting waiting;
    waiting.limit = limit;
    waiting.on_blocked = [&](const std::string& holder) {
      logger->info(fmt::format("waiting up to {} s for the lock {}: {} holds it",
                               static_cast<double>(limit.count()) / 1000.0, command_lock_file,
                               describe_holder(holder)));
    };
    waiting.keep_waiting = [] { return caught_signal == 0; };
    common::WaitedLock lock = common::lock_exclusive_waiting(command_lock_file, waiting, content);
    if (!lock.lock.held()) {
      if (caught_signal != 0) {
        logger->error(fmt::format("agent {} stopped by {} while waiting for the lock; nothing was changed", command_,
                                  signal_name(caught_signal)));
        current_session = nullptr;
        exit_process(128 + caught_signal);
      }
      throw std::runtime_error(
          "another agent command (install, refresh-config or uninstall) is running: " + describe_holder(lock.previous) +
          "; it holds the lock " + command_lock_file + " (waited " +
          fmt::format("{}", static_cast<double>(limit.count()) / 1000.0) + " s); try again when it has finished");
    }
    // The lock is held from here until the process ends or the session does.
    lock_ = std::move(lock.lock);
    // Another command ran since this library loaded its view of the agent's
    // configuration (the lock file holds another run's mark): read it again, so that
    // the state checks see what that command left.
    if (lock.waited || (lock.previous != lock_content_at_load && lock.previous != own_lock_content()))
      reload_config_view();
    own_lock_content() = content;
    lock_mark_ = content;

    remove_leftovers();
    unfinished_ = read_unfinished_run();
  } catch (...) {
    current_session = nullptr;
    signal_catch.reset();
    throw;
  }
}

LifecycleSession::~LifecycleSession() {
  // The mark says that this run ended, so that a process which loaded its view while
  // this one ran knows that the state changed since (and reads it again).
  if (lock_.held() && !lock_mark_.empty()) {
    const std::string ended = "finished = " + utc_text(std::time(nullptr)) + "\n";
    const auto size = static_cast<off_t>(lock_mark_.size());
    if (::pwrite(lock_.descriptor(), ended.data(), ended.size(), size) == static_cast<ssize_t>(ended.size()))
      own_lock_content() = lock_mark_ + ended;
  }
  current_session = nullptr;
  signal_catch.reset();
}

std::string LifecycleSession::resume_line() const {
  if (!unfinished_) return {};
  return "an earlier agent " + unfinished_->command + " (started " + unfinished_->started + " by process " +
         unfinished_->pid + ") did not finish on this host: running agent " + command_ + " again from the start";
}

void LifecycleSession::begin(const std::vector<std::pair<std::string, std::string>>& asked) {
  std::string text =
      "# An agent command started here and has not finished; the next install, refresh-config\n"
      "# or uninstall runs its steps again from the start.\n";
  text += "command = " + command_ + "\n";
  text += "started = " + utc_text(std::time(nullptr)) + "\n";
  text += "pid = " + std::to_string(::getpid()) + "\n";
  for (const auto& [name, value] : asked) {
    text += name;
    text += " = ";
    text += value;
    text += '\n';
  }
  common::replace_file_atomically(record_file(), text);
}

void LifecycleSession::finish() {
  const std::string file = record_file();
  if (::unlink(file.c_str()) != 0 && errno != ENOENT)
    throw std::system_error(errno, std::generic_category(), "cannot remove the record of the run " + file);
  flush_directory(state_dir());
}

void LifecycleSession::checkpoint() const {
  const int signal = caught_signal;
  if (signal == 0) return;
  try {
    toolkit::cleanup_temp_dir(toolkit::TMP_DIR);
  } catch (const std::exception& e) {
    logger->error(std::string("after ") + signal_name(signal) + ": " + e.what());
  }
  logger->error(
      fmt::format("agent {} stopped by {}: the host is left part-way; run the same command again to finish it",
                  command_, signal_name(signal)));
  current_session = nullptr;
  exit_process(128 + signal);
}

}  // namespace detail
}  // namespace kelvane::agent
