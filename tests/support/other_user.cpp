#include "other_user.hpp"

#include "common/process.hpp"
#include "common/shell_quote.hpp"

#include <algorithm>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace kelvane::test_support {

namespace {

std::string as_user(const std::string& user, const std::string& group) {
  return "setpriv --reuid=" + common::shell_quote(user) + " --regid=" + common::shell_quote(group) + " --clear-groups ";
}

std::string group_of(const std::string& user) {
  const common::ProcessResult id = common::run_shell_capture("id -gn " + common::shell_quote(user));
  std::string name = id.out;
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return id.status == 0 ? name : user;
}

// The libraries that the dynamic loader finds for `program` ("name => path (address)").
std::vector<fs::path> libraries_of(const fs::path& program) {
  const common::ProcessResult ldd = common::run_shell_capture("ldd " + common::shell_quote(program.string()));
  std::vector<fs::path> found;
  std::istringstream lines(ldd.out);
  for (std::string line; std::getline(lines, line);) {
    const auto arrow = line.find(" => /");
    if (arrow == std::string::npos) continue;
    const auto start = arrow + 4;
    found.emplace_back(line.substr(start, line.find(" (", start) - start));
  }
  return found;
}

// The modules that `program` opens at run time (qelmin's command module): the shared
// objects in the directories of its run path that are named from its own directory
// ("$ORIGIN/..."), as readelf shows the run path ("Library runpath: [...]").
std::vector<fs::path> modules_of(const fs::path& program) {
  const common::ProcessResult readelf =
      common::run_shell_capture("readelf -d " + common::shell_quote(program.string()));
  std::vector<fs::path> found;
  const std::string marker = "Library runpath: [";
  const auto at = readelf.out.find(marker);
  if (readelf.status != 0 || at == std::string::npos) return found;
  const auto start = at + marker.size();
  std::istringstream entries(readelf.out.substr(start, readelf.out.find(']', start) - start));
  for (std::string entry; std::getline(entries, entry, ':');) {
    if (entry.rfind("$ORIGIN", 0) != 0) continue;
    const fs::path dir = program.parent_path().string() + entry.substr(7);
    std::error_code ec;
    for (const fs::directory_entry& file : fs::directory_iterator(dir, ec)) {
      if (file.is_regular_file(ec) && file.path().filename().string().find(".so") != std::string::npos)
        found.push_back(file.path());
    }
  }
  return found;
}

}  // namespace

std::string unreachable_for(const std::string& user, const fs::path& path, bool need_exec) {
  // Every directory from the top down must be searchable, then the file itself.
  std::string checks;
  fs::path walked;
  for (const fs::path& part : path.parent_path()) {
    walked /= part;
    checks += " " + common::shell_quote("x:" + walked.string());
  }
  checks += " " + common::shell_quote(std::string(need_exec ? "x:" : "r:") + path.string());
  const std::string script =
      "for a; do case $a in x:*) [ -x \"${a#x:}\" ] ;; *) [ -r \"${a#r:}\" ] ;; esac "
      "|| { printf %s \"${a#?:}\"; exit 0; }; done";
  const common::ProcessResult r = common::run_shell_capture(as_user(user, group_of(user)) + "/bin/sh -c " +
                                                            common::shell_quote(script) + " check" + checks);
  if (r.status != 0) return path.string() + " (cannot check as " + user + ": " + r.err + ")";
  return r.out;
}

ProgramAsUser::ProgramAsUser(const fs::path& program, std::string user, std::string group,
                             const std::vector<fs::path>& also)
    : user_(std::move(user)), group_(std::move(group)), program_(program) {
  for (const fs::path& path : also) {
    if (std::string blocked = unreachable_for(user_, path); !blocked.empty()) {
      problem_ = user_ + " cannot reach " + blocked + " on the way to " + path.string() + ", which the test needs";
      return;
    }
  }
  std::vector<fs::path> to_copy;
  if (!unreachable_for(user_, program_, true).empty()) to_copy.push_back(program_);
  const std::vector<fs::path> modules = modules_of(program_);
  for (const fs::path& module : modules) {
    if (!unreachable_for(user_, module).empty()) to_copy.push_back(module);
  }
  std::vector<fs::path> loaders = modules;
  loaders.insert(loaders.begin(), program_);
  for (const fs::path& loader : loaders) {
    for (const fs::path& library : libraries_of(loader)) {
      if (!unreachable_for(user_, library).empty()) to_copy.push_back(library);
    }
  }
  if (to_copy.empty()) return;

  // The program, the modules it opens and every library they load from the build tree
  // go side by side; the loader takes the libraries and the modules from
  // LD_LIBRARY_PATH before the program's own run path.
  const fs::path first = to_copy.front();
  const std::string blocked = unreachable_for(user_, first, first == program_);
  copy_.emplace("kelvane-as-" + user_);
  fs::permissions(copy_->path(), fs::perms(0755));
  if (to_copy.front() != program_) to_copy.insert(to_copy.begin(), program_);
  for (const fs::path& module : modules) {
    if (std::find(to_copy.begin(), to_copy.end(), module) == to_copy.end()) to_copy.push_back(module);
  }
  for (const fs::path& file : to_copy) {
    fs::copy_file(file, copy_->path() / file.filename(), fs::copy_options::overwrite_existing);
    fs::permissions(copy_->path() / file.filename(), fs::perms(0755));
  }
  program_ = copy_->path() / program_.filename();
  if (std::string still = unreachable_for(user_, program_, true); !still.empty()) {
    problem_ = user_ + " cannot reach " + blocked + " on the way to " + first.string() + ", nor " + still +
               " where it was copied";
  }
}

std::string ProgramAsUser::command() const {
  std::string words;
  if (copy_) words += "LD_LIBRARY_PATH=" + common::shell_quote(copy_->path().string()) + " ";
  return words + as_user(user_, group_) + common::shell_quote(program_.string()) + " ";
}

}  // namespace kelvane::test_support
