// Shell command lines. A command line may carry the customer key, so only its
// program and its exit status are ever logged.
#include "toolkit_internal.hpp"

#include "common/process.hpp"

#include <cstdio>
#include <iostream>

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
    if (word.empty() || word.find_first_of("'\"\\`$") != std::string_view::npos)
      return "(shell command)";
    // NAME=value before the program is an assignment, and its value may be a secret.
    if (const auto eq = word.find('='); eq != std::string_view::npos && eq > 0) {
      pos = end;
      continue;
    }
    return std::string(word);
  }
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

}  // namespace

int execute_cmd(const std::string& cmd, bool ignore_failure, const Logger& logger) {
  const Logger& log = logger ? logger : detail::toolkit_logger();
  const common::ProcessResult result = common::run_shell_capture(cmd);
  log_lines(log, result.out);
  log_lines(log, result.err);
  if (result.status != 0 && !ignore_failure)
    log->error("command {} ended with exit status {}", detail::program_of(cmd), result.status);
  return result.status;
}

int run_with_tee(const std::string& cmd) {
  const Logger log = detail::toolkit_logger();
  const int status = common::run_shell_lines(cmd, [&](std::string_view line) {
    std::cout << line << '\n' << std::flush;
    log->info("{}", line);
  });
  if (status != 0)
    log->error("command {} ended with exit status {}", detail::program_of(cmd), status);
  else
    log->debug("command {} ended with exit status 0", detail::program_of(cmd));
  return status;
}

}  // namespace kelvane::toolkit
