// Helpers of the agent tests: a private temporary directory per test, whole-file
// reading and writing, standard-output capture, and a fixture that resets the double.
#pragma once

#include "test_files.hpp"
#include "toolkit_double.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace kelvane::agent_test {

using kelvane::test_support::read_if_present;
using kelvane::test_support::recorded_argv;
using kelvane::test_support::TempDir;
using kelvane::test_support::write_file;

/// Everything written to std::cout while it lives.
class StdoutCapture {
 public:
  StdoutCapture() : old_(std::cout.rdbuf(buffer_.rdbuf())) {}
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  ~StdoutCapture() { std::cout.rdbuf(old_); }
  std::string text() const { return buffer_.str(); }

 private:
  std::ostringstream buffer_;
  std::streambuf* old_;
};

/// The message of what `action` throws; fails the test when it throws nothing.
template <typename Action>
std::string error_of(Action&& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  ADD_FAILURE() << "no exception was thrown";
  return {};
}

inline const std::string kAgentLogger = "kelvane.handlers.agent";

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override { toolkit_double::reset(); }
  void TearDown() override { toolkit_double::reset(); }
};

}  // namespace kelvane::agent_test
