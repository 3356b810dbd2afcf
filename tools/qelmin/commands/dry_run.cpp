// The dry run. The parent copies every path that the toolkit names under the root
// into a private scratch directory, starts itself again with KELVANE_ROOT on the copy
// and KELVANE_PLAN_FILE set, and compares the copy before and after. The real root is
// only read: nothing under it is opened for writing, locked for writing or created.
#include "dry_run.hpp"
#include "dry_run_internal.hpp"

#include "command_module.hpp"

#include <kelvane/platform/toolkit.hpp>
#include <kelvane/platform/toolkit_standin.hpp>

#include "common/dry_run_link.hpp"
#include "common/fd.hpp"
#include "common/file_paths.hpp"
#include "common/file_read.hpp"
#include "common/kelvane_root.hpp"
#include "common/write_all.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace kelvane::qelmin {
namespace dry_run {
namespace {

constexpr std::uintmax_t kMaxCopyBytes = 256u << 20;
constexpr int kMaxDepth = 40;

// ---- The scratch copy ----

// Removes a scratch directory whole; a copied directory without write permission
// would stop the removal, so each is opened up first.
std::error_code remove_scratch(const std::string& dir) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  ec.clear();
  fs::remove_all(dir, ec);
  return ec;
}

constexpr std::string_view kScratchPrefix = "qelmin-dry-run-";

// A small file's content, or nullopt when it cannot be read (gone, say).
std::optional<std::string> small_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  try {
    std::string content = common::read_all(fd.get(), "cannot read " + path);
    if (content.size() > 4096) return std::nullopt;
    return content;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// This process as its scratch directory's owner file names it: its pid and its start
// time (so that a later process with the same pid is not taken for it).
std::string start_time_of(pid_t pid) {
  const std::optional<std::string> stat = small_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return "";
  // The fields after the command's name, which is in parentheses and may hold spaces.
  std::istringstream fields(stat->substr(std::min(stat->size(), stat->rfind(')') + 1)));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  return field;
}

// The pid namespace this process lives in ("pid:[4026531836]"), in which its pids mean
// what they say.
std::string pid_namespace() {
  std::string target(256, '\0');
  const ssize_t n = ::readlink("/proc/self/ns/pid", target.data(), target.size());
  if (n <= 0) return "?";
  target.resize(static_cast<std::size_t>(n));
  return target;
}

struct Scratch {
  std::string dir;   // mkdtemp, 0700
  std::string root;  // dir/root: KELVANE_ROOT of the child
  ~Scratch() {
    if (dir.empty()) return;
    if (const std::error_code ec = remove_scratch(dir))
      std::cerr << "qelmin: error: dry run: cannot remove the scratch copy " << dir << ": " << ec.message() << '\n';
  }
};

// Removes the scratch directories of this user's dry runs that ended without removing
// them (killed by SIGKILL, or the machine stopped): those whose owner is gone. Returns
// the notes for the report.
std::vector<std::string> remove_abandoned_scratch(const fs::path& temp) {
  std::vector<std::string> notes;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(temp, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kScratchPrefix) || name.size() != kScratchPrefix.size() + 6) continue;
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    const std::optional<std::string> owner = small_file((entry.path() / "owner").string());
    std::istringstream in(owner.value_or(""));
    long long pid = 0;
    std::string started;
    std::string pid_space;
    bool gone = false;
    if (in >> pid >> started >> pid_space && pid > 0) {
      // A pid of another pid namespace says nothing here: such a copy is left alone.
      if (pid_space != pid_namespace()) continue;
      gone = start_time_of(static_cast<pid_t>(pid)) != started;
    } else {
      // Made but not yet claimed by its owner, or its owner died at once: left alone
      // unless it is old.
      gone = std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime) >
             std::chrono::minutes(10);
    }
    if (!gone) continue;
    if (!remove_scratch(entry.path().string()))
      notes.push_back("removed " + escaped(entry.path().string()) +
                      ", the scratch copy of an earlier dry run that ended without removing it");
  }
  return notes;
}

// A file in a copied directory that the agent does not name, larger than this, is not
// read: the copy holds a sparse file of its size, so that listing, moving or removing
// it works as on the host and nothing is held in memory.
constexpr off_t kStandInBytes = 1 << 20;

bool is_agent_file(const std::string& name) {
  return name == "tessivar.ini" || name == "metrics.ini" || name == "manifest.ini" || name == "template.ini";
}

