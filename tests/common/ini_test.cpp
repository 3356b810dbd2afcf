#include "common/ini/ini.hpp"
#include "test_files.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using kelvane::ini::Document;
using kelvane::ini::Error;

// Raw content of a document: "[section]key=value|..." with DEFAULT first.
std::string describe(const Document& doc) {
  std::string out;
  const auto add = [&](const std::string& name) {
    out += "[" + name + "]";
    const auto entries = doc.section(name);
    for (const auto& [key, value] : *entries) out += key + "=" + value + "|";
  };
  if (!doc.section("DEFAULT")->empty()) add("DEFAULT");
  for (const auto& name : doc.sections()) add(name);
  return out;
}

std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

// Equality of long texts, reported by where they first differ (GoogleTest's own
// report of two long strings compares them line by line, quadratic in their lines).
::testing::AssertionResult same_text(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  const auto at = static_cast<std::size_t>(
      std::mismatch(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(std::min(got.size(), want.size())),
                    want.begin())
          .first -
      got.begin());
  return ::testing::AssertionFailure() << "lengths " << got.size() << " and " << want.size()
                                       << ", first difference at byte " << at << ": \"" << got.substr(at, 40)
                                       << "\" against \"" << want.substr(at, 40) << "\"";
}

// ---- reading ----

