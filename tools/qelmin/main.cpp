// qelmin: the administration tool of the platform, as far as the agent and the
// extension client are concerned. Each subcommand calls one library operation; the
// process's exit status is the handler's.
//
// Every failure is reported on standard error in one form, "qelmin: error: <what>:
// <why>", and ends the process with status 1 (a failed command or unwritable output)
// or 2 (a bad command line or environment). On the systemd journal the line carries the
// error priority ("<3>"), as the libraries' log lines carry theirs. The help is wrapped
// to the terminal's width.
//
// qelmin links no kelvane library: the commands live in a module that is loaded only
// once the line is parsed and --help and --version are answered (commands_loader.hpp),
// so that those read no host file.
#include "command_groups.hpp"
#include "commands_loader.hpp"

#include "common/journal_stream.hpp"
#include "common/write_all.hpp"

#include <CLI/CLI.hpp>

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::qelmin {

namespace {
Invocation invocation;
}  // namespace

void finish(const Outcome& outcome, int& exit_status) {
  if (outcome.error.empty()) {
    exit_status = outcome.status;
  } else if (outcome.usage) {
    throw UsageError(outcome.error);
  } else {
    throw CommandFailure(outcome.error, outcome.status);
  }
}

}  // namespace kelvane::qelmin

namespace {

// The start of qelmin's own error lines: "<3>" (error) on the journal.
const char* error_prefix() {
  static const bool journal = kelvane::common::stderr_is_journal();
  return journal ? "<3>qelmin: error: " : "qelmin: error: ";
}

// "qelmin: error: <what>: <why>"; `message` is "<what>: <why>".
void print_error(const std::string& message) {
  std::cout.flush();
  std::cerr << error_prefix() << message << '\n' << std::flush;
}

using kelvane::qelmin::CommandFailure;
using kelvane::qelmin::UsageError;

// ---- Naming the word that did not fit, with the closest one where one is near ----

// Edit distance with adjacent transpositions counting as one edit ("platfrom").
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

struct Candidate {
  std::string name;   // what is compared with the word
  std::string shown;  // what is suggested
  std::size_t depth;  // 0 for a direct choice; deeper ones lose a tie
};

// The candidate nearest `word`: a typo of up to two edits (one for short names), or
// the start of a longer name. Empty when none is near.
std::string closest(std::string_view word, const std::vector<Candidate>& candidates) {
  constexpr std::size_t kFar = std::numeric_limits<std::size_t>::max();
  std::size_t best_score = kFar;
  std::size_t best_depth = kFar;
  std::string best;
  for (const Candidate& c : candidates) {
    std::size_t score = edit_distance(word, c.name);
    const std::size_t limit = c.name.size() <= 4 ? 1 : 2;
    if (score > limit) score = kFar;
    if (score == kFar && word.size() >= 3 && c.name.size() > word.size() && c.name.compare(0, word.size(), word) == 0)
      score = limit;
    if (score < best_score || (score == best_score && score != kFar && c.depth < best_depth)) {
      best_score = score;
      best_depth = c.depth;
      best = c.shown;
    }
  }
  return best;
}

// The command path below qelmin, as an operator types it ("agent install").
std::string path_of(const CLI::App* command) {
  std::string path;
  for (const CLI::App* a = command; a != nullptr && a->get_parent() != nullptr; a = a->get_parent()) {
    if (!path.empty()) path.insert(0, 1, ' ');
    path.insert(0, a->get_name());
  }
  return path;
}

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The commands below `group`, with their paths, for suggestions.
void collect_commands(const CLI::App* group, std::size_t depth, std::vector<Candidate>& out) {
  for (const CLI::App* sub : group->get_subcommands([](const CLI::App*) { return true; })) {
    out.push_back({sub->get_name(), path_of(sub), depth});
    collect_commands(sub, depth + 1, out);
  }
}

std::string names_of_commands(const CLI::App* group) {
  std::string names;
  for (const CLI::App* sub : group->get_subcommands([](const CLI::App*) { return true; }))
    names += (names.empty() ? "" : ", ") + sub->get_name();
  return names;
}

bool has_commands(const CLI::App* command) {
  return !command->get_subcommands([](const CLI::App*) { return true; }).empty();
}

std::string commands_of(const CLI::App* group) {
  const std::string path = path_of(group);
  return path.empty() ? "the commands are " + names_of_commands(group)
                      : "the commands of " + in_quotes(path) + " are " + names_of_commands(group);
}

std::string help_of(const CLI::App* command) {
  const std::string path = path_of(command);
  return "see " + in_quotes(path.empty() ? "qelmin --help" : "qelmin " + path + " --help");
}

// The error message for a command line that CLI11 refused.
std::string describe_parse_error(const CLI::App& app, const CLI::ParseError& error) {
  // The command chain that was recognised, from qelmin down.
  std::vector<const CLI::App*> chain{&app};
  while (true) {
    const auto selected = chain.back()->get_subcommands();
    if (selected.empty()) break;
    chain.push_back(selected.front());
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const CLI::App* level = *it;
    const std::vector<std::string> left = level->remaining();
    if (left.empty()) continue;
    const std::string& word = left.front();
    if (!word.empty() && word.front() == '-') {
      std::vector<Candidate> options;
      for (const CLI::Option* opt : level->get_options()) {
        for (const std::string& name : opt->get_lnames()) options.push_back({"--" + name, "--" + name, 0});
        for (const std::string& name : opt->get_snames()) options.push_back({"-" + name, "-" + name, 0});
      }
      const std::string near = closest(word, options);
      return "unknown option " + in_quotes(word) + ": " +
             (near.empty() ? help_of(level) : "did you mean " + in_quotes(near) + "?");
    }
    if (!has_commands(level)) {
      return "unexpected argument " + in_quotes(word) + ": " + in_quotes(path_of(level)) + " takes no arguments";
    }
    std::vector<Candidate> commands;
    collect_commands(level, 0, commands);
    const std::string near = closest(word, commands);
    return "unknown command " + in_quotes(word) + ": " +
           (near.empty() ? commands_of(level) : "did you mean " + in_quotes(near) + "?");
  }
  const CLI::App* deepest = chain.back();
  if (has_commands(deepest) && deepest->get_subcommands().empty()) return "missing command: " + commands_of(deepest);
  const std::string path = path_of(deepest);
  return (path.empty() ? std::string("command line") : path) + ": " + error.what();
}

// ---- Output ----

// Standard output for std::cout (which every command and library here writes
// through): buffered, written with write(2), and the first failure kept with its
// reason, so that the check at exit can report it whenever it happened.
class CheckedOutput final : public std::streambuf {
 public:
  int first_error() const { return error_; }
  bool failed() const { return failed_; }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return sync() == 0 ? 0 : traits_type::eof();
    pending_.push_back(traits_type::to_char_type(c));
    if (pending_.size() >= kLimit) write_pending();
    return failed_ ? traits_type::eof() : c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    pending_.append(s, static_cast<std::size_t>(n));
    if (pending_.size() >= kLimit) write_pending();
    return failed_ ? 0 : n;
  }
  int sync() override {
    write_pending();
    return failed_ ? -1 : 0;
  }

