#include "core/json_writer.h"

#include <gtest/gtest.h>

namespace corvane::core {
namespace {

TEST(JsonWriter, CompactAndIndentedStyles) {
  Json doc = Json::object();
  doc["名称"] = "数据集 ✓";
  doc["a"] = Json::array({1, 10.0, 1e-05, 1e16, 2.5, nullptr, true});
  doc["empty_list"] = Json::array();
  doc["empty_obj"] = Json::object();
  doc["nested"] = {{"k", "v"}};
  EXPECT_EQ(dump_json(doc),
            R"({"名称": "数据集 ✓", "a": [1, 10.0, 1e-05, 1e+16, 2.5, null, true], "empty_list": [], )"
            R"("empty_obj": {}, "nested": {"k": "v"}})");
  EXPECT_EQ(dump_json(Json::object({{"x", Json::array({1})}, {"y", Json::object()}}), JsonStyle::kIndented),
            "{\n  \"x\": [\n    1\n  ],\n  \"y\": {}\n}");
  EXPECT_EQ(dump_json(Json("tab\t\"q\"")), R"("tab\t\"q\"")");
  EXPECT_EQ(dump_json(Json(std::string("bad \xff byte"))), "\"bad \xEF\xBF\xBD byte\"");
}

}  // namespace
}  // namespace corvane::core
