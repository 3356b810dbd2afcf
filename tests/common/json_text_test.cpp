#include "common/json_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using kelvane::common::dump_indented_sorted;
using kelvane::common::dump_one_line;
using kelvane::common::parse_plain_json;

TEST(JsonIndentedSorted, SortsEscapesAndIndents) {
  nlohmann::json value;
  value["zeta"] = "caf\xc3\xa9 \xf0\x9f\x98\x80";  // é (BMP) and 😀 (beyond the BMP)
  value["alpha"] = std::string("q\"b\\s/\b\f\n\r\t\x01\x1f", 13);
  value["mid"] = nlohmann::json{{"b", 1}, {"a", nlohmann::json::array({true, nullptr})}};
  EXPECT_EQ(dump_indented_sorted(value),
            "{\n"
            "    \"alpha\": \"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\",\n"
            "    \"mid\": {\n"
            "        \"a\": [\n"
            "            true,\n"
            "            null\n"
            "        ],\n"
            "        \"b\": 1\n"
            "    },\n"
            "    \"zeta\": \"caf\\u00e9 \\ud83d\\ude00\"\n"
            "}");
  EXPECT_EQ(dump_indented_sorted(nlohmann::json::object()), "{}");
}

TEST(JsonOneLine, KeepsInsertionOrderWithSpacedSeparators) {
  nlohmann::ordered_json value;
  value["id"] = 1;
  value["method"] = "exec";
  value["params"] = nlohmann::ordered_json::array({nlohmann::ordered_json{{"url", "/a"}, {"data", {1, 2.5}}}});
  value["empty_list"] = nlohmann::ordered_json::array();
  value["empty_map"] = nlohmann::ordered_json::object();
  value["flags"] = {true, false, nullptr, -3};
  value["z\xc3\xa9"] = "\xe2\x98\x83\xf0\x9f\x98\x80\"\\\n\x02";
  EXPECT_EQ(dump_one_line(value),
            "{\"id\": 1, \"method\": \"exec\", \"params\": [{\"url\": \"/a\", \"data\": [1, 2.5]}], "
            "\"empty_list\": [], \"empty_map\": {}, \"flags\": [true, false, null, -3], "
            "\"z\\u00e9\": \"\\u2603\\ud83d\\ude00\\\"\\\\\\n\\u0002\"}");
  EXPECT_EQ(dump_one_line("text"), "\"text\"");
}

// Every ASCII byte, alone and inside text, in keys and values, and the integers at
// their limits come out exactly as nlohmann's own ASCII-only writer gives them.
TEST(JsonOneLine, WritesScalarsAsNlohmannDoes) {
  for (int c = 0; c < 0x80; ++c) {
    SCOPED_TRACE(c);
    for (const std::string& text :
         {std::string(1, static_cast<char>(c)), "a" + std::string(1, static_cast<char>(c)) + "bc"}) {
      const nlohmann::ordered_json value = nlohmann::ordered_json{{text, text}};
      EXPECT_EQ(dump_one_line(value), "{" + nlohmann::ordered_json(text).dump(-1, ' ', true) + ": " +
                                          nlohmann::ordered_json(text).dump(-1, ' ', true) + "}");
    }
  }
  for (const nlohmann::ordered_json& number :
       {nlohmann::ordered_json(std::numeric_limits<std::int64_t>::min()), nlohmann::ordered_json(-1),
        nlohmann::ordered_json(0), nlohmann::ordered_json(std::numeric_limits<std::int64_t>::max()),
        nlohmann::ordered_json(std::numeric_limits<std::uint64_t>::max()), nlohmann::ordered_json(-0.0),
        nlohmann::ordered_json(1e300), nlohmann::ordered_json(0.1)}) {
    EXPECT_EQ(dump_one_line(number), number.dump(-1, ' ', true));
  }
}