 private:
  static constexpr std::size_t kLimit = 1 << 16;

  void write_pending() {
    if (!failed_) {
      if (const int error = kelvane::common::write_all(STDOUT_FILENO, pending_); error != 0) {
        failed_ = true;
        error_ = error;
      }
    }
    pending_.clear();
  }

  std::string pending_;
  bool failed_ = false;
  int error_ = 0;
};

CheckedOutput* checked_output = nullptr;
std::streambuf* original_output = nullptr;

// A command whose output could not be written has failed, whatever it returned: at
// exit (also through std::exit in a handler), the output is written out and checked.
void check_standard_output() {
  std::cout.flush();
  std::cout.rdbuf(original_output);  // later writers (static destructors) get the default
  const bool stdio_ok = std::fflush(stdout) == 0 && !std::ferror(stdout);
  const int stdio_error = errno;
  if (!checked_output->failed() && stdio_ok) return;
  const int error = checked_output->failed() ? checked_output->first_error() : stdio_error;
  std::fprintf(stderr, "%sstandard output: %s\n", error_prefix(), std::strerror(error));
  std::fflush(stderr);
  ::_exit(1);
}

// qelmin and the libraries ship at one version (the stand-ins package requires the
// libraries' package at its own version), so the versions shown are the one qelmin was
// built with: --version loads no library.
std::string version_text() {
  return std::string("qelmin ") + QELMIN_VERSION + "\nlibkelvane-agent " + QELMIN_VERSION +
         "\nlibkelvane-extn-client " + QELMIN_VERSION;
}

// ---- Help ----

// The width the help is wrapped to: the terminal's when standard output is one, else
// COLUMNS when set, else 80; never below 40.
std::size_t help_width() {
  std::size_t width = 80;
  struct winsize size {};
  if (::isatty(STDOUT_FILENO) == 1 && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    width = size.ws_col;
  } else if (const char* columns = std::getenv("COLUMNS"); columns != nullptr && *columns != '\0') {
    char* end = nullptr;
    const unsigned long value = std::strtoul(columns, &end, 10);
    if (*end == '\0' && value > 0 && value < 10000) width = value;
  }
  return std::max<std::size_t>(width, 40);
}

