// The dry run. The parent copies every path that the toolkit names under the root
// into a private scratch directory, starts itself again with KELVANE_ROOT on the copy
// and KELVANE_PLAN_FILE set, and compares the copy before and after. The real root is
// only read: nothing under it is opened for writing, locked for writing or created.
#include "dry_run.hpp"
#include "dry_run_internal.hpp"

#include "command_module.hpp"
#include "text_diff.hpp"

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
#include <grp.h>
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

// Where the copy's paths came from, for what the report may show of them.
struct Provenance {
  std::set<std::string> outside;           // copied from outside the root (relative paths)
  std::set<std::string> outside_contents;  // the bytes of every file copied from outside
  struct Link {
    std::string target;  // what it leads to on the host
    std::string key;     // "//link-N": the copy of the target, in the snapshots
    bool outside = false;
  };
  std::map<std::string, Link> links;             // a link of the root, by its relative path
  std::map<std::string, std::string> stand_ins;  // large files copied as their size alone -> real path
  std::map<std::string, nlink_t> hard_linked;    // files of the root with more than one name
};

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

// ---- Snapshots of the copy ----

void snapshot_into(const std::string& base, const std::string& relative, Tree& tree, const Provenance& provenance,
                   const std::string& prefix) {
  const std::string path = relative.empty() ? base : base + "/" + relative;
  const std::string key = prefix + relative;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) fail_errno("cannot inspect " + path);
  Entry e;
  e.mode = st.st_mode & 07777;
  e.uid = st.st_uid;
  e.gid = st.st_gid;
  if (S_ISREG(st.st_mode)) e.inode = st.st_ino;
  if (S_ISREG(st.st_mode) && provenance.stand_ins.contains(key)) {
    // Still not read: its size and modification time tell whether the command wrote it.
    e.type = 'f';
    e.stand_in = true;
    e.content = std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ino);
  } else if (S_ISREG(st.st_mode)) {
    e.type = 'f';
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) fail_errno("cannot read " + path);
    e.content = read_fd(fd.get(), path);
  } else if (S_ISLNK(st.st_mode)) {
    e.type = 'l';
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) fail_errno("cannot read the link " + path);
    target.resize(static_cast<std::size_t>(n));
    e.content = target;
  } else if (S_ISDIR(st.st_mode)) {
    e.type = 'd';
  } else {
    e.type = 'p';
  }
  if (!relative.empty()) tree[key] = e;
  if (e.type != 'd') return;
  // A directory that its owner may not read (a copied 0000 directory) is opened for
  // the walk and closed again as it was.
  const bool unreadable = (st.st_mode & S_IRWXU) != S_IRWXU && st.st_uid == ::geteuid() && ::geteuid() != 0;
  if (unreadable) ::chmod(path.c_str(), st.st_mode | S_IRWXU);
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path, ec)) names.push_back(entry.path().filename().string());
  if (unreadable) ::chmod(path.c_str(), st.st_mode & 07777);
  if (ec) throw std::system_error(ec, "cannot list " + path);
  for (const std::string& name : names)
    snapshot_into(base, relative.empty() ? name : (fs::path(relative) / name).string(), tree, provenance, prefix);
}

// The copy's root, and the copies of what its links lead to (keyed "//link-N/...").
Tree snapshot(const std::string& root, const std::string& outside, const Provenance& provenance) {
  Tree tree;
  snapshot_into(root, "", tree, provenance, "");
  for (const auto& [path, link] : provenance.links) snapshot_into(outside, link.key.substr(2), tree, provenance, "//");
  return tree;
}

// ---- The changes between two snapshots ----

bool is_lock_file(const std::string& relative) {
  const std::string name = fs::path(relative).filename().string();
  return name == common::kCommandLockName || (name.size() > 6 && name.front() == '.' && name.ends_with(".lock"));
}

bool is_binary(std::string_view content) { return content.find('\0') != std::string_view::npos; }