struct ReadCase {
  const char* name;
  std::string text;
  std::string expected;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class IniRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(IniRead, Parses) { EXPECT_EQ(describe(Document::parse(GetParam().text, "f.ini")), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, IniRead,
    ::testing::Values(
        ReadCase{"Empty", "", ""},
        ReadCase{"CommentsAlsoIndentedAndInlineMarksKept",
                 "# top\n;top\n[s]\n   # indented\n\t; tab\nk = v # kept ; kept\n", "[s]k=v # kept ; kept|"},
        ReadCase{"DelimitersAndBlanks", "[s]\na=1\nb : 2\nc=x=y\nd:e=f\nKey \t=\t V \nempty =\n",
                 "[s]a=1|b=2|c=x=y|d=e=f|key=V|empty=|"},
        ReadCase{"ContinuationWithBlankAndCommentLinesInside",
                 "[s]\nk = first\n  second\n\n  # comment inside\n\tthird\n\n\nnext = 1\n",
                 "[s]k=first\nsecond\n\nthird|next=1|"},
        ReadCase{"ContinuationOfEmptyFirstValue", "[s]\nk =\n  a\n", "[s]k=\na|"},
        ReadCase{"IndentationIsRelativeToTheKeyLine", "[s]\n  k = 1\n  j = 2\n    more\n", "[s]k=1|j=2\nmore|"},
        ReadCase{"IndentedHeaderContinuesTheValue", "[s]\nk = 1\n  [t]\n", "[s]k=1\n[t]|"},
        ReadCase{"BlankLineBeforeHeaderDoesNotJoin", "[s]\nk = 1\n\n[t]\n  j = 2\n", "[s]k=1|[t]j=2|"},
        ReadCase{"CrLf", "[s]\r\nk = 1\r\n  2\r\n\r\nj = 3\r\n", "[s]k=1\n2|j=3|"},
        ReadCase{"LoneCr", "[s]\rk = 1\r  2\r\rj = 3", "[s]k=1\n2|j=3|"},
        ReadCase{"DefaultWithRepeatedHeaders", "[DEFAULT]\na = 1\n[s]\nb = 2\n[DEFAULT]\nc = 3\n",
                 "[DEFAULT]a=1|c=3|[s]b=2|"},
        ReadCase{"SectionNamesAreCaseSensitiveAndKeptAsWritten", "[S]\n[s]\n[ x ]\n[a]b] tail\nk=v\n",
                 "[S][s][ x ][a]b]k=v|"},
        // Keys are scanned in blocks of bytes: upper case found at either end of a
        // block and past it, a delimiter past the first block, white space before it.
        ReadCase{"LongKeysFoldWhereverTheUpperCaseStands",
                 "[s]\nAbcdefghijklmnopQ = 1\nabcdefghijklmnopqrstuvwxyZ0123456789\t= ABC\nkey = K\n",
                 "[s]abcdefghijklmnopq=1|abcdefghijklmnopqrstuvwxyz0123456789=ABC|key=K|"},
        ReadCase{"KeyLineStartingWithABracketWithoutItsPair", "[s]\n[a=b\n[ x: y]\n[]=z\n", "[s][a=b|[ x: y][]=z|"},
        ReadCase{"NonAsciiKeptAsIs", "[é]\nclé = ☃😀\n", "[é]clé=☃😀|"},
        // White space is what Python's str.isspace() accepts, wherever it is stripped.
        ReadCase{"UnicodeWhiteSpaceAroundKeysValuesAndDelimiter",
                 "[s]\n\u202fKey\u00a0=\u3000v\u00a0a\u2009\n\u2003b\u205f:\u1680\u0085\n", "[s]key=v\u00a0a|b=|"},
        ReadCase{"NoBreakSpaceIndentContinues", "[s]\nk = 1\n\u00a0more\n", "[s]k=1\nmore|"},
        // Depth counts characters: one U+3000 (three bytes) is shallower than two spaces.
        ReadCase{"IndentCountsCharactersNotBytes", "[s]\n\u3000k = 1\n  more\n  j = 2\n\u3000i = 3\n",
                 "[s]k=1\nmore\nj = 2|i=3|"},
        ReadCase{"UnicodeBlankAndCommentLinesInsideAValue", "[s]\nk = a\n\u3000\n\u2003# c\n  b\n\u0085\n",
                 "[s]k=a\n\nb|"},
        // Keys fold as Python's str.lower() folds them: special and final-sigma cases.
        ReadCase{"KeysFoldWithFullUnicodeLowerCase", "[s]\nÄBC = 1\nΣΑΣ = 2\nǅ = 3\nİ = 4\n",
                 "[s]äbc=1|σας=2|ǆ=3|i\u0307=4|"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct ReadErrorCase {
  const char* name;
  std::string text;
  std::string message;  // the whole message after "f.ini:"
};

void PrintTo(const ReadErrorCase& c, std::ostream* os) { *os << c.name; }

class IniReadError : public ::testing::TestWithParam<ReadErrorCase> {};

TEST_P(IniReadError, FailsNamingTheLine) {
  EXPECT_EQ(error_of([&] { Document::parse(GetParam().text, "f.ini"); }), "f.ini:" + GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IniReadError,
    ::testing::Values(
        ReadErrorCase{"InvalidByte", "[s]\nk = \xff\n", "2: text is not valid UTF-8"},
        ReadErrorCase{"Surrogate", "[s]\r\n\r\nk = \xed\xa0\x80\n", "3: text is not valid UTF-8"},
        ReadErrorCase{"Overlong", "[s]\rk = \xc0\xaf\n", "2: text is not valid UTF-8"},
        ReadErrorCase{"Truncated", "[s]\nk = \xe2\x98", "2: text is not valid UTF-8"},
        ReadErrorCase{"KeyBeforeFirstHeader", "\n# c\nk = v\n[s]\n", "3: key line before the first section header"},
        ReadErrorCase{"DuplicateSection", "[s]\n[t]\n[s]\n", "3: duplicate section 's'"},
        ReadErrorCase{"DuplicateKeyDifferingInCase", "[agent]\nserver=1\nSERVER = 2\n",
                      "3: duplicate key 'server' in section 'agent'"},
        ReadErrorCase{"DuplicateKeyDifferingInUnicodeCase", "[s]\näbc = 1\nÄBC = 2\n",
                      "3: duplicate key 'äbc' in section 's'"},
        ReadErrorCase{"DuplicateKeyAcrossDefaultHeaders", "[DEFAULT]\nk=1\n[s]\n[DEFAULT]\nk=2\n",
                      "5: duplicate key 'k' in section 'DEFAULT'"},
        ReadErrorCase{"NeitherHeaderKeyNorComment", "[s]\r\n\r\njust text\r\n",
                      "3: line is neither a section header, a key line nor a comment"},
        ReadErrorCase{"EmptyBrackets", "[s]\n[]\n", "2: line is neither a section header, a key line nor a comment"},
        ReadErrorCase{"KeyLineWithoutKey", "[s]\n = v\n", "2: key line without a key"},
        // A section's keys are indexed once it ends: a duplicate still wins over a
        // later error, and is found in the last section too.
        ReadErrorCase{"DuplicateKeyBeforeLaterError", "[s]\nk = 1\nK = 2\njust text\n",
                      "3: duplicate key 'k' in section 's'"},
        ReadErrorCase{"DuplicateKeyBeforeDuplicateSection", "[s]\nk = 1\nk = 2\n[s]\n",
                      "3: duplicate key 'k' in section 's'"},
        ReadErrorCase{"DuplicateKeyAmongManyAtTheEnd",
                      "[s]\n" +
                          [] {
                            std::string keys;
                            for (int i = 0; i < 100; ++i)
                              keys += "key_with_a_longer_name_" + std::to_string(i) + " = v\n";
                            return keys;
                          }() +
                          "KEY_WITH_A_LONGER_NAME_7: again",
                      "102: duplicate key 'key_with_a_longer_name_7' in section 's'"},
        // Past the ASCII start of a text, which is checked in blocks while copied.
        ReadErrorCase{"InvalidByteAfterLongAsciiStart", "[s]\n" + std::string(200, '#') + "\nk = v\nk2 = \xe2\x98\n",
                      "4: text is not valid UTF-8"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(IniReadErrorText, NeverHoldsTheValue) {
  const std::string secret = "S3CRET-hunter2";
  for (const std::string& text : {"[s]\npassword " + secret + "\n", "password = " + secret + "\n",
                                  "[s]\npassword = " + secret + "\npassword = " + secret + "\n"}) {
    const std::string message = error_of([&] { Document::parse(text, "f.ini"); });
    EXPECT_NE(message, "(no error)");
    EXPECT_EQ(message.find(secret), std::string::npos) << message;
  }
}

// Only a missing file is taken as the caller says; a file that is there but cannot be
// read is an error naming it and the reason, never an empty document.
TEST(IniReadFile, OnlyAMissingFileCountsAsMissing) {
  using kelvane::ini::IfMissing;
  using kelvane::ini::read_file;
  kelvane::test_support::TempDir dir;
  const std::string missing = dir.file("missing.ini");
  for (const std::string& path : {missing, dir.file("missing/below.ini")}) {
    EXPECT_FALSE(read_file(path, IfMissing::absent).has_value()) << path;
    const std::optional<Document> empty = read_file(path, IfMissing::empty);
    ASSERT_TRUE(empty.has_value()) << path;
    EXPECT_TRUE(empty->sections().empty());
    EXPECT_EQ(empty->source(), path);
  }
  const std::string regular = dir.file("regular.ini");
  std::ofstream(regular) << "[s]\n";
  EXPECT_FALSE(read_file(regular + "/below.ini", IfMissing::absent).has_value()) << "a file on the way: missing";

  const auto failure = [](const std::string& path) {
    try {
      read_file(path, IfMissing::empty);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("(no error)");
  };
  EXPECT_EQ(failure(dir.path().string()), "cannot read file " + dir.path().string() + ": not a regular file");
  const std::string large = dir.file("large.ini");
  std::ofstream(large) << "[s]\n";
  std::filesystem::resize_file(large, kelvane::ini::kMaxFileSize + 1);  // sparse: costs no disk
  EXPECT_EQ(failure(large), "cannot read file " + large + ": larger than the limit of " +
                                std::to_string(kelvane::ini::kMaxFileSize) + " bytes");
  const std::string write_only = dir.file("write_only.ini");
  std::ofstream(write_only) << "[s]\nk = v\n";
  std::filesystem::permissions(write_only, std::filesystem::perms::owner_write);
  if (::access(write_only.c_str(), R_OK) != 0) {  // root reads it anyway
    EXPECT_EQ(failure(write_only), "cannot open file " + write_only + ": Permission denied");
  }
}

TEST(IniReadFile, RealFileNamesItself) {
  kelvane::test_support::TempDir dir;
  const std::string path = dir.file("x.ini");
  std::ofstream(path) << "[agent]\nserver = a\n";
  const Document doc = *kelvane::ini::read_file(path, kelvane::ini::IfMissing::absent);
  EXPECT_EQ(describe(doc), "[agent]server=a|");
  EXPECT_EQ(error_of([&] { doc.items("attributes"); }), path + ": no section 'attributes'");

  std::ofstream(path) << "[agent]\nserver = a\nserver = b\n";
  EXPECT_EQ(error_of([&] { kelvane::ini::read_file(path, kelvane::ini::IfMissing::absent); }),
            path + ":3: duplicate key 'server' in section 'agent'");
}

// ---- setting and writing ----

struct SetCase {
  const char* name;
  std::string text;
  std::vector<std::array<std::string, 3>> sets;
  std::string written;  // expected write() output, or the error message when it starts with "!"
};

void PrintTo(const SetCase& c, std::ostream* os) { *os << c.name; }

class IniSetWrite : public ::testing::TestWithParam<SetCase> {};

TEST_P(IniSetWrite, WritesOrRefusesChangingNothing) {
  Document doc = Document::parse(GetParam().text, "f.ini");
  const std::string before = doc.write();
  const std::string& expected = GetParam().written;
  if (expected.starts_with("!")) {
    ASSERT_EQ(GetParam().sets.size(), 1u);
    const auto& set = GetParam().sets.front();
    EXPECT_EQ(error_of([&] { doc.set(set[0], set[1], set[2]); }), expected.substr(1));
    EXPECT_EQ(doc.write(), before);
    return;
  }
  for (const auto& [section, key, value] : GetParam().sets) doc.set(section, key, value);
  EXPECT_EQ(doc.write(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IniSetWrite,
    ::testing::Values(
        SetCase{"UpperCaseKeyStoredLowerCaseAfterExistingKeys",
                "[agent]\nServer = a\n",
                {{"agent", "CUSTOMER_Key", "K"}},
                "[agent]\nserver = a\ncustomer_key = K\n\n"},
        SetCase{"ReplacesInPlace", "[s]\na = 1\nb = 2\n", {{"s", "A", "9"}}, "[s]\na = 9\nb = 2\n\n"},
        SetCase{"CommentsAndLayoutDropped",
                "# top\n[s]\n  ; c\nk=v\n\n\n[t]\nx:y\n",
                {{"t", "z", "1"}},
                "[s]\nk = v\n\n[t]\nx = y\nz = 1\n\n"},
        SetCase{"DefaultWrittenFirst",
                "[s]\nk = v\n[DEFAULT]\nd = 1\n",
                {{"DEFAULT", "e", "2"}},
                "[DEFAULT]\nd = 1\ne = 2\n\n[s]\nk = v\n\n"},
        SetCase{"EmptyDefaultNotWritten", "[DEFAULT]\n[s]\n", {}, "[s]\n\n"},
        SetCase{"ContinuationWrittenWithTab",
                "[s]\nk = a\n  b\n\n  c\n",
                {{"s", "j", "x\ny"}},
                "[s]\nk = a\n\tb\n\t\n\tc\nj = x\n\ty\n\n"},
        SetCase{"EmptyValueEndsInDelimiter", "[s]\n", {{"s", "k", ""}}, "[s]\nk = \n\n"},
        SetCase{"PercentPairsAndReferencesAccepted",
                "[s]\n",
                {{"s", "p", "100%%"}, {"s", "u", "%(host)s:%(Port)s"}},
                "[s]\np = 100%%\nu = %(host)s:%(Port)s\n\n"},
        SetCase{"LonePercentRefused",
                "[postgresql]\n",
                {{"postgresql", "password", "abc%"}},
                "!f.ini: value for 'password' in section 'postgresql' has a '%' that is neither '%%' nor a "
                "'%(name)s' reference"},
        SetCase{"PercentBeforeLetterRefused",
                "[s]\n",
                {{"s", "k", "%s"}},
                "!f.ini: value for 'k' in section 's' has a '%' that is neither '%%' nor a '%(name)s' reference"},
        SetCase{"EmptyReferenceRefused",
                "[s]\n",
                {{"s", "k", "%()s"}},
                "!f.ini: value for 'k' in section 's' has a '%' that is neither '%%' nor a '%(name)s' reference"},
        SetCase{"MissingSectionRefused", "[s]\n", {{"attributes", "k", "v"}}, "!f.ini: no section 'attributes'"},
        // What the writer could not put on one key line would corrupt the file.
        SetCase{"KeyWithDelimiterRefused",
                "[s]\n",
                {{"s", "a=b", "v"}},
                "!f.ini: key 'a=b' cannot be written to an INI file"},
        SetCase{"KeyWithLineBreakRefused",
                "[s]\n",
                {{"s", "a\n[t]", "v"}},
                "!f.ini: key 'a\n[t]' cannot be written to an INI file"},
        SetCase{"BracketKeyWithoutClosingBracketIsAKey",
                "[s]\n[a=b\n",
                {{"s", "[A", "c"}, {"s", "[]", "d"}},
                "[s]\n[a = c\n[] = d\n\n"},
        SetCase{"BracketKeyThatWouldReadAsAHeaderRefused",
                "[s]\n",
                {{"s", "[a", "b]"}},
                "!f.ini: key '[a' with this value would read back as a section header"},
        SetCase{
            "CommentLikeKeyRefused", "[s]\n", {{"s", "#k", "v"}}, "!f.ini: key '#k' cannot be written to an INI file"},
        SetCase{"EmptyKeyRefused", "[s]\n", {{"s", "", "v"}}, "!f.ini: key '' cannot be written to an INI file"},
        SetCase{"CarriageReturnInValueRefused",
                "[s]\n",
                {{"s", "k", "a\rb"}},
                "!f.ini: value for 'k' in section 's' holds a carriage return, which cannot be written to an INI "
                "file"},
        SetCase{"UnicodeUpperCaseKeyReplacesItsLowerCase",
                "[s]\näbc = 1\nσας = 2\n",
                {{"s", "ÄBC", "9"}, {"s", "ΣΑΣ", "8"}},
                "[s]\näbc = 9\nσας = 8\n\n"},
        // Text that every later read would refuse, or that C strings would cut short.
        SetCase{"ValueNotUtf8Refused",
                "[s]\n",
                {{"s", "k", "caf\xe9"}},
                "!f.ini: value for 'k' in section 's' is not valid UTF-8, which cannot be written to an INI file"},
        SetCase{"NulInValueRefused",
                "[s]\n",
                {{"s", "k", std::string("a\0b", 3)}},
                "!f.ini: value for 'k' in section 's' holds a NUL, which cannot be written to an INI file"},
        SetCase{"KeyNotUtf8Refused",
                "[s]\n",
                {{"s", "K\xff", "v"}},
                "!f.ini: a key that is not valid UTF-8 cannot be written to an INI file"},
        SetCase{"NulInKeyRefused",
                "[s]\n",
                {{"s", std::string("k\0", 2), "v"}},
                "!f.ini: a key that holds a NUL cannot be written to an INI file"},
        SetCase{"KeyEndingInUnicodeWhiteSpaceRefused",
                "[s]\n",
                {{"s", "k\u00a0", "v"}},
                "!f.ini: key 'k\u00a0' cannot be written to an INI file"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(IniSections, AddAndClearKeepOrder) {
  Document doc = Document::parse("[a]\nx = 1\n[b]\ny = 2\n", "f.ini");
  doc.clear_section("a");
  doc.set("a", "z", "3");
  doc.add_section("c");
  doc.set("c", "w", "4");
  EXPECT_EQ(doc.write(), "[a]\nz = 3\n\n[b]\ny = 2\n\n[c]\nw = 4\n\n");
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), doc.sections());
  EXPECT_TRUE(doc.has_section("DEFAULT"));
  EXPECT_FALSE(doc.has_section("A"));
  EXPECT_EQ(error_of([&] { doc.add_section("b"); }), "f.ini: section 'b' exists already");
  EXPECT_NE(error_of([&] { doc.add_section("DEFAULT"); }), "(no error)");
  EXPECT_EQ(error_of([&] { doc.clear_section("nope"); }), "f.ini: no section 'nope'");
  for (const std::string& name : {std::string(), std::string("a\nb"), std::string("a\0", 2), std::string("\xff")}) {
    EXPECT_NE(error_of([&] { doc.add_section(name); }), "(no error)") << name;
  }
  EXPECT_EQ(doc.sections().size(), 3u);
}

TEST(IniWrite, RoundTripsThroughParse) {
  Document doc = Document::parse("[DEFAULT]\nd = x\n[s]\nk = a\n  b\n\n  c\ne =\n", "f.ini");
  doc.set("s", "multi", "one\n\ntwo");
  const Document again = Document::parse(doc.write(), "again.ini");
  EXPECT_EQ(describe(again), describe(doc));
}

// The writer in pieces gives the same text: runs of lines copied from the text that are
// longer than its buffer, and a value longer than it, go out in order with the rest.
TEST(IniWrite, InPiecesGivesTheSameText) {
  std::string text = "[DEFAULT]\nd = x\n[s]\n";
  for (int i = 0; i < 60000; ++i) text += "key" + std::to_string(i) + " = value " + std::to_string(i) + "\n";
  ASSERT_GT(text.size(), std::size_t{1} << 20);  // the buffer holds at most 1 MiB
  Document doc = Document::parse(text);
  doc.set("s", "key5", "changed");
  doc.set("s", "long", std::string(std::size_t{2} << 20, 'v'));
  doc.set("s", "multi", "a\n\nb");
  std::string joined;
  std::size_t pieces = 0;
  doc.write([&](std::string_view piece) {
    joined += piece;
    ++pieces;
  });
  EXPECT_TRUE(same_text(joined, doc.write()));
  EXPECT_GT(pieces, 2u);
}

// ---- lookup ----

constexpr const char* kLookupText =
    "[DEFAULT]\n"
    "host = db.local\n"
    "port = 5432\n"
    "[pg]\n"
    "port = 6000\n"
    "url = %(HOST)s:%(port)s\n"
    "percent = 100%%\n"
    "nested = <%(url)s>\n"
    "viapercent = %(percent)s\n";

TEST(IniLookup, ItemsHoldOwnKeysThenDefaultsExpanded) {
  const Document doc = Document::parse(kLookupText, "f.ini");
  const kelvane::ini::Entries expected{{"port", "6000"},       {"url", "db.local:6000"},
                                       {"percent", "100%"},    {"nested", "<db.local:6000>"},
                                       {"viapercent", "100%"}, {"host", "db.local"}};
  EXPECT_EQ(doc.items("pg"), expected);
  EXPECT_EQ(doc.items("DEFAULT"), (kelvane::ini::Entries{{"host", "db.local"}, {"port", "5432"}}));
  EXPECT_EQ(doc.get("pg", "URL"), "db.local:6000");
  EXPECT_EQ(doc.get("pg", "host"), "db.local");
  EXPECT_EQ(doc.get("pg", "absent"), std::nullopt);
  EXPECT_EQ(doc.get("absent", "host"), std::nullopt);
  EXPECT_EQ(error_of([&] { doc.items("absent"); }), "f.ini: no section 'absent'");
}

std::string chain(int links) {
  std::string text = "[s]\n";
  for (int i = 0; i < links; ++i) text += "k" + std::to_string(i) + " = %(k" + std::to_string(i + 1) + ")s\n";
  return text + "k" + std::to_string(links) + " = end\n";
}

// Section [s] with "a0" of `width` bytes and "aN" = two references to "aN-1", up to
// `levels`, then `tail`.
std::string doubling(int levels, std::size_t width, const std::string& tail) {
  std::string text = "[s]\na0 = " + std::string(width, 'x') + "\n";
  for (int i = 1; i <= levels; ++i) {
    const std::string below = "%(a" + std::to_string(i - 1) + ")s";
    text += "a" + std::to_string(i) + " = ";
    text += below + below + "\n";
  }
  return text + tail;
}

// Section [s] with an empty "f0" and "fN" = `width` references to "fN-1", up to `levels`.
std::string fan_out(int levels, int width) {
  std::string text = "[s]\nf0 =\n";
  for (int i = 1; i <= levels; ++i) {
    text += "f" + std::to_string(i) + " = ";
    for (int j = 0; j < width; ++j) text += "%(f" + std::to_string(i - 1) + ")s";
    text += "\n";
  }
  return text;
}

struct LookupErrorCase {
  const char* name;
  std::string text;
  std::string message;
};

void PrintTo(const LookupErrorCase& c, std::ostream* os) { *os << c.name; }

class IniLookupError : public ::testing::TestWithParam<LookupErrorCase> {};

TEST_P(IniLookupError, FailsNamingSectionAndKey) {
  const Document doc = Document::parse(GetParam().text, "f.ini");
  EXPECT_EQ(error_of([&] { doc.items("s"); }), "f.ini: section 's', key " + GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IniLookupError,
    ::testing::Values(
        LookupErrorCase{"MissingReference", "[s]\nurl = pw-secret %(host)s\n",
                        "'url': reference to missing key 'host'"},
        LookupErrorCase{"MissingReferenceInDefault", "[DEFAULT]\nurl = %(host)s\n[s]\n",
                        "'url': reference to missing key 'host'"},
        LookupErrorCase{"UnclosedReference", "[s]\nk = %(host\n", "'k': malformed reference"},
        LookupErrorCase{"ReferenceWithoutS", "[s]\nhost = h\nk = %(host)d\n", "'k': malformed reference"},
        LookupErrorCase{"PercentBeforeLetter", "[s]\nk = 5%d\n", "'k': '%' must be followed by '%' or '('"},
        LookupErrorCase{"TrailingPercent", "[s]\nk = 5%\n", "'k': '%' must be followed by '%' or '('"},
        LookupErrorCase{"SelfReference", "[s]\nk = %(k)s\n", "'k': references nesting deeper than 10 levels"},
        LookupErrorCase{"ElevenLevels", chain(11), "'k0': references nesting deeper than 10 levels"},
        LookupErrorCase{"ExpansionPastItsBound", doubling(10, 2000, ""),
                        "'a10': references bring in more than 1048576 bytes"},
        // Each level only multiplies the references: the work, not the text, is bounded.
        LookupErrorCase{"FanOutOfEmptyValues", fan_out(8, 200), "'f3': references bring in more than 1048576 bytes"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(IniLookup, ReferencesFoldWithFullUnicodeLowerCase) {
  const Document doc = Document::parse("[s]\näbc = x\nΣΑΣ = y\nref = %(ÄBC)s/%(σας)s/%(İ)s\n[DEFAULT]\ni\u0307 = z\n");
  EXPECT_EQ(doc.get("s", "REF"), "x/y/z");
  EXPECT_EQ(doc.get("s", "İ"), "z");
}

TEST(IniLookup, TenLevelsOfNestingAreAllowed) { EXPECT_EQ(Document::parse(chain(10)).get("s", "k0"), "end"); }

TEST(IniLookup, ExpansionsUpToTheBoundAndASharedBudget) {
  // 2^9 copies of 2000 bytes and the values between them: within 1 MiB.
  const Document doc = Document::parse(doubling(9, 2000, "b = %(a1)s\n"), "f.ini");
  EXPECT_EQ(doc.get("s", "a9"), std::string(std::size_t{2000} << 9, 'x'));
  // Several lookups sharing one budget: each referenced value costs its length and one.
  std::size_t budget = 2 * (2000 + 1) + (10 + 1);
  EXPECT_EQ(doc.get("s", "a1", budget), std::string(4000, 'x'));
  EXPECT_EQ(budget, std::size_t{11});
  EXPECT_EQ(error_of([&] { doc.get("s", "b", budget); }),
            "f.ini: section 's', key 'b': references bring in more than 1048576 bytes");
  EXPECT_EQ(budget, std::size_t{11}) << "a value that does not fit is not paid for";
}

TEST(IniScale, HundredThousandKeysParseSetAndWrite) {
  // Quadratic key handling would take minutes here; linear work takes well under a second.
  std::string text = "[s]\n";
  for (int i = 0; i < 100000; ++i) text += "key" + std::to_string(i) + " = value\n";
  Document doc = Document::parse(text);
  for (int i = 0; i < 100000; i += 2) doc.set("s", "KEY" + std::to_string(i), "changed");
  doc.set("s", "extra", "1");
  const std::string written = doc.write();
  EXPECT_EQ(doc.section("s")->size(), 100001u);
  EXPECT_NE(written.find("key0 = changed\nkey1 = value\n"), std::string::npos);
  EXPECT_TRUE(written.ends_with("key99999 = value\nextra = 1\n\n"));
}

// Every count that a file can grow in, one shape each: growth by one element at a time
// (a reserve of size() + 1) would move everything before it each time and take minutes.
TEST(IniScale, SectionsAndDefaultKeysGrowLinearly) {
  constexpr int kCount = 200000;
  std::string text;
  for (int i = 0; i < kCount; ++i) text += "[s" + std::to_string(i) + "]\nk = v\n";
  text += "[DEFAULT]\n";
  for (int i = 0; i < kCount; ++i) text += "d" + std::to_string(i) + " = v\n";
  text += "[long]\nvalue = first\n";
  for (int i = 0; i < kCount; ++i) text += "  line " + std::to_string(i) + "\n";
  Document doc = Document::parse(text);
  // Lines that end in a lone carriage return: a text with no line feed at all.
  std::string old_mac = "[s]\r";
  for (int i = 0; i < kCount; ++i) old_mac += "k" + std::to_string(i) + " = v\r";
  EXPECT_EQ(Document::parse(old_mac).section("s")->size(), std::size_t{kCount});
  for (int i = 0; i < kCount; ++i) doc.add_section("added" + std::to_string(i));
  for (int i = 0; i < kCount; ++i) doc.set("DEFAULT", "set" + std::to_string(i), "v");
  EXPECT_EQ(doc.sections().size(), std::size_t{2} * kCount + 1);
  EXPECT_EQ(doc.section("DEFAULT")->size(), std::size_t{2} * kCount);
  // Each continuation line adds its line break and its text without the indentation.
  EXPECT_EQ(doc.get("long", "value")->size(),
            std::string("first").size() + text.size() - text.find("  line 0") - std::size_t{2} * kCount);
  EXPECT_EQ(doc.line("s199999", "k"), std::size_t{2} * kCount);
}

TEST(IniScale, TextsOfSeveralMebibytesReadAsTheirSectionsDoAlone) {
  // Past a few MiB the text, the keys and the indexes live in blocks of their own
  // mapping: the document must come out exactly as its sections do when read alone.
  std::string text;
  std::string expected;
  for (int s = 0; s < 128; ++s) {
    std::string section = "[section_";
    section += std::to_string(s);
    section += "]\n# a comment\n";
    for (int k = 0; k < 2000; ++k) {
      const std::string n = std::to_string(k);
      switch (k % 4) {
        case 0:
          section += "key_" + n + " = value " + n + " of section " + std::to_string(s) + "\n";
          break;
        case 1:
          section += "Folded_Key_" + n + ": 75%% of %(base)s\n";
          break;
        case 2:
          section += "multi_" + n + " = first\n  second line\n\n  third line\n";
          break;
        default:
          section += "spaced_" + n + "   :   x  \n";
          break;
      }
    }
    expected += Document::parse(section).write();
    text += section;
  }
  ASSERT_GT(text.size(), std::size_t{8} << 20);
  kelvane::test_support::TempDir dir;
  const std::string path = dir.file("large.ini");
  std::ofstream(path, std::ios::binary) << text;
  const auto check = [&](Document doc) {
    EXPECT_TRUE(same_text(doc.write(), expected));
    EXPECT_EQ(doc.section("section_127")->at(1),
              (std::pair<std::string, std::string>{"folded_key_1", "75%% of %(base)s"}));
    EXPECT_EQ(doc.get("section_127", "MULTI_1998"), "first\nsecond line\n\nthird line");
    doc.set("section_127", "Multi_1998", "changed");
    doc.set("section_0", "new_key", "1");
    std::string changed;
    doc.write([&](std::string_view piece) { changed += piece; });
    EXPECT_TRUE(changed.ends_with("multi_1998 = changed\nspaced_1999 = x\n\n"));
    EXPECT_NE(changed.find("spaced_1999 = x\nnew_key = 1\n\n[section_1]\n"), std::string::npos);
  };
  check(Document::parse(text));
  check(*kelvane::ini::read_file(path, kelvane::ini::IfMissing::absent));
  std::ofstream(path, std::ios::app) << "[tail]\nkey = 1\nKEY = 2\n";
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  EXPECT_EQ(error_of([&] { kelvane::ini::read_file(path, kelvane::ini::IfMissing::absent); }),
            path + ":" + std::to_string(lines + 3) + ": duplicate key 'key' in section 'tail'");
}

}  // namespace
