// The two failures that end a qelmin command with a status of their own. qelmin and its
// command module each raise and catch them on their own side of the seam
// (commands_interface.hpp): a module's failure reaches qelmin as an Outcome.
#pragma once

#include <stdexcept>
#include <string>

namespace kelvane::qelmin {

/// A bad command line or environment found after parsing: status 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// A failure that ends the command with a status of its own (reported in the one
/// error form).
struct CommandFailure : std::runtime_error {
  CommandFailure(const std::string& message, int exit_status) : std::runtime_error(message), status(exit_status) {}
  int status;
};

}  // namespace kelvane::qelmin
