// Shell command lines. A command line may carry the customer key, so only its
// program, its exit status and (for execute_cmd) the last line of its standard error
// are ever logged or put into an error.
#include "toolkit_internal.hpp"

#include "common/process.hpp"

#include <cstdio>
#include <iostream>
#include <stdexcept>

namespace kelvane::toolkit {

namespace detail {

std::string program_of(std::string_view cmd) {
  constexpr std::string_view blanks = " \t\r\n";
  constexpr std::string_view word_end = " \t\r\n;&|<>()";
  std::size_t pos = 0;
  while (true) {
    pos = cmd.find_first_not_of(blanks, pos);
    if (pos == std::string_view::npos) return "(shell command)";
    std::size_t end = cmd.find_first_of(word_end, pos);
    if (end == std::string_view::npos) end = cmd.size();
    const std::string_view word = cmd.substr(pos, end - pos);
    if (word.empty() || word.find_first_of("'\"\\`$") != std::string_view::npos) return "(shell command)";
    // NAME=value before the program is an assignment, and its value may be a secret.
    if (const auto eq = word.find('='); eq != std::string_view::npos && eq > 0) {
      pos = end;
      continue;
    }
    return std::string(word);
  }
}

bool not_run(int status) { return status == 126 || status == 127; }

std::string last_line(std::string_view text) {
  constexpr std::size_t kMax = 300;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  const std::size_t nl = text.find_last_of('\n');
  if (nl != std::string_view::npos) text.remove_prefix(nl + 1);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  std::string line;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) continue;
    if (line.size() == kMax) {
      line += "...";
      break;
    }
    line += c;
  }
  return line;
}

}  // namespace detail

namespace {

void log_lines(const Logger& logger, std::string_view text) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    if (!line.empty()) logger->debug("{}", line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// How a command ended, by its program alone: "command wget ended with exit status 4".
std::string ending_text(const std::string& cmd, int status) {
  return "command " + detail::program_of(cmd) + " ended with exit status " + std::to_string(status);
}

}  // namespace

int execute_cmd(const std::string& cmd, bool ignore_failure, const Logger& logger) {
  detail::require_usable_root();
  if (detail::plan_command(cmd)) return 0;
  const Logger& log = logger ? logger : detail::toolkit_logger();
  const common::ProcessResult result = common::run_shell_capture(cmd);
  log_lines(log, result.out);
  log_lines(log, result.err);
  if (result.status == 0) return 0;
  // A program that could not be run at all (not found: 127, not executable: 126) is
  // no answer of the program's, so it is never tolerated.
  if (ignore_failure && !detail::not_run(result.status)) {
    log->debug("{} (tolerated)", ending_text(cmd, result.status));
    return result.status;
  }
  std::string message = ending_text(cmd, result.status);
  if (const std::string line = detail::last_line(result.err); !line.empty()) message += ": " + line;
  log->error("{}", message);
  throw std::runtime_error(message);
}

int run_with_tee(const std::string& cmd) {
  detail::require_usable_root();
  if (detail::plan_command(cmd)) return 0;
  const Logger log = detail::toolkit_logger();
  // Each line once on the terminal (standard output), and in the log file when there
  // is one; as a log line on standard error too it would show twice.
  const Logger record = detail::file_only_logger();
  const int status = common::run_shell_lines(cmd, [&](std::string_view line) {
    std::cout << line << '\n' << std::flush;
    record->info("{}", line);
  });
  if (status == 0) {
    log->debug("{}", ending_text(cmd, 0));
    return 0;
  }
  const std::string message = ending_text(cmd, status);
  log->error("{}", message);
  throw std::runtime_error(message);
}

}  // namespace kelvane::toolkit
