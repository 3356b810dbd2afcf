// Built against a soname of ICU that does not exist: what needs no Unicode data still
// works, and what needs it fails with an error that says why.
#include "common/ini/ini.hpp"
#include "common/integer_text.hpp"
#include "common/unicode.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using kelvane::ini::Document;

TEST(AbsentIcu, AsciiKeysAndUnicodeWhiteSpaceNeedNoIcu) {
  const Document doc = Document::parse("[s]\n\u00a0Key\u3000=\u2003caf\u00e9\u202f\n  more\n", "f.ini");
  EXPECT_EQ(doc.get("s", "KEY"), "caf\u00e9\nmore");
  EXPECT_EQ(kelvane::common::canonical_integer("\u00a0-0_0\u3000"), "0");
}

TEST(AbsentIcu, NonAsciiKeyFailsNamingTheLineAndTheLibrary) {
  try {
    Document::parse("[s]\n\u00c4BC = 1\n", "f.ini");
    FAIL() << "no error";
  } catch (const kelvane::ini::Error& e) {
    EXPECT_EQ(
        std::string(e.what()).rfind("f.ini:2: Unicode data unavailable: cannot load libkelvane-absent-icu.so.0: ", 0),
        0u)
        << e.what();
  }
  Document doc = Document::parse("[s]\n", "f.ini");
  EXPECT_THROW(doc.set("s", "\u00c4", "v"), kelvane::ini::Error);
  EXPECT_EQ(doc.write(), "[s]\n\n");
  EXPECT_THROW(kelvane::common::canonical_integer("\u0660"), kelvane::unicode::Unavailable);
}

}  // namespace
