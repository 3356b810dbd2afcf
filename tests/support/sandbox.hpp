// The process sandbox of the suites and the benchmarks.
//
// The platform layers read their settings once, when they load (KELVANE_ROOT for the
// toolkit, KELVANE_EXTENSION_CONF for the extension layer), so a test binary cannot
// point them somewhere else after it started. Its main() therefore makes a temporary
// directory, lays it out, runs itself again as a child with the variables that name
// it, waits for the child and removes the directory:
//
//   int main(int argc, char** argv) {
//     if (const int status = run_in_sandbox(argv, "kelvane-x", prepare); status >= 0) return status;
//     // the re-executed run: the layers loaded with the sandbox's settings
//   }
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace kelvane::test_support {

/// Environment variables that a sandbox sets for the re-executed run.
using Environment = std::map<std::string, std::string>;

/// Runs this program (`argv`) again in a fresh sandbox directory named `prefix`-XXXXXX,
/// unless this process already is that run: `prepare` lays the directory out and
/// names the variables to set. Returns the run's exit status (128 + the signal that
/// ended it; 1 with a message on standard error when the sandbox cannot be made), or
/// -1 in the re-executed run itself, which then goes on.
int run_in_sandbox(char** argv, std::string_view prefix,
                   const std::function<Environment(const std::filesystem::path& dir)>& prepare);

/// The sandbox directory of the re-executed run; throws std::logic_error elsewhere.
const std::filesystem::path& sandbox_dir();

}  // namespace kelvane::test_support
