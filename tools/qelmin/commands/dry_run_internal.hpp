// What the files of the dry run share, room by room: dry_run.cpp gathers the plan and
// renders it from what the others hold. Private to the command module.
#pragma once

#include "common/fd.hpp"
#include "common/file_read.hpp"
#include "common/write_all.hpp"

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kelvane::qelmin::dry_run {

using common::Fd;

// ---- Reading and writing whole files through descriptors ----

[[noreturn]] inline void fail_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

inline std::string read_fd(int fd, const std::string& path) { return common::read_all(fd, "cannot read " + path); }

inline void write_fd(int fd, std::string_view content, const std::string& path) {
  if (const int error = common::write_all(fd, content); error != 0)
    throw std::system_error(error, std::generic_category(), "cannot write " + path);
}

// ---- Signals while a dry run lasts, and the child (dry_run_child.cpp) ----

// The signals that end qelmin by default and can be caught: while a dry run lasts,
// each is noted (and passed on to the child, which ends as the real run would), so
// that the scratch copy is removed before qelmin ends.
inline constexpr int kCaught[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGPIPE,   SIGALRM,
                                  SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF};

// Catches kCaught while it lives, with no signal noted yet; restores what was there
// before.
class SignalCatch {
 public:
  SignalCatch();
  ~SignalCatch();
  SignalCatch(const SignalCatch&) = delete;
  SignalCatch& operator=(const SignalCatch&) = delete;

 private:
  struct sigaction previous_[std::size(kCaught)]{};
};

// Stops the dry run at a point where it can, when a signal came.
void stop_if_signalled();

// Runs the command as the dry run's child on the copy at `copy_root`, in plan mode
// with `plan_file`; its status, and its standard output and error in `output`
// (through a pipe: a full scratch file system cannot take the reason away).
int run_child(const std::string& copy_root, const std::string& plan_file, std::string& output);

// ---- The scratch copy, and the host's lock only read (dry_run_copy.cpp) ----

// A private scratch directory: removed whole when it goes, or said on standard error
// when it cannot be.
struct Scratch {
  std::string dir;        // mkdtemp, 0700
  std::string root;       // dir/root: KELVANE_ROOT of the child
  std::string plan_file;  // dir/plan: where the child writes its plan
  Scratch() = default;
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

// Removes the scratch directories of this user's dry runs that ended without removing
// them (killed by SIGKILL, or the machine stopped): those whose owner is gone. Returns
// the notes for the report.
std::vector<std::string> remove_abandoned_scratch(const std::filesystem::path& temp);

// Makes `scratch` in `temp`: the directory, its owner file, the copy's root and the
// empty plan file.
void lay_out_scratch(Scratch& scratch, const std::filesystem::path& temp);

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

// What the copy holds beside its files.
struct Copied {
  std::string outside;  // where the copies of the links' targets are
  std::vector<std::string> notes;
  Provenance provenance;
};

// Copies `paths` (absolute, under `real_root`) into the scratch copy's root, once no
// real agent command holds `lock_file`.
Copied copy_agent_files(const std::vector<std::string>& paths, const std::string& real_root, const Scratch& scratch,
                        const std::string& lock_file);

// What the real run meets first: it opens (or creates) the lock file for writing. A
// user who may not do that is refused by the real run at once, so the dry run is
// refused in the same words, before anything is copied. Only asked, never opened.
void check_real_run_can_lock(const std::string& lock_file);

// ---- A path of the copy as a snapshot holds it ----

struct Entry {
  char type = '?';  // f, d, l, p
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string content;    // a file's bytes, a link's target; a stand-in's size and time
  bool stand_in = false;  // a large file of the root that was not read (dry_run_copy.cpp)
  ino_t inode = 0;        // a file replaced by another (a rename) has a new one
  // The same as shown: a file rewritten with the same content is no change to show.
  bool operator==(const Entry& other) const {
    return type == other.type && mode == other.mode && uid == other.uid && gid == other.gid &&
           content == other.content && stand_in == other.stand_in;
  }
};
using Tree = std::map<std::string, Entry>;  // by path relative to the copy's root

// ---- What is shown: host paths, no secrets (dry_run_shown.cpp) ----

// A name as the report shows it: as it is when it holds no control character, else
// quoted as the shell's printf %q quotes it ($'...'), so that no name can end a line
// of the report and start one that looks like another.
std::string escaped(std::string_view name);
std::string shown_name(const std::string& path);

// Every secret value that the files of `tree` hold: the values of the keys that name
// a secret, so that the same value is masked wherever else it shows.
void collect_secrets(const Tree& tree, std::set<std::string>& secrets);

struct Shown {
  std::string copy_root;
  std::string real_root;  // "" for "/"
  std::optional<std::string> customer_key;
  std::set<std::string> secrets;                    // stored secret values, masked wherever they show
  std::string outside;                              // where the copies of the links' targets are
  std::map<std::string, std::string> link_targets;  // "//link-N" -> what the link leads to on the host

  // Paths of the copy as the host's, the customer key as <customer-key>, a stored
  // secret as <masked>.
  std::string text(std::string in) const;

  // The command's output as shown. A line that reports a fault of the file system
  // (full, read-only, failing) met the scratch copy, not the host: it keeps the copy's
  // paths and says so.
  std::string output(const std::string& in) const;

  // The secrets of `in` masked, its paths left as they are.
  std::string masked(std::string in) const;

  // A line of a file: the value of a key that names a secret (or the server entry)
  // is shown as <masked> unless it is empty or a placeholder of the template.
  std::string file_line(std::string_view line) const;

  // The host path of a snapshot's key: under the root, or under a link's target;
  // path() as the report shows it (escaped).
  std::string path(const std::string& key) const;
  std::string raw_path(const std::string& key) const;
};

// A file's whole content as shown, line by line as file_line shows each.
std::string masked_content(const std::string& content, const Shown& shown);

// ---- Snapshots of the copy and the changes between two (dry_run_changes.cpp) ----

// The copy's root, and the copies of what its links lead to (keyed "//link-N/...").
Tree snapshot(const std::string& root, const std::string& outside, const Provenance& provenance);

// One changed path: the report's text for it and, for a text file, its whole content
// before and after as shown (host paths, secrets masked); absent where there is none.
struct Change {
  std::string path;
  std::string text;
  std::optional<std::string> before;
  std::optional<std::string> after;
  std::string lead = {};  // where the write goes, put before the text when there is one
};

// The changes from `before` to `after` as the report shows them, in the order of
// their paths.
std::vector<Change> changes(const Tree& before, const Tree& after, const Shown& shown, const Provenance& provenance);

}  // namespace kelvane::qelmin::dry_run