struct Copier {
  std::string real_root;       // "" for "/"
  std::string canonical_root;  // the root with its links resolved; "" for "/"
  std::string copy_root;
  std::string outside;  // where dangling links of the copy point: never under the copy
  bool as_root = ::geteuid() == 0;
  std::uintmax_t bytes = 0;
  int dangling = 0;
  std::vector<std::string> notes;
  Provenance provenance;

  void keep_owner(int fd, const struct stat& st) const {
    if (as_root && ::fchown(fd, st.st_uid, st.st_gid) != 0) fail_errno("cannot keep the owner in the copy");
  }

  // The snapshot's key of a path of the scratch directory: relative to the copy's
  // root, or "//link-N/..." for the copy of a link's target.
  std::string relative_of(const std::string& copy) const {
    if (copy.starts_with(outside + "/")) return "//" + copy.substr(outside.size() + 1);
    return copy.substr(copy_root.size() + 1);
  }

  // Whether `real` resolves to a place outside the root.
  bool leads_outside(const std::string& real) const {
    if (canonical_root.empty()) return false;
    std::error_code ec;
    const std::string target = fs::weakly_canonical(real, ec).string();
    if (ec) return true;
    return target != canonical_root && !target.starts_with(canonical_root + "/");
  }

  // The directories above `relative`, as they are in the root (a link among them is
  // copied as the directory it leads to).
  void mirror_parents(const std::string& relative) {
    std::string done;
    const fs::path parent = fs::path(relative).parent_path();
    for (const fs::path& part : parent) {
      done += (done.empty() ? "" : "/") + part.string();
      const std::string copy = copy_root + "/" + done;
      struct stat cst {};
      if (::lstat(copy.c_str(), &cst) == 0) continue;
      struct stat st {};
      const std::string real = real_root + "/" + done;
      if (::stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
      if (::mkdir(copy.c_str(), 0700) != 0) fail_errno("cannot create " + copy);
      Fd fd(::open(copy.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (fd.get() < 0) fail_errno("cannot open " + copy);
      keep_owner(fd.get(), st);
      if (::fchmod(fd.get(), st.st_mode & 07777) != 0) fail_errno("cannot set the mode of " + copy);
    }
  }

  void copy_path(const std::string& absolute) {
    const std::string relative = absolute.substr(real_root.size() + 1);
    mirror_parents(relative);
    const std::string parent_copy = copy_root + "/" + fs::path(relative).parent_path().string();
    struct stat pst {};
    if (::lstat(parent_copy.c_str(), &pst) != 0) return;  // no such directory in the root
    const bool parent_outside = leads_outside(fs::path(absolute).parent_path());
    copy_entry(absolute, copy_root + "/" + relative, 0, parent_outside, true);
  }

  void copy_entry(const std::string& real, const std::string& copy, int depth, bool from_outside, bool named) {
    stop_if_signalled();
    if (depth > kMaxDepth) throw std::runtime_error("dry run: " + shown_name(real) + " lies too deep to copy");
    struct stat st {};
    if (::lstat(real.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return;
      fail_errno("cannot inspect " + real);
    }
    const std::string relative = relative_of(copy);
    if (S_ISLNK(st.st_mode)) {
      // A link in the copy could lead the command out of it: the copy holds what the
      // link leads to, and a dangling link leads nowhere outside the scratch directory.
      if (::stat(real.c_str(), &st) != 0) {
        const std::string target = outside + "/dangling-" + std::to_string(++dangling);
        if (::symlink(target.c_str(), copy.c_str()) != 0) fail_errno("cannot create " + copy);
        notes.push_back(shown_name(real) + " is a symbolic link that leads nowhere: the copy keeps it dangling");
        return;
      }
      // The copy keeps the link, as the command must meet it, but it leads to a copy
      // of its target kept beside the copy's root: what the command writes through
      // it stays in the scratch directory, and the report names the real target.
      std::error_code ec;
      const std::string target = fs::weakly_canonical(real, ec).string();
      const bool out = from_outside || leads_outside(real);
      const std::string name = "link-" + std::to_string(provenance.links.size() + 1);
      const std::string held = outside + "/" + name;
      provenance.links[relative] = {.target = target, .key = "//" + name, .outside = out};
      notes.push_back(shown_name(real) + " is a symbolic link to " + shown_name(target) +
                      ": the copy keeps the link, to a copy of what it leads to" +
                      (out ? "; it lies outside the root, and nothing copied from there is shown" : ""));
      if (::mkdir(outside.c_str(), 0700) != 0 && errno != EEXIST) fail_errno("cannot create " + outside);
      if (::symlink(held.c_str(), copy.c_str()) != 0) fail_errno("cannot create " + copy);
      copy_entry(target, held, depth + 1, out, true);
      return;
    }
    if (from_outside) provenance.outside.insert(relative);
    if (S_ISREG(st.st_mode)) {
      if (st.st_nlink > 1) provenance.hard_linked[relative] = st.st_nlink;
      if (!named && !from_outside && st.st_size > kStandInBytes && !is_agent_file(fs::path(real).filename())) {
        // Not read: a sparse file of the same size stands in for it.
        Fd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (out.get() < 0) fail_errno("cannot create " + copy);
        if (::ftruncate(out.get(), st.st_size) != 0) fail_errno("cannot create " + copy);
        keep_owner(out.get(), st);
        if (::fchmod(out.get(), st.st_mode & 07777) != 0) fail_errno("cannot set the mode of " + copy);
        provenance.stand_ins[relative] = real;
        return;
      }
      bytes += static_cast<std::uintmax_t>(st.st_size);
      if (bytes > kMaxCopyBytes)
        throw std::runtime_error("dry run: the agent's files under the root exceed " +
                                 std::to_string(kMaxCopyBytes >> 20) + " MiB; not copied");
      Fd in(::open(real.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      if (in.get() < 0) fail_errno("cannot read " + real);
      const std::string content = read_fd(in.get(), real);
      if (from_outside) provenance.outside_contents.insert(content);
      Fd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (out.get() < 0) fail_errno("cannot create " + copy);
      write_fd(out.get(), content, copy);
      keep_owner(out.get(), st);
      if (::fchmod(out.get(), st.st_mode & 07777) != 0) fail_errno("cannot set the mode of " + copy);
    } else if (S_ISDIR(st.st_mode)) {
      if (::mkdir(copy.c_str(), 0700) != 0) fail_errno("cannot create " + copy);
      std::error_code ec;
      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator(real, ec)) names.push_back(entry.path().filename().string());
      if (ec) throw std::system_error(ec, "cannot list " + real);
      for (const std::string& name : names)
        copy_entry(fs::path(real) / name, fs::path(copy) / name, depth + 1, from_outside, false);
      Fd fd(::open(copy.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (fd.get() < 0) fail_errno("cannot open " + copy);
      keep_owner(fd.get(), st);
      if (::fchmod(fd.get(), st.st_mode & 07777) != 0) fail_errno("cannot set the mode of " + copy);
    } else if (S_ISFIFO(st.st_mode)) {
      if (::mkfifo(copy.c_str(), st.st_mode & 07777) != 0) fail_errno("cannot create " + copy);
      if (as_root && ::lchown(copy.c_str(), st.st_uid, st.st_gid) != 0) fail_errno("cannot keep the owner of " + copy);
    } else {
      notes.push_back(shown_name(real) + " is neither a file, a directory nor a FIFO: not copied");
    }
  }
};

// ---- The host-wide lock of the agent commands, only read ----

// Waits while a real agent command holds its lock, so that the copy is not taken in
// the middle of its changes. A shared lock on a descriptor opened for reading: the
// lock file is neither created nor written.
std::optional<Fd> wait_for_agent_commands(const std::string& lock_file) {
  Fd fd(::open(lock_file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) {
      std::string holder = read_fd(fd.get(), lock_file);
      holder.resize(std::min(holder.size(), holder.find('\n')));
      throw std::runtime_error("another agent command (install, refresh-config or uninstall) is running: process " +
                               (holder.empty() ? std::string("?") : holder) + " holds the lock " + lock_file +
                               "; try again when it has finished");
    }
    stop_if_signalled();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::optional<Fd>(std::move(fd));
}

// What the real run meets first: it opens (or creates) the lock file for writing. A
// user who may not do that is refused by the real run at once, so the dry run is
// refused in the same words, before anything is copied. Only asked, never opened.
void check_real_run_can_lock(const std::string& lock_file) {
  const std::string dir = fs::path(lock_file).parent_path().string();
  struct stat st {};
  if (::lstat(lock_file.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode) && ::faccessat(AT_FDCWD, lock_file.c_str(), W_OK, AT_EACCESS) != 0)
      throw std::system_error(errno, std::generic_category(), "cannot open lock file " + lock_file);
    return;  // a link is refused by the command itself, on the copy, in the same words
  }
  if (::stat(dir.c_str(), &st) == 0) {
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
      throw std::system_error(errno, std::generic_category(), "cannot open lock file " + lock_file);
    return;
  }
  // The real run first creates the directory: the nearest one that exists must let it.
  fs::path existing = fs::path(dir).parent_path();
  while (!existing.empty() && existing != existing.root_path() && ::stat(existing.c_str(), &st) != 0)
    existing = existing.parent_path();
  if (!existing.empty() && ::faccessat(AT_FDCWD, existing.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    throw std::system_error(errno, std::generic_category(),
                            "cannot create the directory of the agent command lock " + dir);
}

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

// Runs `command` as a dry run's child on a scratch copy of the agent's files and
// gathers what it did.
Plan gather_plan(const std::string& command, const std::optional<std::string>& customer_key) {
  const std::vector<std::string> paths = toolkit::planned_paths();
  const std::string& real_root = common::kelvane_root().path;  // "" for "/"

  const SignalCatch catching;
  const std::string lock_file = common::command_lock_file(toolkit::TESSIVAR_USER_CONFIG_FILE);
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

  const fs::path temp = fs::temp_directory_path();
  std::vector<std::string> notes = remove_abandoned_scratch(temp);
  Scratch scratch;
  {
    std::string pattern = (temp / (std::string(kScratchPrefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) fail_errno("dry run: cannot create a scratch directory");
    scratch.dir = pattern;
  }
  {
    // Whose it is: a later dry run removes it when this process is gone.
    // Written aside and renamed into place, so that it is never read half written.
    const std::string owner_file = scratch.dir + "/owner";
    const std::string written = owner_file + ".new";
    Fd owner(::open(written.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (owner.get() < 0) fail_errno("dry run: cannot create " + written);
    write_fd(owner.get(), std::to_string(::getpid()) + " " + start_time_of(::getpid()) + " " + pid_namespace() + "\n",
             written);
    if (owner.close() != 0 || ::rename(written.c_str(), owner_file.c_str()) != 0)
      fail_errno("dry run: cannot create " + owner_file);
  }
  scratch.root = scratch.dir + "/root";
  if (::mkdir(scratch.root.c_str(), 0700) != 0) fail_errno("dry run: cannot create " + scratch.root);
  const std::string plan_file = scratch.dir + "/plan";
  {
    Fd plan(::open(plan_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (plan.get() < 0) fail_errno("dry run: cannot create " + plan_file);
  }

  Copier copier;
  copier.real_root = real_root;
  copier.copy_root = scratch.root;
  if (!real_root.empty()) {
    std::error_code ec;
    copier.canonical_root = fs::weakly_canonical(real_root, ec).string();
    if (ec) copier.canonical_root = real_root;
  }
  copier.outside = scratch.dir + "/outside";
  {
    const std::optional<Fd> held = wait_for_agent_commands(lock_file);
    for (const std::string& path : paths) copier.copy_path(path);
  }
  notes.insert(notes.end(), copier.notes.begin(), copier.notes.end());
  const Tree before = snapshot(scratch.root, copier.outside, copier.provenance);

  std::string raw_output;
  const int status = run_child(scratch.root, plan_file, raw_output);
  stop_if_signalled();

  const Tree after = snapshot(scratch.root, copier.outside, copier.provenance);
  Shown shown{.copy_root = scratch.root,
              .real_root = real_root,
              .customer_key = customer_key,
              .secrets = {},
              .outside = copier.outside,
              .link_targets = {}};
  for (const auto& [path, link] : copier.provenance.links) shown.link_targets[link.key] = link.target;
  collect_secrets(before, shown.secrets);
  collect_secrets(after, shown.secrets);
  if (customer_key) shown.secrets.erase(*customer_key);

  Plan planned;
  planned.command = "qelmin " + command;
  planned.root = real_root.empty() ? "/" : real_root;
  planned.notes = std::move(notes);
  planned.exit_status = status;
  const std::string plan = read_unlinked_file(plan_file);
  for (std::size_t pos = 0; pos < plan.size();) {
    std::size_t end = plan.find('\0', pos);
    if (end == std::string::npos) end = plan.size();
    const std::string record = plan.substr(pos, end - pos);
    pos = end + 1;
    const std::size_t space = record.find(' ');
    const std::string kind = record.substr(0, space);
    planned.commands.emplace_back(kind == "run"    ? "ran on the copy"
                                  : kind == "skip" ? "not run"
                                                   : "query",
                                  space == std::string::npos ? "" : escaped(shown.text(record.substr(space + 1))));
  }
  planned.files = changes(before, after, shown, copier.provenance);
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
