// The admin-tool utilities: whole-file reading, atomic file replacement and shell
// command lines with captured output.
#include <kelvane/platform/extension.hpp>

#include "common/atomic_file.hpp"
#include "common/file_read.hpp"
#include "common/process.hpp"

#include <stdexcept>

namespace kelvane::extension {

std::string read_file(const std::string& path) { return common::read_whole_file(path); }

void write_file(const std::string& path, const std::string& text) { common::replace_file_atomically(path, text); }

std::tuple<int, std::string, std::string> execute_cmd_with_shell(const std::string& cmd, bool shell) {
  // Every caller hands a shell command line; running one without a shell would need
  // an argument vector, which this layer does not offer.
  if (!shell) {
    throw std::invalid_argument("execute_cmd_with_shell: only shell command lines are supported (shell must be true)");
  }
  common::ProcessResult result = common::run_shell_capture(cmd);
  return {result.status, std::move(result.out), std::move(result.err)};
}

}  // namespace kelvane::extension
