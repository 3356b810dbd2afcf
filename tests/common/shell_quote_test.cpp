#include "common/shell_quote.hpp"
#include "common/process.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using kelvane::common::shell_quote;

TEST(ShellQuote, WrapsInSingleQuotes) {
  EXPECT_EQ(shell_quote("a b"), "'a b'");
  EXPECT_EQ(shell_quote("it's"), "'it'\"'\"'s'");
  EXPECT_EQ(shell_quote(""), "''");
}

// The shell itself proves the quoting: each text arrives as exactly one argument, unchanged.
TEST(ShellQuote, ShellSeesOneLiteralArgument) {
  const std::string texts[] = {"",
                               "plain",
                               "two words",
                               "it's",
                               "''",
                               "\"dq\"",
                               "$(touch x)",
                               "`id`",
                               "$HOME ${PATH}",
                               "-n",
                               "--help",
                               "a\nb\n",
                               " \t lead/trail ",
                               "*?[a]~",
                               "back\\slash\\",
                               "semi;colon|pipe&amp>out<in",
                               "!event",
                               "é☃😀",
                               "\x01\x7f"};
  for (const std::string& text : texts) {
    const auto result =
        kelvane::common::run_shell_capture("set -- " + shell_quote(text) + "; printf '%d:%s' \"$#\" \"$1\"");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "1:" + text);
  }
}

}  // namespace
