// The changes that the command made to the copy, as the report shows them. The copy
// is taken in a snapshot before and after the child runs (each path's type, mode,
// owner and content; a large file that was not read by its size, time and inode), and
// each path that differs is one Change: its report text (new, removed, replaced, a
// unified diff of a text file, its mode and owner) and, for a text file, its whole
// content before and after. Lock files are not shown, content that came from outside
// the root is never shown wherever the command put it, and where the real run would
// write elsewhere than the copy (through a link, breaking a hard link) the change says
// so first.
#include "dry_run_internal.hpp"

#include "text_diff.hpp"

#include "common/file_paths.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace kelvane::qelmin::dry_run {
namespace {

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

Change with_lead(Change change) {
  change.text = change.lead + change.text;
  return change;
}

std::string real_root_path(const Shown& shown, const std::string& relative) { return shown.raw_path(relative); }

// The change of one path at a time, as the report shows it.
class ChangeWriter {
 public:
  ChangeWriter(const Shown& shown, const Provenance& provenance) : shown_(shown), provenance_(provenance) {
    for (const auto& [path, link] : provenance.links) link_of_key_[link.key] = {path, &link};
  }

  // The change at `p` from `old_entry` to `new_entry`, either of which may be absent;
  // its text is empty when there is nothing to show.
  Change change_of(const std::string& p, const Entry* old_entry, const Entry* new_entry) const {
    Change change{.path = shown_.raw_path(p), .text = {}, .before = {}, .after = {}};
    if (old_entry && new_entry && *old_entry == *new_entry) return change;
    change.lead = lead_of(p, old_entry, new_entry);
    if ((old_entry && old_entry->stand_in) || (new_entry && new_entry->stand_in))
      stand_in_change(change, p, old_entry, new_entry);
    else
      entry_change(change, p, old_entry, new_entry);
    return change;
  }

 private:
  // Content that came from outside the root is never shown, wherever the command put
  // it; a file of the root that is a link the real run writes through is.
  bool from_outside(const std::string& p, const std::string* content) const {
    if (link_of_key_.contains(p)) return false;  // the file a link of the root leads to
    if (provenance_.outside.contains(p)) return true;
    return content && !content->empty() && provenance_.outside_contents.contains(*content);
  }

  // Where the real run writes otherwise than the command did on the copy.
  std::string lead_of(const std::string& p, const Entry* old_entry, const Entry* new_entry) const {
    std::string lead;
    if (const auto link = link_of_key_.find(p); link != link_of_key_.end()) {
      lead += escaped(real_root_path(shown_, link->second.first)) +
              " is a symbolic link: the real run writes what it leads to, " + shown_.path(p) + "\n";
      if (link->second.second->outside) lead += shown_.path(p) + " lies outside the root\n";
    }
    if (old_entry && new_entry && old_entry->type == 'f' && new_entry->type == 'f') {
      if (const auto names = provenance_.hard_linked.find(p);
          names != provenance_.hard_linked.end() && old_entry->inode != new_entry->inode)
        lead += shown_.path(p) + " has " + std::to_string(names->second) +
                " names (hard links): the real run replaces it by a new file, which breaks the link; its other "
                "names keep the old content\n";
    }
    return lead;
  }

  // A large file that the command was not expected to read: what it did to it. The
  // copy holds every stand-in before the command runs, so one that is only in the
  // later snapshot has nothing to show.
  void stand_in_change(Change& change, const std::string& p, const Entry* old_entry, const Entry* new_entry) const {
    if (!old_entry) return;
    std::string& out = change.text;
    const std::string size = old_entry->content.substr(0, old_entry->content.find(' '));
    if (!new_entry) {
      out += "removed file " + shown_.path(p) + " (" + size + " bytes, not copied for the dry run)\n";
      return;
    }
    if (old_entry->content != new_entry->content)
      out += "file " + shown_.path(p) + " is written; its content was not copied for the dry run (" + size +
             " bytes), so the change is not shown\n";
    if (old_entry->mode != new_entry->mode)
      out +=
          "mode of " + shown_.path(p) + ": " + mode_text(old_entry->mode) + " -> " + mode_text(new_entry->mode) + "\n";
  }

