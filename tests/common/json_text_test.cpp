#include "common/json_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using kelvane::common::dump_indented_sorted;
using kelvane::common::dump_one_line;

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

TEST(JsonOneLine, RejectsInvalidUtf8InValuesAndKeys) {
  EXPECT_THROW(dump_one_line(nlohmann::ordered_json{{"k", "\xff"}}), nlohmann::json::type_error);
  EXPECT_THROW(dump_one_line(nlohmann::ordered_json{{"\xc0\xaf", 1}}), nlohmann::json::type_error);
}

}  // namespace
