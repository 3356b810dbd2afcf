// The Unicode rules against Python, their reference: white space, lower case and
// decimal digits of every code point, lower case in context, and integers read from
// text. Also: ASCII work never loads ICU.
#include "common/unicode.hpp"
#include "common/ini/ini.hpp"
#include "common/integer_text.hpp"
#include "common/process.hpp"
#include "common/shell_quote.hpp"
#include "test_files.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kelvane::common::canonical_integer;
namespace unicode = kelvane::unicode;
using nlohmann::json;

std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
  return out;
}

// Texts whose lower case depends on their context, or maps one character to two.
const std::vector<std::string> kLowerInContext = {"ΣΑΣ",
                                                  "ΑΣ.Β",
                                                  "Σ",
                                                  "ΑΣ'",
                                                  "ΑΣ'Β",
                                                  "1Σ",
                                                  "Σ1",
                                                  "A\u0301Σ",
                                                  "ΑΣ\u0301",
                                                  "ΣΑΣ ΣΑΣ",
                                                  "ÄBC",
                                                  "ǅ",
                                                  "ǄǅǆǇ",
                                                  "İ",
                                                  "İstanbul",
                                                  "ẞ",
                                                  "Ωmega KELVIN \u212a",
                                                  "ﬀ"};

struct IntegerCase {
  std::string text;
  std::optional<std::string> value;  // nullopt: int() refuses the text
};

// Integers as int() reads text (each row is confirmed against python3 below).
const std::vector<IntegerCase> kIntegers = {
    {"0", "0"},
    {" \t\n\v\f\r0\r\n ", "0"},
    {"+0", "0"},
    {"-0", "0"},
    {"-007", "-7"},
    {"1_000", "1000"},
    {"0_0_0", "0"},
    {"\u00a00\u3000", "0"},              // no-break space, ideographic space
    {"\u0085\u20280\u2029\u202f", "0"},  // next line, line and paragraph separators
    {"+\u0660_\u0660", "0"},             // Arabic-Indic digits with an underscore
    {"\uff11\uff12", "12"},              // full-width digits
    {"-\u0967", "-1"},                   // Devanagari
    {"\U0001d7ce", "0"},                 // mathematical bold zero
    {std::string(4300, '0'), "0"},
    {"", std::nullopt},
    {" ", std::nullopt},
    {"+", std::nullopt},
    {"-", std::nullopt},
    {"_0", std::nullopt},
    {"0_", std::nullopt},
    {"0__0", std::nullopt},
    {"+_0", std::nullopt},
    {"- 0", std::nullopt},
    {"-\u00a00", std::nullopt},
    {"+-0", std::nullopt},
    {"0 0", std::nullopt},
    {"0x0", std::nullopt},
    {"0.0", std::nullopt},
    {"1e3", std::nullopt},
    {"\x1c"
     "0",
     std::nullopt},  // white space to str.isspace(), not to int()
    {"0\x1f", std::nullopt},
    {"0\x7f", std::nullopt},
    {"\u00b2", std::nullopt},   // superscript two: a digit, not a decimal digit
    {"\u2460", std::nullopt},   // circled one
    {"\u2170", std::nullopt},   // small Roman numeral one
    {"0\u200b", std::nullopt},  // zero-width space is no white space
    {"\u180e0", std::nullopt},  // nor is the Mongolian vowel separator
    {std::string("0\0", 2), std::nullopt},
    {std::string(4301, '0'), std::nullopt},  // beyond int()'s default limit of digits
};

bool python_present() { return kelvane::common::run_shell_capture("command -v python3").status == 0; }

json run_oracle(const json& input) {
  kelvane::test_support::TempDir dir;
  const std::string input_file = dir.file("input.json");
  std::ofstream(input_file) << input.dump();
  const auto oracle =
      kelvane::common::run_shell_capture("python3 " + kelvane::common::shell_quote(KELVANE_UNICODE_ORACLE) + " " +
                                         kelvane::common::shell_quote(input_file));
  if (oracle.status != 0) throw std::runtime_error("the oracle failed: " + oracle.err);
  return json::parse(oracle.out);
}

