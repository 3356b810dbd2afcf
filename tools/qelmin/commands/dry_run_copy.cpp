// The scratch copy of the agent's files. Every path that the toolkit names under the
// root is copied into a private directory (mode 0700, qelmin-dry-run-XXXXXX in the
// temporary directory, with an owner file that names this process) while no real
// agent command holds the host's lock, which is only read. The real root is only
// read: nothing under it is opened for writing, locked for writing or created. A
// symbolic link stays a link, but to a copy of what it leads to, kept beside the
// copy's root, so that nothing the command writes through it leaves the scratch
// directory; a large file that no step names stands in as a sparse file of its size.
// Where each path came from (Provenance) tells the report what it may show. A dry run
// ended by SIGKILL cannot remove its copy: a later dry run of the same user removes
// each copy whose owner is gone.
#include "dry_run_internal.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace kelvane::qelmin::dry_run {
namespace {

constexpr std::uintmax_t kMaxCopyBytes = 256u << 20;
constexpr int kMaxDepth = 40;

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
      copy_link(real, copy, relative, depth, from_outside);
      return;
    }
    if (from_outside) provenance.outside.insert(relative);
    if (S_ISREG(st.st_mode)) {
      copy_file(real, copy, relative, st, from_outside, named);
    } else if (S_ISDIR(st.st_mode)) {
      copy_directory(real, copy, st, depth, from_outside);
    } else if (S_ISFIFO(st.st_mode)) {
      if (::mkfifo(copy.c_str(), st.st_mode & 07777) != 0) fail_errno("cannot create " + copy);
      if (as_root && ::lchown(copy.c_str(), st.st_uid, st.st_gid) != 0) fail_errno("cannot keep the owner of " + copy);
    } else {
      notes.push_back(shown_name(real) + " is neither a file, a directory nor a FIFO: not copied");
    }
  }

  // A link in the copy could lead the command out of it: the copy holds what the
  // link leads to, and a dangling link leads nowhere outside the scratch directory.
  void copy_link(const std::string& real, const std::string& copy, const std::string& relative, int depth,
                 bool from_outside) {
    struct stat st {};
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
  }

  void copy_file(const std::string& real, const std::string& copy, const std::string& relative, const struct stat& st,
                 bool from_outside, bool named) {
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
  }

  void copy_directory(const std::string& real, const std::string& copy, const struct stat& st, int depth,
                      bool from_outside) {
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
  }
};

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

}  // namespace

Scratch::~Scratch() {
  if (dir.empty()) return;
  if (const std::error_code ec = remove_scratch(dir))
    std::cerr << "qelmin: error: dry run: cannot remove the scratch copy " << dir << ": " << ec.message() << '\n';
}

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

void lay_out_scratch(Scratch& scratch, const fs::path& temp) {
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
  scratch.plan_file = scratch.dir + "/plan";
  {
    Fd plan(::open(scratch.plan_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (plan.get() < 0) fail_errno("dry run: cannot create " + scratch.plan_file);
  }
}

Copied copy_agent_files(const std::vector<std::string>& paths, const std::string& real_root, const Scratch& scratch,
                        const std::string& lock_file) {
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
  return {.outside = std::move(copier.outside),
          .notes = std::move(copier.notes),
          .provenance = std::move(copier.provenance)};
}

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

}  // namespace kelvane::qelmin::dry_run
