// Plan mode: the stand-in working on a scratch copy of the agent's files for a dry
// run. KELVANE_PLAN_FILE, read at load, names a file that already exists, and the
// dry run's link (KELVANE_DRY_RUN_FD) proves that qelmin's dry run started us; every
// command line is then recorded in it, in order, and only plain file work on the
// copy (cp, sed, rm, wget into the copy) runs. Everything else that would change the
// host (the installer, rpm -e, userdel, sudo, systemctl, the agent's own script) is
// recorded and answered as having succeeded, and the package query answers as if
// the recorded installer or erase had run.
#include "toolkit_internal.hpp"

#include <kelvane/platform/toolkit_standin.hpp>

#include "common/dry_run_link.hpp"
#include "common/fd.hpp"
#include "common/write_all.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace kelvane::toolkit {

namespace detail {

ShellWords split_shell_words(std::string_view cmd) {
  ShellWords out;
  std::size_t i = 0;
  const std::size_t n = cmd.size();
  auto unsafe = [&out] { out.simple = false; };
  while (i < n) {
    const char c = cmd[i];
    if (c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    if (c == '\n' || c == ';' || c == '&' || c == '|' || c == '<' || c == '>' || c == '(' || c == ')') {
      unsafe();
      ++i;
      continue;
    }
    ShellWord word;
    word.begin = i;
    while (i < n) {
      const char ch = cmd[i];
      if (ch == ' ' || ch == '\t' || ch == '\n' || ch == ';' || ch == '&' || ch == '|' || ch == '<' || ch == '>' ||
          ch == '(' || ch == ')')
        break;
      if (ch == '\'') {
        const std::size_t close = cmd.find('\'', i + 1);
        if (close == std::string_view::npos) {
          unsafe();
          word.text.append(cmd.substr(i + 1));
          i = n;
          break;
        }
        word.text.append(cmd.substr(i + 1, close - i - 1));
        i = close + 1;
      } else if (ch == '"') {
        ++i;
        bool closed = false;
        while (i < n) {
          const char q = cmd[i];
          if (q == '"') {
            closed = true;
            ++i;
            break;
          }
          if (q == '`' || (q == '$' && i + 1 < n && (cmd[i + 1] == '(' || cmd[i + 1] == '{'))) unsafe();
          if (q == '\\' && i + 1 < n && std::strchr("$`\"\\\n", cmd[i + 1]) != nullptr) {
            word.text.push_back(cmd[i + 1]);
            i += 2;
            continue;
          }
          word.text.push_back(q);
          ++i;
        }
        if (!closed) unsafe();
      } else if (ch == '\\') {
        if (i + 1 < n) word.text.push_back(cmd[i + 1]);
        i += 2;
      } else {
        // Expansions and patterns outside quotes change what the word is.
        if (ch == '`' || ch == '$' || ch == '*' || ch == '?' || ch == '[' || ch == '~' || ch == '{') unsafe();
        word.text.push_back(ch);
        ++i;
      }
    }
    word.end = std::min(i, n);
    out.words.push_back(std::move(word));
  }
  return out;
}

namespace {

struct PlanMode {
  std::string file;     // "" when plan mode is off
  std::string refusal;  // why plan mode cannot be used; empty when it can
};

const PlanMode& plan_mode() {
  static const PlanMode value = [] {
    PlanMode mode;
    const char* env = std::getenv("KELVANE_PLAN_FILE");
    if (env == nullptr || *env == '\0') return mode;
    mode.file = env;
    struct stat st {};
    if (root_dir().empty()) {
      mode.refusal =
          "KELVANE_PLAN_FILE is set, but KELVANE_ROOT names no scratch copy (it is /): plan "
          "mode works only on a copy of the agent's files";
    } else if (mode.file.front() != '/') {
      mode.refusal = "KELVANE_PLAN_FILE '" + mode.file + "' is refused: it must be an absolute path";
    } else if (::lstat(mode.file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      mode.refusal =
          "KELVANE_PLAN_FILE '" + mode.file + "' is refused: it must be an existing regular file of this user";
    } else if (const std::string problem = common::dry_run_child_problem(); !problem.empty()) {
      // The environment alone never turns a real run into a rehearsal.
      mode.refusal = "KELVANE_PLAN_FILE is set, but " + problem +
                     ": plan mode is only for the command that qelmin's dry run starts on its copy";
    }
    return mode;
  }();
  return value;
}

// The package's state as the recorded commands left it; unset until one did.
std::optional<bool> planned_installed;

bool under_plan_root(const std::string& path) {
  const std::string prefix = root_dir() + "/";
  return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
         path.find("/../") == std::string::npos && path.find("/./") == std::string::npos &&
         (path.size() < 3 || path.compare(path.size() - 3, 3, "/..") != 0);
}

bool is_option(const std::string& word) { return !word.empty() && word.front() == '-'; }

// Whether `words` is file work that stays inside the copy: the files that it
// changes all lie under the root, and it runs no other program.
bool stays_in_copy(const std::vector<ShellWord>& words) {
  if (words.empty()) return false;
  const std::string& program = words.front().text;
  std::vector<std::string> operands;
  for (std::size_t i = 1; i < words.size(); ++i)
    if (!is_option(words[i].text)) operands.push_back(words[i].text);
  if (program == "rm") {
    for (const ShellWord& w : words)
      if (&w != &words.front() && is_option(w.text) && w.text != "-f") return false;
    if (operands.empty()) return false;
    for (const std::string& path : operands)
      if (!under_plan_root(path)) return false;
    return true;
  }
  if (program == "cp") {
    for (const ShellWord& w : words)
      if (&w != &words.front() && is_option(w.text)) return false;
    return operands.size() == 2 && under_plan_root(operands.back());
  }
  if (program == "sed") {
    // sed -i SCRIPT FILE...: the script only substitutes (no w, e or r commands).
    if (words.size() < 4 || words[1].text != "-i") return false;
    const std::string& script = words[2].text;
    if (script.empty() || script.front() != 's' || script.find_first_of("\n;") != std::string::npos) return false;
    const std::string flags = script.substr(script.find_last_of(script.size() > 1 ? script[1] : '/') + 1);
    if (flags.find_first_not_of("gI0123456789") != std::string::npos) return false;
    for (std::size_t i = 3; i < words.size(); ++i)
      if (is_option(words[i].text) || !under_plan_root(words[i].text)) return false;
    return true;
  }
  if (program == "wget") {
    // wget URL -O FILE, the file inside the copy.
    return words.size() == 4 && !is_option(words[1].text) && words[2].text == "-O" && under_plan_root(words[3].text);
  }
  return false;
}

void append_record(std::string_view kind, std::string_view text) {
  const PlanMode& mode = plan_mode();
  std::string record(kind);
  record += ' ';
  record += text;
  record += '\0';
  const common::Fd fd(::open(mode.file.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throw std::system_error(errno, std::generic_category(), "cannot open the plan file " + mode.file);
  if (const int error = common::write_all(fd.get(), record); error != 0)
    throw std::system_error(error, std::generic_category(), "cannot write the plan file " + mode.file);
}

// The command line as recorded: the value after --customer-key is never written.
std::string masked(std::string_view cmd, const ShellWords& split) {
  std::string out(cmd);
  for (std::size_t i = split.words.size(); i-- > 1;) {
    if (split.words[i - 1].text != "--customer-key") continue;
    const ShellWord& key = split.words[i];
    out.replace(key.begin, key.end - key.begin, "<customer-key>");
  }
  return out;
}

// What a recorded command would have done to the package's state.
void note_effect(const ShellWords& split) {
  const auto& w = split.words;
  if (w.size() >= 2 && w[0].text == EXE_BASH && w[1].text == TMP_DIR + "/tvr_agent_install.sh")
    planned_installed = true;
  if (!w.empty() && w[0].text == "rpm") {
    bool erase = false;
    bool names_package = false;
    for (const ShellWord& word : w) {
      erase = erase || word.text == "-e" || word.text == "--erase";
      names_package = names_package || word.text == RPM_NAME;
    }
    if (erase && names_package) planned_installed = false;
  }
}

}  // namespace

bool plan_active() { return !plan_mode().file.empty(); }

void require_usable_plan() {
  if (!plan_mode().refusal.empty()) throw std::runtime_error(plan_mode().refusal);
}

bool plan_command(const std::string& cmd) {
  if (!plan_active()) return false;
  require_usable_plan();
  const ShellWords split = split_shell_words(cmd);
  const bool runs = split.simple && stays_in_copy(split.words);
  append_record(runs ? "run" : "skip", masked(cmd, split));
  if (runs) return false;
  note_effect(split);
  toolkit_logger()->debug("dry run: {} recorded, not run", program_of(cmd));
  return true;
}

std::optional<bool> plan_installed_answer() { return plan_active() ? planned_installed : std::nullopt; }

void plan_query(std::string_view query, bool answer, bool from_plan) {
  if (!plan_active()) return;
  std::string text(query);
  text += answer ? " -> installed" : " -> not installed";
  if (from_plan) text += " (as the recorded commands leave it)";
  append_record("query", text);
}

}  // namespace detail

const std::string& plan_file() { return detail::plan_mode().file; }

std::vector<std::string> planned_paths() {
  detail::require_usable_root();
  namespace rel = detail::rel;
  const auto parent_dir = [](const std::string& file) { return std::filesystem::path(file).parent_path().string(); };
  using detail::under_root;
  // Every path under the root that this layer or the agent reads or writes: the
  // agent's files and directories, the platform's markers, database and caches.
  return {
      parent_dir(TESSIVAR_CONFIG_FILE),  // TESSIVAR_CONFIG_FILE, metrics.ini
      TESSIVAR_DB_FILE,
      TVR_AGENT_PY,
      under_root(rel::kStagedPlugins),
      under_root(rel::kStagedCountermeasures),
      parent_dir(TESSIVAR_USER_CONFIG_FILE),  // manifest, template, custom trees, locks
      TESSIVAR_CRON,
      under_root(rel::kRepoFile),
      under_root(rel::kSudoersFile),
      under_root(rel::kNginxCert),
      under_root(rel::kEnterpriseMarker),
      under_root(rel::kNimbrelMarker),
      under_root(rel::kContainerMarker),
      under_root(rel::kManifestDb),  // the stored manifest, and SQLite's journal beside it
      under_root(rel::kManifestDb) + "-journal",
      under_root(rel::kPortalCache),
      TMP_DIR,
  };
}

}  // namespace kelvane::toolkit
