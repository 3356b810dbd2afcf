// Runs generated INI files and changes through both ini::Document and Python's
// configparser (the dialect's reference) and compares every observable result.
#include "common/ini/ini.hpp"
#include "common/process.hpp"
#include "common/shell_quote.hpp"
#include "test_files.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using kelvane::ini::Document;
using nlohmann::json;

struct Case {
  std::string text;
  std::vector<std::array<std::string, 3>> sets;
};

std::string to_hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Files built from a small vocabulary of line shapes, so that duplicates, references,
// continuations, comments and the odd broken line all turn up often.
class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  Case next() {
    Case c;
    const char* endings[] = {"\n", "\n", "\n", "\r\n", "\r"};
    const std::string ending = pick(endings);
    if (chance(90)) c.text += pick(kHeaders) + ending;
    const int lines = uniform(1, 9);
    for (int i = 0; i < lines; ++i) c.text += line() + (chance(95) ? ending : pick(endings));
    const int sets = uniform(0, 3);
    for (int i = 0; i < sets; ++i) {
      const char* sections[] = {"s1", "s2", "DEFAULT", "nope", ""};
      const char* set_values[] = {"v",       "",     "a%%b",    "%(a)s",        "%", "x%y", "two\nlines",
                                  "%(a%%)s", "%()s", "%(ÄBC)s", "\u00a0v\u3000"};
      const char* set_keys[] = {"a", "b", "A", "é", "ÄBC", "ΣΑΣ", "ǅ", "İ", "[a", "[]"};
      c.sets.push_back({pick(sections), chance(30) ? long_key(false) : pick(set_keys), pick(set_values)});
    }
    return c;
  }

 private:
  static constexpr const char* kHeaders[] = {"[s1]",  "[s2]", "[DEFAULT]",        "[S1]",      " [s2] ", "[s1] x",
                                             "[a]b]", "[]",   "\u00a0[s2]\u3000", "[\u2003s1]"};
  // Keys that fold beyond ASCII: to one another (ÄBC and äbc), with the final sigma,
  // title case to lower case, one character to two (İ), and no-break space inside.
  static constexpr const char* kKeys[] = {"a",    "b",        "c",           "A",      "B c", "d", "x", "é",
                                          "ÄBC",  "äbc",      "ΣΑΣ",         "σας",    "ǅ",   "ǆ", "İ", "i̇",
                                          "ΑΣ.Β", "k\u00a0k", "\u212aelvin", "kelvin", "[a",  "[A"};
  static constexpr const char* kValues[] = {"",
                                            "v",
                                            "%(a)s",
                                            "%(b)s/%(c)s",
                                            "%%",
                                            "50%",
                                            "%(zz)s",
                                            "%(a",
                                            "#v ; w",
                                            "é😀",
                                            "%(A)s",
                                            "%(x)s!",
                                            "x = y",
                                            "%d",
                                            "tail %",
                                            "%(ÄBC)s",
                                            "%(σας)s",
                                            "%(İ)s",
                                            "\u2009v\u00a0",
                                            "v\u3000w",
                                            "\u0085",
                                            "\u00a0#\u00a0",
                                            "%(ǅ)s/%(Kelvin)s"};
  // The white space of str.isspace() beyond the ASCII blanks, one of each kind.
  static constexpr const char* kSpaces[] = {"\u00a0", "\u3000", "\u2003", "\u202f", "\u205f", "\u1680",
                                            "\u2028", "\u2029", "\u0085", "\x1c",   "\x1f",   "\v"};

  std::string line() {
    const int kind = uniform(0, 99);
    // Indentation is measured in characters: a wide character counts as one space.
    const char* indents[] = {"", "", "", " ", "  ", "\t", "\u3000", "\u00a0\u00a0", " \u2003", "\x1c"};
    const std::string indent = pick(indents);
    if (kind < 10) return pick(kHeaders);
    if (kind < 15) {
      const char* comments[] = {"#c", ";c", "  # c", "\t; x", "\u3000# c", "\u00a0;c"};
      return pick(comments);
    }
    if (kind < 22) {
      const char* blanks[] = {"", "   ", "\t", "\u3000", "\u00a0 ", "\u2028"};
      return pick(blanks);
    }
    if (kind < 25) {
      const char* broken[] = {"oops", "= v", "k = \xff", "\xed\xa0\x80", "k \v= \x1fv"};
      return pick(broken);
    }
    if (kind < 35) return indent + "  " + pick(kValues);  // continuation or stray text
    const char* delimiters[] = {"=", " = ", ":", " : ", "=:", "\t=\t", "\u00a0=\u3000", "\u202f:"};
    std::string key = chance(25) ? long_key(true) : pick(kKeys);
    std::string value = pick(kValues);
    if (chance(20)) key = pick(kSpaces) + key + pick(kSpaces);
    if (chance(20)) value = pick(kSpaces) + value + pick(kSpaces);
    return indent + key + pick(delimiters) + value;
  }

  // A key of 1 to 64 bytes of lower and upper case letters, ASCII and not, digits and
  // inner blanks, so that a capital, a letter that folds to more bytes or fewer, or
  // (with `delimiters`: the line is then cut at the first one) a "=" or ":" falls at
  // every position of the key scan.
  std::string long_key(bool delimiters) {
    const char* letters[] = {"a", "z", "K", "Q", "_", "7", ".", "é", "Ä", "Σ", "ς", "İ", "ǅ", "ẞ", "\u212a", " "};
    const char* cuts[] = {"=", ":"};
    const auto length = static_cast<std::size_t>(uniform(1, 64));
    std::string key;
    while (key.size() < length) {
      std::string next = delimiters && chance(3) ? pick(cuts) : pick(letters);
      if (key.size() + next.size() > 64) next = "k";
      // Blanks inside only: at either end they would be stripped (or refused by set).
      if (next == " " && (key.empty() || key.size() + 1 >= length)) next = "b";
      key += next;
    }
    return key;
  }

  int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(int percent) { return uniform(0, 99) < percent; }
  template <typename T, std::size_t N>
  std::string pick(T (&items)[N]) {
    return items[static_cast<std::size_t>(uniform(0, static_cast<int>(N) - 1))];
  }

  std::mt19937 rng_;
};