TEST(UnicodeRules, AgreeWithPythonForEveryCodePointAndInContext) {
  if (!python_present()) GTEST_SKIP() << "python3 is not installed: the comparison cannot run";
  json input = {{"lower", kLowerInContext}, {"integers", json::array()}};
  for (const auto& c : kIntegers) input["integers"].push_back(c.text);
  const json python = run_oracle(input);

  // Python's view of every code point; a difference is allowed only for a code point
  // that Python's (older) Unicode data does not assign yet.
  std::vector<bool> space(0x110000), unassigned(0x110000);
  std::vector<std::string> lower(0x110000);
  std::vector<int> digit(0x110000, -1);
  for (const auto& cp : python.at("space")) space[cp.get<std::size_t>()] = true;
  for (const auto& entry : python.at("lower")) lower[entry.at(0).get<std::size_t>()] = entry.at(1).get<std::string>();
  for (const auto& entry : python.at("digits")) digit[entry.at(0).get<std::size_t>()] = entry.at(1).get<int>();
  for (const auto& range : python.at("unassigned")) {
    const auto last = range.at(1).get<std::size_t>();
    for (std::size_t cp = range.at(0).get<std::size_t>(); cp <= last; ++cp) unassigned[cp] = true;
  }

  int failures = 0;
  std::ostringstream newer;  // differences at code points that Python does not know
  for (char32_t cp = 0; cp < 0x110000; ++cp) {
    if (cp >= 0xd800 && cp <= 0xdfff) continue;
    const std::string text = utf8(cp);
    const std::string expected_lower = lower[cp].empty() ? text : lower[cp];
    const bool same = unicode::is_space(cp) == space[cp] && unicode::to_lower(text) == expected_lower &&
                      unicode::decimal_digit_value(cp) == digit[cp];
    if (same) continue;
    if (unassigned[cp]) {
      newer << std::hex << " U+" << static_cast<unsigned>(cp);
    } else if (++failures <= 10) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(cp) << ": space " << unicode::is_space(cp)
                    << " lower '" << unicode::to_lower(text) << "' digit " << std::dec
                    << unicode::decimal_digit_value(cp) << "; Python: " << space[cp] << " '" << expected_lower << "' "
                    << digit[cp];
    }
  }
  EXPECT_EQ(failures, 0);
  if (!newer.str().empty()) {
    std::cout << "code points that Python " << python.at("version").get<std::string>()
              << " does not assign, read differently:" << newer.str() << "\n";
  }

  for (std::size_t i = 0; i < kLowerInContext.size(); ++i) {
    EXPECT_EQ(unicode::to_lower(kLowerInContext[i]), python.at("lowered").at(i).get<std::string>())
        << kLowerInContext[i];
  }
  // The table of integers is what Python's int() says.
  for (std::size_t i = 0; i < kIntegers.size(); ++i) {
    const json& expected = python.at("integers").at(i);
    EXPECT_EQ(kIntegers[i].value, expected.is_null() ? std::nullopt : std::optional(expected.get<std::string>()))
        << json(kIntegers[i].text).dump();
  }
}

TEST(CanonicalInteger, ReadsWhatIntReadsAndRefusesTheRest) {
  for (const auto& c : kIntegers) EXPECT_EQ(canonical_integer(c.text), c.value) << json(c.text).dump();
  EXPECT_EQ(canonical_integer("\xff"
                              "0"),
            std::nullopt);  // not UTF-8
}