TEST(JsonOneLine, RejectsInvalidUtf8InValuesAndKeys) {
  EXPECT_THROW(dump_one_line(nlohmann::ordered_json{{"k", "\xff"}}), nlohmann::json::type_error);
  EXPECT_THROW(dump_one_line(nlohmann::ordered_json{{"\xc0\xaf", 1}}), nlohmann::json::type_error);
}

// The value with its types spelled out (nlohmann compares 1 and 1u as equal) and the
// members in their order.
std::string typed(const nlohmann::ordered_json& value) {
  using T = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case T::object: {
      std::string out = "{";
      for (const auto& [key, member] : value.items()) out += key + "=" + typed(member) + ";";
      return out + "}";
    }
    case T::array: {
      std::string out = "[";
      for (const auto& element : value) out += typed(element) + ";";
      return out + "]";
    }
    case T::number_unsigned:
      return "u" + value.dump();
    case T::number_integer:
      return "i" + value.dump();
    case T::number_float:
      return "f" + value.dump();
    default:
      return value.dump();
  }
}

// Text that the quick reading takes must come out exactly as nlohmann's parse; every
// other text must be handed back (the caller then parses it with nlohmann).
TEST(PlainJson, ReadsPlainTextAsNlohmannDoesAndHandsBackTheRest) {
  struct Case {
    const char* name;
    std::string text;
    bool plain;
  };
  // Forty members, each a list of twenty objects: the members and elements of the
  // levels still open are kept while inner ones grow and close.
  std::string wide = "{";
  for (int k = 0; k < 40; ++k) {
    wide += (k ? ", \"k" : "\"k") + std::to_string(k) + "\": [";
    for (int e = 0; e < 20; ++e) wide += (e ? ", {\"v\": " : "{\"v\": ") + std::to_string(k * e) + ", \"w\": \"x\"}";
    wide += "]";
  }
  wide += "}";
  const std::vector<Case> cases = {
      {"answer",
       R"({"id": 1, "result": [{"data": {"hostname": "kor-edge-01"}, "status": {"code": 0}}], "session": "t"})", true},
      {"duplicate keys keep the first place and the last value", R"({"a": 1, "b": 2, "a": [3]})", true},
      {"duplicates in nested objects stay in their own object",
       R"({"a": {"a": 1, "b": {"a": 2, "a": 3}, "a": 4}, "b": [{"x": 1}, {"x": 2, "x": [5]}], "a": 0})", true},
      {"wide objects and lists", wide, true},
      {"empty containers and spaces", " \t\r\n{ \"a\" : [ ] , \"b\" : { } } \n", true},
      {"short escapes", R"(["\"\\\/\b\f\n\r\t", "a\nb"])", true},
      {"integers at their limits", "[0, -0, 18446744073709551615, -9223372036854775808, 7]", true},
      {"literals", "[true, false, null]", true},
      {"a lone scalar", "\"text\"", true},
      {"delete character", "\"a\x7f\"", true},
      {"nested to the limit", std::string(4, '[') + std::string(4, ']'), true},
      {"nested past the limit", std::string(5, '[') + std::string(5, ']'), false},
      {"fraction", "[1.5]", false},
      {"exponent", "[1e3]", false},
      {"unsigned overflow", "18446744073709551616", false},
      {"signed overflow", "-9223372036854775809", false},
      {"unicode escape", R"("\u00e9")", false},
      {"text outside ASCII", "\"caf\xc3\xa9\"", false},
      {"byte order mark", "\xef\xbb\xbf{}", false},
      {"control character", "\"a\x01\"", false},
      {"leading zero", "[01]", false},
      {"lone minus", "[-]", false},
      {"cut literal", "[tru]", false},
      {"trailing text", "{} x", false},
      {"trailing comma", "[1,]", false},
      {"cut object", R"({"a": 1)", false},
      {"cut string", "\"abc", false},
      {"bad escape", R"("\x")", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plain = parse_plain_json(c.text, 4);
    EXPECT_EQ(plain.has_value(), c.plain);
    if (plain) {
      EXPECT_EQ(typed(*plain), typed(nlohmann::ordered_json::parse(c.text)));
    }
  }
}

}  // namespace