// One line of help wrapped at spaces to `width`. A continued line starts below the
// line's text: for an option or a command, below its description (the text after the
// first gap of two or more spaces) while that leaves 20 columns, else below its first
// word.
std::string wrap_line(const std::string& line, std::size_t width) {
  if (line.size() <= width) return line;
  const std::size_t lead = line.find_first_not_of(' ');
  if (lead == std::string::npos) return line;
  std::size_t indent = lead;
  if (const std::size_t gap = line.find("  ", lead); gap != std::string::npos) {
    const std::size_t text = line.find_first_not_of(' ', gap);
    if (text != std::string::npos && text + 20 <= width) indent = text;
  }
  std::string out;
  std::string current = line.substr(0, indent);
  bool has_word = false;
  std::size_t pos = indent;
  while (pos < line.size()) {
    const std::size_t word_end = std::min(line.find(' ', pos), line.size());
    const std::string word = line.substr(pos, word_end - pos);
    pos = word_end + 1;
    if (word.empty()) continue;
    if (has_word && current.size() + 1 + word.size() > width) {
      out += current + '\n';
      current.assign(indent, ' ');
      has_word = false;
    }
    current += (has_word ? " " : "") + word;
    has_word = true;
  }
  return out + current;
}

// CLI11's help, each line wrapped to the terminal. A footer is prose: its lines are
// joined into paragraphs (a blank line ends one) before they are wrapped.
class WrappingFormatter final : public CLI::Formatter {
 public:
  std::string make_footer(const CLI::App* app) const override {
    std::string footer = CLI::Formatter::make_footer(app);
    for (std::size_t i = 1; i + 1 < footer.size(); ++i) {
      if (footer[i] == '\n' && footer[i - 1] != '\n' && footer[i + 1] != '\n') footer[i] = ' ';
    }
    return footer;
  }

  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
    const std::string help = CLI::Formatter::make_help(app, std::move(name), mode);
    const std::size_t width = help_width();
    std::string out;
    std::size_t start = 0;
    while (start < help.size()) {
      const std::size_t end = std::min(help.find('\n', start), help.size());
      out += wrap_line(help.substr(start, end - start), width);
      if (end < help.size()) out += '\n';
      start = end + 1;
    }
    return out;
  }
};

// -v/--verbose on qelmin and on every command below it.
void add_verbose_flags(CLI::App* command) {
  command->add_flag("-v,--verbose", kelvane::qelmin::invocation.verbose,
                    "Log at debug level: the steps and the output of the commands run");
  for (CLI::App* sub : command->get_subcommands([](CLI::App*) { return true; })) add_verbose_flags(sub);
}

int run(int argc, char** argv) {
  CLI::App app{"qelmin: administration tool of the kelvane platform"};
  app.name("qelmin");
  app.formatter(std::make_shared<WrappingFormatter>());  // the commands take it when added
  app.require_subcommand(1, 1);
  app.set_version_flag("--version", version_text,
                       "Print the version of qelmin and of the libraries it was built with (they ship together)");
  app.footer(
      "Exit status: 0 on success, 1 when a command fails or finds the agent in the wrong\n"
      "state, 2 for a bad command line (\"agent status\" has statuses of its own, see its help).");

  int exit_status = 0;
  kelvane::qelmin::add_agent_group(app, exit_status);
  kelvane::qelmin::add_extn_group(app, exit_status);
  kelvane::qelmin::add_platform_group(app, exit_status);
  add_verbose_flags(&app);

  // Runs once the line is parsed and --help and --version handled, before the
  // command's callback: the command module is loaded here, and checks the environment.
  app.parse_complete_callback([&exit_status] {
    kelvane::qelmin::finish(kelvane::qelmin::commands().prepare(kelvane::qelmin::invocation), exit_status);
  });

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    print_error(describe_parse_error(app, e));
    return 2;
  } catch (const UsageError& e) {
    print_error(e.what());
    return 2;
  } catch (const std::exception& e) {
    const CLI::App* command = &app;
    while (!command->get_subcommands().empty()) command = command->get_subcommands().front();
    print_error(path_of(command) + ": " + e.what());
    const auto* failure = dynamic_cast<const CommandFailure*>(&e);
    return failure ? failure->status : 1;
  }
  return exit_status;
}

}  // namespace

int main(int argc, char** argv) {
  kelvane::qelmin::invocation.command_line.assign(argv, argv + argc);
  static CheckedOutput output;
  checked_output = &output;
  original_output = std::cout.rdbuf(&output);
  std::atexit(check_standard_output);
  // What escapes the command (setting up the command line itself, writing a message)
  // still ends the process with a status, never with std::terminate.
  try {
    return run(argc, argv);
  } catch (...) {
    return 1;
  }
}