std::string mode_text(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode));
  return buf;
}

std::string owner_text(uid_t uid, gid_t gid) {
  const passwd* pw = ::getpwuid(uid);
  const group* gr = ::getgrgid(gid);
  return (pw ? std::string(pw->pw_name) : std::to_string(uid)) + ":" +
         (gr ? std::string(gr->gr_name) : std::to_string(gid));
}

const char* type_name(char type) {
  switch (type) {
    case 'f':
      return "file";
    case 'd':
      return "directory";
    case 'l':
      return "symbolic link";
    default:
      return "FIFO";
  }
}

// One changed path: the report's text for it and, for a text file, its whole content
// before and after as shown (host paths, secrets masked); absent where there is none.
struct Change {
  std::string path;
  std::string text;
  std::optional<std::string> before;
  std::optional<std::string> after;
  std::string lead = {};  // where the write goes, put before the text when there is one
};

Change with_lead(Change change) {
  change.text = change.lead + change.text;
  return change;
}

std::string real_root_path(const Shown& shown, const std::string& relative) { return shown.raw_path(relative); }

std::vector<Change> changes(const Tree& before, const Tree& after, const Shown& shown, const Provenance& provenance) {
  std::vector<std::string> paths;
  for (const auto& [p, e] : before) paths.push_back(p);
  for (const auto& [p, e] : after)
    if (!before.contains(p)) paths.push_back(p);
  std::sort(paths.begin(), paths.end());

  std::vector<Change> result;
  Change change;
  std::string& out = change.text;
  // Content that came from outside the root is never shown, wherever the command put
  // it; a file of the root that is a link the real run writes through is.
  std::map<std::string, std::pair<std::string, const Provenance::Link*>> link_of_key;  // "//link-N" -> its path
  for (const auto& [path, link] : provenance.links) link_of_key[link.key] = {path, &link};
  auto from_outside = [&](const std::string& p, const std::string* content) {
    if (link_of_key.contains(p)) return false;  // the file a link of the root leads to
    if (provenance.outside.contains(p)) return true;
    return content && !content->empty() && provenance.outside_contents.contains(*content);
  };
  auto file_diff = [&](const std::string& p, const std::string* old_content, const std::string* new_content) {
    if (from_outside(p, old_content) || from_outside(p, new_content)) {
      out += "content of " + shown.path(p) + " not shown: it comes from outside the root\n";
      return;
    }
    const std::string label = shown.path(p);
    const std::string old_text = old_content ? shown.text(*old_content) : std::string();
    const std::string new_text = new_content ? shown.text(*new_content) : std::string();
    if ((old_content && is_binary(*old_content)) || (new_content && is_binary(*new_content))) {
      out += "Binary file " + shown.path(p) +
             (!old_content   ? ": new, " + std::to_string(new_content->size()) + " bytes\n"
              : !new_content ? ": removed\n"
                             : " differs\n");
      return;
    }
    if (old_content && new_content && old_text == new_text) return;
    change.before = old_content ? masked_content(old_text, shown) : std::string();
    change.after = new_content ? masked_content(new_text, shown) : std::string();
    const std::string before_label = old_content ? label : "/dev/null";
    const std::string after_label = new_content ? label : "/dev/null";
    out += unified_diff(old_text, new_text, before_label, after_label,
                        [&](std::string_view line) { return shown.file_line(line); });
  };

  for (const std::string& p : paths) {
    if (!change.text.empty()) result.push_back(with_lead(std::move(change)));
    change = Change{.path = shown.raw_path(p), .text = {}, .before = {}, .after = {}};
    if (is_lock_file(p)) continue;
    const auto b = before.find(p);
    const auto a = after.find(p);
    const Entry* old_entry = b == before.end() ? nullptr : &b->second;
    const Entry* new_entry = a == after.end() ? nullptr : &a->second;
    if (old_entry && new_entry && *old_entry == *new_entry) continue;
    if (const auto link = link_of_key.find(p); link != link_of_key.end()) {
      change.lead += escaped(real_root_path(shown, link->second.first)) +
                     " is a symbolic link: the real run writes what it leads to, " + shown.path(p) + "\n";
      if (link->second.second->outside) change.lead += shown.path(p) + " lies outside the root\n";
    }
    if (old_entry && new_entry && old_entry->type == 'f' && new_entry->type == 'f') {
      if (const auto names = provenance.hard_linked.find(p);
          names != provenance.hard_linked.end() && old_entry->inode != new_entry->inode)
        change.lead += shown.path(p) + " has " + std::to_string(names->second) +
                       " names (hard links): the real run replaces it by a new file, which breaks the link; its other "
                       "names keep the old content\n";
    }
    if ((old_entry && old_entry->stand_in) || (new_entry && new_entry->stand_in)) {
      // A large file that the command was not expected to read: what it did to it.
      const std::string size = (old_entry ? old_entry->content : new_entry->content)
                                   .substr(0, (old_entry ? old_entry->content : new_entry->content).find(' '));
      if (!new_entry)
        out += "removed file " + shown.path(p) + " (" + size + " bytes, not copied for the dry run)\n";
      else if (old_entry && old_entry->content != new_entry->content)
        out += "file " + shown.path(p) + " is written; its content was not copied for the dry run (" + size +
               " bytes), so the change is not shown\n";
      if (new_entry && old_entry && old_entry->mode != new_entry->mode)
        out +=
            "mode of " + shown.path(p) + ": " + mode_text(old_entry->mode) + " -> " + mode_text(new_entry->mode) + "\n";
      continue;
    }
    if (!old_entry) {
      if (new_entry->type == 'f') {
        out += "new file " + shown.path(p) + ": mode " + mode_text(new_entry->mode) + ", owner " +
               owner_text(new_entry->uid, new_entry->gid) + "\n";
        file_diff(p, nullptr, &new_entry->content);
      } else if (new_entry->type == 'l') {
        out += "new symbolic link " + shown.path(p) + " -> " + escaped(shown.text(new_entry->content)) + "\n";
      } else {
        out += std::string("new ") + type_name(new_entry->type) + " " + shown.path(p) + ": mode " +
               mode_text(new_entry->mode) + ", owner " + owner_text(new_entry->uid, new_entry->gid) + "\n";
      }
      continue;
    }
    if (!new_entry) {
      if (old_entry->type == 'f') file_diff(p, &old_entry->content, nullptr);
      out += std::string("removed ") + type_name(old_entry->type) + " " + shown.path(p) + "\n";
      continue;
    }
    if (old_entry->type != new_entry->type) {
      out += shown.path(p) + ": " + type_name(old_entry->type) + " replaced by a " + type_name(new_entry->type) + "\n";
      if (new_entry->type == 'f') file_diff(p, nullptr, &new_entry->content);
      continue;
    }
    if (old_entry->type == 'f') file_diff(p, &old_entry->content, &new_entry->content);
    if (old_entry->type == 'l' && old_entry->content != new_entry->content)
      out += "symbolic link " + shown.path(p) + ": -> " + escaped(shown.text(new_entry->content)) + "\n";
    if (old_entry->mode != new_entry->mode)
      out +=
          "mode of " + shown.path(p) + ": " + mode_text(old_entry->mode) + " -> " + mode_text(new_entry->mode) + "\n";
    if (old_entry->uid != new_entry->uid || old_entry->gid != new_entry->gid)
      out += "owner of " + shown.path(p) + ": " + owner_text(old_entry->uid, old_entry->gid) + " -> " +
             owner_text(new_entry->uid, new_entry->gid) + "\n";
  }
  if (!change.text.empty()) result.push_back(with_lead(std::move(change)));
  return result;
}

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