TEST(UnicodeStrip, RemovesExactlyTheWhiteSpaceCharacters) {
  const std::string ws = " \t\u00a0\u3000\u2009\x1f\u0085";
  EXPECT_EQ(unicode::strip(ws + "a\u00a0b" + ws), "a\u00a0b");
  // Characters that end in the same bytes as white space are not white space.
  EXPECT_EQ(unicode::strip("\u0100\u0120\u00c0"), "\u0100\u0120\u00c0");  // C4 80, C4 A0, C3 80
  EXPECT_EQ(unicode::strip("\u3100\u2100\u200b"), "\u3100\u2100\u200b");  // E3 84 80, E2 84 80, E2 80 8B
  EXPECT_EQ(unicode::strip(ws), "");
  EXPECT_EQ(unicode::length_in_characters("\u3000\u00a0 \t"), 4u);
}

// Only the 26 capital letters change; the bytes beside them ('@' and '[') and every
// byte outside ASCII (which a Latin-1 locale would lower-case) stay.
TEST(AsciiLower, ChangesTheCapitalLettersAlone) {
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  const std::string lowered = unicode::ascii_lower(every_byte);
  ASSERT_EQ(lowered.size(), 256u);
  for (int b = 0; b < 256; ++b) {
    const char expected = b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : static_cast<char>(b);
    EXPECT_EQ(lowered[static_cast<std::size_t>(b)], expected) << "byte " << b;
    EXPECT_EQ(unicode::ascii_lower(static_cast<char>(b)), expected) << "byte " << b;
  }
  EXPECT_EQ(unicode::ascii_lower("HTTPS://Ä"), "https://Ä");
}

// ICU is loaded by the first non-ASCII text that needs it, not before. Run in a fresh
// process (a death test's child re-executes the binary), since other tests load it.
TEST(UnicodeLoading, AsciiTextNeverLoadsIcu) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto icu_loaded = [] {
    std::ifstream maps("/proc/self/maps");
    const std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    return text.find("libicuuc") != std::string::npos;
  };
  EXPECT_EXIT(
      {
        if (icu_loaded()) std::exit(2);
        kelvane::ini::Document doc = kelvane::ini::Document::parse("[S]\nKey = %(Other)s caf\u00e9\u3000\nother = x\n");
        doc.set("S", "New_KEY", "v\u00a0");
        (void)doc.items("S");
        (void)doc.write();
        (void)canonical_integer("\u00a0-0_0\u3000");
        if (icu_loaded()) std::exit(3);
        (void)kelvane::ini::fold_key("\u00c4BC");
        std::exit(icu_loaded() ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

// The UTF-8 check and its plain reference find the same first bad byte, with the bad
// byte at every offset of the eight-byte and 32-byte skips and past them.
TEST(Utf8Check, AgreesWithItsPlainReferenceAtEveryOffset) {
  const std::vector<std::string> bad = {"\xff", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80", "\xe2\x98", "\x80"};
  const std::vector<std::string> good = {"é", "☃", "😀", "\u3000"};
  for (std::size_t offset = 0; offset < 70; ++offset) {
    for (const std::string& piece : bad) {
      const std::string text = std::string(offset, 'a') + piece + std::string(40, 'b');
      EXPECT_EQ(unicode::invalid_utf8_at(text), offset) << offset;
      EXPECT_EQ(unicode::detail::invalid_utf8_at_plain(text), offset) << offset;
      const std::string at_end = std::string(offset, 'a') + piece;
      EXPECT_EQ(unicode::invalid_utf8_at(at_end), offset) << offset;
      EXPECT_EQ(unicode::detail::invalid_utf8_at_plain(at_end), offset) << offset;
    }
    for (const std::string& piece : good) {
      const std::string text = std::string(offset, 'a') + piece + std::string(offset % 9, 'c');
      bool ascii = true;
      EXPECT_EQ(unicode::invalid_utf8_at(text, &ascii), std::string::npos) << offset;
      EXPECT_FALSE(ascii);
      EXPECT_EQ(unicode::detail::invalid_utf8_at_plain(text, &ascii), std::string::npos);
      EXPECT_FALSE(ascii);
    }
    bool ascii = false;
    EXPECT_EQ(unicode::invalid_utf8_at(std::string(offset, 'a'), &ascii), std::string::npos);
    EXPECT_TRUE(ascii);
  }
}

}  // namespace