json pairs(const kelvane::ini::Entries& entries) {
  json out = json::array();
  for (const auto& [k, v] : entries) out.push_back({k, v});
  return out;
}

// Our side of the oracle's result shape. The text is written as update_config writes
// it, through a sink in pieces of `piece` bytes (0: the size the file's length gives).
json run(const Case& c, std::size_t piece) {
  Document doc;
  try {
    doc = Document::parse(c.text, "case.ini");
  } catch (const kelvane::ini::Error&) {
    return {{"read_error", true}};
  }
  json result = {{"read_error", false}, {"sections", doc.sections()}};
  json raw = json::array();
  raw.push_back({"DEFAULT", pairs(*doc.section("DEFAULT"))});
  for (const auto& s : doc.sections()) raw.push_back({s, pairs(*doc.section(s))});
  result["raw"] = raw;
  json lookups = json::array();
  std::vector<std::string> names{"DEFAULT"};
  for (const auto& s : doc.sections()) names.push_back(s);
  for (const auto& s : names) {
    try {
      lookups.push_back(pairs(doc.items(s)));
    } catch (const kelvane::ini::Error&) {
      lookups.push_back(nullptr);
    }
  }
  result["lookups"] = lookups;
  json outcomes = json::array();
  for (const auto& [section, key, value] : c.sets) {
    try {
      doc.set(section, key, value);
      outcomes.push_back(true);
    } catch (const kelvane::ini::Error&) {
      outcomes.push_back(false);
    }
  }
  result["sets"] = outcomes;
  std::string written;
  doc.write([&](std::string_view part) { written += part; }, piece);
  result["written"] = written;
  return result;
}

TEST(IniDifferential, AgreesWithPythonConfigparser) {
  if (kelvane::common::run_shell_capture("command -v python3").status != 0) {
    GTEST_SKIP() << "python3 is not installed: the configparser comparison cannot run";
  }
  Generator generator(20240611);
  constexpr int kCases = 600;
  std::vector<Case> cases;
  cases.reserve(kCases);
  for (int i = 0; i < kCases; ++i) cases.push_back(generator.next());

  json input = json::array();
  for (const auto& c : cases) input.push_back({{"text", to_hex(c.text)}, {"sets", c.sets}});
  kelvane::test_support::TempDir dir;
  const std::string input_file = dir.file("cases.json");
  std::ofstream(input_file) << input.dump();

  const auto oracle = kelvane::common::run_shell_capture("python3 " + kelvane::common::shell_quote(KELVANE_INI_ORACLE) +
                                                         " " + kelvane::common::shell_quote(input_file));
  ASSERT_EQ(oracle.status, 0) << oracle.err;
  const json expected = json::parse(oracle.out);
  ASSERT_EQ(expected.size(), cases.size());

  int read_errors = 0;
  int mismatches = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Pieces of 1 to 70 bytes cross every boundary of the writer's buffer and of its
    // copies of short pieces; every tenth case takes the default size.
    const json ours = run(cases[i], i % 10 == 0 ? 0 : i % 70 + 1);
    if (ours.at("read_error").get<bool>()) ++read_errors;
    if (ours != expected.at(i)) {
      ++mismatches;
      ADD_FAILURE() << "case " << i << " text "
                    << json(cases[i].text).dump(-1, ' ', false, json::error_handler_t::replace)
                    << "\n python: " << expected.at(i).dump() << "\n ours:   " << ours.dump();
      if (mismatches > 5) break;
    }
  }
  // The generator must exercise both outcomes, or the comparison proves little.
  EXPECT_GT(read_errors, 20);
  EXPECT_LT(read_errors, 450);
}

}  // namespace