  // A file's content: a unified diff of the two as shown, unless it must not or cannot
  // be shown.
  void file_diff(Change& change, const std::string& p, const std::string* old_content,
                 const std::string* new_content) const {
    std::string& out = change.text;
    if (from_outside(p, old_content) || from_outside(p, new_content)) {
      out += "content of " + shown_.path(p) + " not shown: it comes from outside the root\n";
      return;
    }
    const std::string label = shown_.path(p);
    const std::string old_text = old_content ? shown_.text(*old_content) : std::string();
    const std::string new_text = new_content ? shown_.text(*new_content) : std::string();
    if ((old_content && is_binary(*old_content)) || (new_content && is_binary(*new_content))) {
      out += "Binary file " + shown_.path(p) +
             (!old_content   ? ": new, " + std::to_string(new_content->size()) + " bytes\n"
              : !new_content ? ": removed\n"
                             : " differs\n");
      return;
    }
    if (old_content && new_content && old_text == new_text) return;
    change.before = old_content ? masked_content(old_text, shown_) : std::string();
    change.after = new_content ? masked_content(new_text, shown_) : std::string();
    const std::string before_label = old_content ? label : "/dev/null";
    const std::string after_label = new_content ? label : "/dev/null";
    out += unified_diff(old_text, new_text, before_label, after_label,
                        [this](std::string_view line) { return shown_.file_line(line); });
  }

  // What the command did to a path that the copy read whole.
  void entry_change(Change& change, const std::string& p, const Entry* old_entry, const Entry* new_entry) const {
    std::string& out = change.text;
    if (!old_entry) {
      if (new_entry->type == 'f') {
        out += "new file " + shown_.path(p) + ": mode " + mode_text(new_entry->mode) + ", owner " +
               owner_text(new_entry->uid, new_entry->gid) + "\n";
        file_diff(change, p, nullptr, &new_entry->content);
      } else if (new_entry->type == 'l') {
        out += "new symbolic link " + shown_.path(p) + " -> " + escaped(shown_.text(new_entry->content)) + "\n";
      } else {
        out += std::string("new ") + type_name(new_entry->type) + " " + shown_.path(p) + ": mode " +
               mode_text(new_entry->mode) + ", owner " + owner_text(new_entry->uid, new_entry->gid) + "\n";
      }
      return;
    }
    if (!new_entry) {
      if (old_entry->type == 'f') file_diff(change, p, &old_entry->content, nullptr);
      out += std::string("removed ") + type_name(old_entry->type) + " " + shown_.path(p) + "\n";
      return;
    }
    if (old_entry->type != new_entry->type) {
      out += shown_.path(p) + ": " + type_name(old_entry->type) + " replaced by a " + type_name(new_entry->type) + "\n";
      if (new_entry->type == 'f') file_diff(change, p, nullptr, &new_entry->content);
      return;
    }
    if (old_entry->type == 'f') file_diff(change, p, &old_entry->content, &new_entry->content);
    if (old_entry->type == 'l' && old_entry->content != new_entry->content)
      out += "symbolic link " + shown_.path(p) + ": -> " + escaped(shown_.text(new_entry->content)) + "\n";
    if (old_entry->mode != new_entry->mode)
      out +=
          "mode of " + shown_.path(p) + ": " + mode_text(old_entry->mode) + " -> " + mode_text(new_entry->mode) + "\n";
    if (old_entry->uid != new_entry->uid || old_entry->gid != new_entry->gid)
      out += "owner of " + shown_.path(p) + ": " + owner_text(old_entry->uid, old_entry->gid) + " -> " +
             owner_text(new_entry->uid, new_entry->gid) + "\n";
  }

  const Shown& shown_;
  const Provenance& provenance_;
  std::map<std::string, std::pair<std::string, const Provenance::Link*>> link_of_key_;  // "//link-N" -> its path
};

}  // namespace

Tree snapshot(const std::string& root, const std::string& outside, const Provenance& provenance) {
  Tree tree;
  snapshot_into(root, "", tree, provenance, "");
  for (const auto& [path, link] : provenance.links) snapshot_into(outside, link.key.substr(2), tree, provenance, "//");
  return tree;
}

std::vector<Change> changes(const Tree& before, const Tree& after, const Shown& shown, const Provenance& provenance) {
  std::vector<std::string> paths;
  for (const auto& [p, e] : before) paths.push_back(p);
  for (const auto& [p, e] : after)
    if (!before.contains(p)) paths.push_back(p);
  std::sort(paths.begin(), paths.end());

  std::vector<Change> result;
  const ChangeWriter writer(shown, provenance);
  for (const std::string& p : paths) {
    if (is_lock_file(p)) continue;
    const auto b = before.find(p);
    const auto a = after.find(p);
    const Entry* old_entry = b == before.end() ? nullptr : &b->second;
    const Entry* new_entry = a == after.end() ? nullptr : &a->second;
    Change change = writer.change_of(p, old_entry, new_entry);
    if (!change.text.empty()) result.push_back(with_lead(std::move(change)));
  }
  return result;
}

}  // namespace kelvane::qelmin::dry_run
