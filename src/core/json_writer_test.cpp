/*
 * Checks dump_json's compact and indented layouts, string escaping and invalid-UTF-8 replacement.
 * Also checks where format_float switches between plain and exponent notation.
 */
#include "core/json_writer.h"

#include <gtest/gtest.h>

namespace corvane::core {
namespace {

TEST(JsonWriter, CompactAndIndentedStyles) {
  Json doc = Json::object();
  doc["名称"] = "数据集 ✓";
  // The integer 1 stays 1 while 10.0 keeps its ".0": only float values pass through format_float.
  doc["a"] = Json::array({1, 10.0, 1e-05, 1e16, 2.5, nullptr, true});
  doc["empty_list"] = Json::array();
  doc["empty_obj"] = Json::object();
  doc["nested"] = {{"k", "v"}};
  EXPECT_EQ(dump_json(doc),
            R"({"名称": "数据集 ✓", "a": [1, 10.0, 1e-05, 1e+16, 2.5, null, true], "empty_list": [], )"
            R"("empty_obj": {}, "nested": {"k": "v"}})");
  // Indented output puts each element on its own line, two spaces deeper per level, while the
  // empty object stays inline.
  EXPECT_EQ(dump_json(Json::object({{"x", Json::array({1})}, {"y", Json::object()}}), JsonStyle::kIndented),
            "{\n  \"x\": [\n    1\n  ],\n  \"y\": {}\n}");
  EXPECT_EQ(dump_json(Json("tab\t\"q\"")), R"("tab\t\"q\"")");
  // The byte 0xFF is invalid UTF-8 and becomes the three-byte encoding of U+FFFD.
  EXPECT_EQ(dump_json(Json(std::string("bad \xff byte"))), "\"bad \xEF\xBF\xBD byte\"");
}

TEST(JsonWriter, FloatTextIsShortestRoundTrip) {
  // The cases straddle both limits: 0.0001 stays plain while 1e-05 switches to exponent form, and
  // 9999999999999998.0 stays plain while 1e16 does not.
  const std::pair<double, const char*> cases[] = {{5.0, "5.0"},
                                                  {0.0, "0.0"},
                                                  {1.430511, "1.430511"},
                                                  {1e-05, "1e-05"},
                                                  {0.0001, "0.0001"},
                                                  {0.00012, "0.00012"},
                                                  {1e15, "1000000000000000.0"},
                                                  {9999999999999998.0, "9999999999999998.0"},
                                                  {1e16, "1e+16"},
                                                  {1.5e300, "1.5e+300"},
                                                  {-2.5, "-2.5"},
                                                  {1.2345e-7, "1.2345e-07"},
                                                  {0.1 + 0.2, "0.30000000000000004"},
                                                  {123456789012345.6, "123456789012345.6"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(format_float(value), text);
  // NaN comes out as null from dump_json, even though format_float alone gives NaN.
  EXPECT_EQ(dump_json(Json::array({1e15, std::nan("")})), "[1000000000000000.0, null]");
}

}  // namespace
}  // namespace corvane::core
