// A library loaded by its soname at first use: not before, its functions bound by name,
// and the errors that every loader of an optional library passes on.
#include "common/lazy_library.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace {

using kelvane::common::LazyLibrary;

std::string error_of(LazyLibrary& library, const char* name) {
  try {
    (void)library.symbol(name);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

TEST(LazyLibrary, LoadsAtTheFirstBindAndCallsTheBoundFunction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // SQLite: on every host that builds the toolkit, and not linked into this test.
  const auto sqlite_loaded = [] {
    std::ifstream maps("/proc/self/maps");
    const std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    return text.find("libsqlite3") != std::string::npos;
  };
  EXPECT_EXIT(
      {
        if (sqlite_loaded()) std::exit(2);
        LazyLibrary library("libsqlite3.so.0");
        if (sqlite_loaded()) std::exit(3);
        int (*version_number)() = nullptr;
        library.bind(version_number, "sqlite3_libversion_number");
        if (!sqlite_loaded()) std::exit(4);
        std::exit(version_number() >= 3000000 ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LazyLibrary, MissingLibraryIsNamedWithTheLoadersReasonEveryTime) {
  LazyLibrary library("libkelvane-absent-library.so.0");
  const std::string first = error_of(library, "anything");
  EXPECT_EQ(first.rfind("cannot load libkelvane-absent-library.so.0: ", 0), 0u) << first;
  EXPECT_NE(first.find("libkelvane-absent-library.so.0: cannot open shared object file"), std::string::npos) << first;
  EXPECT_EQ(error_of(library, "another"), first) << "the failure stays for the process";
}

TEST(LazyLibrary, MissingFunctionIsNamedAndLeavesTheOthersBindable) {
  LazyLibrary library("libc.so.6");
  EXPECT_EQ(error_of(library, "kelvane_no_such_function"), "libc.so.6 lacks kelvane_no_such_function");
  std::size_t (*length)(const char*) = nullptr;
  library.bind(length, "strlen");
  ASSERT_NE(length, nullptr);
  EXPECT_EQ(length("kelvane"), 7u);
}

}  // namespace
