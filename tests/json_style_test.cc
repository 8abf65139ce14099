/*
 * These tests pin down how JSON is written and read, character by character: number texts, compact
 * and indented layout, and what the parser refuses. Writing is compared with literal texts;
 * reading is checked by the exceptions thrown and, in one case, by the position they report.
 */
#include "tarvimo_sync/json_style.h"

#include <gtest/gtest.h>

namespace tarvimo {
namespace {

TEST(FormatDouble, ShortestRoundTripWithPythonStyle) {
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},           {1.0, "1.0"},
      {-2.0, "-2.0"},         {0.6, "0.6"},
      {0.3, "0.3"},           {0.00005, "5e-05"},
      {0.0001, "0.0001"},     {0.00012345, "0.00012345"},
      {-33.8695, "-33.8695"}, {123.456789, "123.456789"},
      {1e16, "1e+16"},        {1234567890123456.0, "1234567890123456.0"},
      {1.5e-07, "1.5e-07"},   {0.1 + 0.2, "0.30000000000000004"},
      {100.0, "100.0"},       {1e22, "1e+22"},
  };
  // Exact values matter at the switch of notation: 0.0001 stays decimal but 0.00005 becomes
  // "5e-05", and 1e16 is the first power of ten here written with an exponent.
  for (const auto& [value, text] : cases) EXPECT_EQ(format_double(value), text) << value;
}

TEST(DumpCompact, LayoutIsOneLineWithRawUtf8) {
  Json value = Json::object();
  value["b"] = "风景";
  // 2.0 must keep its ".0", or it would read back as an integer.
  value["a"] = Json::array({1, 2.0, true, nullptr});
  // Only quote, backslash and control characters are escaped; the Chinese text above stays as it
  // is.
  value["q"] = "say \"hi\"\\\n\x01";
  value["empty"] = Json::object();
  EXPECT_EQ(
      dump_compact(value),
      R"({"b": "风景", "a": [1, 2.0, true, null], "q": "say \"hi\"\\\n\u0001", "empty": {}})");
}

TEST(DumpCompact, InvalidUtf8BecomesReplacementCharacter) {
  // The literals are split because a hex escape takes in every hex digit that follows, and "b" is
  // one.
  EXPECT_EQ(dump_compact(Json("a\xff"
                              "b")),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

TEST(DumpIndented, TwoBlanksCommaWithoutTrailingBlank) {
  Json value = Json::object();
  value["username"] = "li";
  value["classify"] = "auto";
  value["dirs"] = Json::array({"D:\\照片", "/x"});
  // An empty array stays "[]" on one line.
  value["none"] = Json::array();
  EXPECT_EQ(
      dump_indented(value),
      "{\n  \"username\": \"li\",\n  \"classify\": \"auto\",\n  \"dirs\": [\n    \"D:\\\\照片\",\n"
      "    \"/x\"\n  ],\n  \"none\": []\n}");
}

TEST(ParseJson, RejectsByteOrderMarkAndBadUtf8) {
  EXPECT_THROW(parse_json("\xEF\xBB\xBF{}"), std::exception);
  EXPECT_THROW(parse_json("\"\xff\""), std::exception);
  EXPECT_THROW(parse_json("{} x"), std::exception);
  // nlohmann's lexer alone would end the text at a NUL and take "{}".
  for (const std::string& text :
       {std::string("{}\0x", 4), std::string("{\"a\": 1\0}", 9), std::string("\0", 1)}) {
    EXPECT_THROW(parse_json(text), JsonParseError) << text.size();
    EXPECT_THROW(parse_json_unordered(text), JsonParseError) << text.size();
  }
  try {
    parse_json(std::string("{\n}\0", 4));
    ADD_FAILURE() << "accepted";
  } catch (const JsonParseError& e) {
    EXPECT_EQ(e.line(), 2u);
    EXPECT_EQ(e.column(), 2u);
  }
  // Keys keep the order of the text; sorted ones would begin with "a".
  EXPECT_EQ(parse_json(R"({"b": 1, "a": 2})").begin().key(), "b");
}

TEST(ParseJson, RefusesNestingDeeperThanTheLimit) {
  const auto nested = [](int levels) {
    // nested(2) gives "[[]]".
    return std::string(levels, '[') + std::string(levels, ']');
  };
  EXPECT_NO_THROW(parse_json(nested(kMaxJsonDepth)));
  EXPECT_THROW(parse_json(nested(kMaxJsonDepth + 1)), std::exception);
  // Depth this great must end in an exception, not in an exhausted stack.
  EXPECT_THROW(parse_json("{\"a\": " + nested(30000) + "}"), std::exception);
}

TEST(IsTruthy, FollowsJsonTruthiness) {
  const std::pair<const char*, bool> cases[] = {
      {"null", false}, {"false", false}, {"0", false},         {"0.0", false}, {"\"\"", false},
      {"[]", false},   {"{}", false},    {"true", true},       {"1", true},    {"-1", true},
      {"\"0\"", true}, {"[0]", true},    {"{\"a\": 0}", true},
  };
  for (const auto& [text, truthy] : cases) {
    const Json value = parse_json(text);
    EXPECT_EQ(is_truthy(&value), truthy) << text;
  }
  // A null pointer, as for a member that is absent, counts as false.
  EXPECT_FALSE(is_truthy(nullptr));
}

}  // namespace
}  // namespace tarvimo
