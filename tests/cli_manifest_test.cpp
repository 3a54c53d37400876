// The manifest command as a user meets it: the bundled example, hand-edited and broken files.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace corvane {
namespace {

using testing::run_corvane;
using testing::TempDir;
using testing::write_file;

// Each test gets a fresh fixture, so env() keeps the program's data directory for that test's runs
// inside that test's own temporary folder.
class ManifestCommand : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() const { return {{"APP_DATA_DIR", (data_ / "app").string()}}; }
  TempDir data_;
};

// The example is read from the source tree. The prefix check pins two-space indentation and key
// order, with dataset, then base_info, then dataset_id first. The "50.0" shows that a numeric
// maximum is printed as a floating-point value.
TEST_F(ManifestCommand, PrintsTheNormalisedExampleIndentedByTwo) {
  const auto result = run_corvane({"manifest", std::string(CORVANE_SOURCE_DIR) + "/examples/manifest.json"}, env());
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out.rfind("{\n  \"dataset\": {\n    \"base_info\": {\n      \"dataset_id\": ", 0), 0u) << result.out;
  EXPECT_NE(result.out.find("\"max\": 50.0"), std::string::npos);
  EXPECT_NE(result.out.find("\"dataset_name\": \"中文新闻语料（示例）\""), std::string::npos);
  const auto doc = nlohmann::ordered_json::parse(result.out);
  // Seven top-level metadata fields; the seventh carries three children.
  EXPECT_EQ(doc["dataset"]["metadata"].size(), 7u);
  EXPECT_EQ(doc["dataset"]["metadata"][6]["children"].size(), 3u);
  EXPECT_EQ(result.err, "");  // a sound schema: no warnings
}

// The schema has three faults: a pattern using \p that the pattern engine rejects, an unknown
// data_type 7, and a repeated ename under 'meta'. The command still prints the manifest and exits
// 0. It writes one warning per fault to standard error, in declaration order, naming nested fields
// by their dotted path.
TEST_F(ManifestCommand, SchemaFaultsAreWarnedAbout) {
  const auto path = data_ / "m.json";
  write_file(path, testing::manifest_json({}, R"([
      {"ename": "name", "data_type": 1, "valueRange": {"type": "pattern", "value": "\\p{Han}+"}},
      {"ename": "meta", "data_type": 5, "children": [
        {"ename": "id", "data_type": 7},
        {"ename": "id", "data_type": 2}]}])"));
  const auto result = run_corvane({"manifest", path.string()}, env());
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // Faulty declarations are kept, not dropped: both top-level fields survive normalisation.
  EXPECT_EQ(nlohmann::json::parse(result.out)["dataset"]["metadata"].size(), 2u);
  EXPECT_EQ(result.err,
            "warning: metadata field 'name': pattern rule does not compile (bad escape \\p at position 0); every "
            "record with this field will get \"invalid_pattern_rule\"\n"
            "warning: metadata field 'meta.id': unknown data_type 7; any value will be accepted\n"
            "warning: metadata field 'meta.id': ename repeated among its siblings; every declaration is checked "
            "against the same value\n");
}

// Hand-edited input is tolerated: a leading byte-order mark, prose before and after the object, //
// comments, trailing commas, a quoted number and null metadata. The .txt suffix is accepted in the
// plain flow.
TEST_F(ManifestCommand, HandEditedManifestLoads) {
  const auto path = data_ / "edited.txt";
  write_file(path, "\xEF\xBB\xBFManifest for batch 7 (see notes below)\n"
                   "{\n"
                   "  // identity\n"
                   "  \"dataset\": {\"base_info\": {\"dataset_id\": \"d1\", \"dataset_name\": \"n\",\n"
                   "    \"modal_type\": \" TimeSeries \", \"data_scale\": {\"min\": \"10\", \"max\": 10,},\n"
                   "    \"data_scale_unit\": \"gb\"}, \"metadata\": null},  // no schema yet\n"
                   "  \"security\": {\"public_key\": \"k\"},\n"
                   "  \"client\": {\"name\": \"c\", \"version\": \"1\"},\n"
                   "}\n"
                   "end of manifest\n");
  const auto result = run_corvane({"manifest", path.string()}, env());
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const auto doc = nlohmann::ordered_json::parse(result.out);
  // Normalisation trims and lowercases modal_type and uppercases the unit. It also fills a missing
  // description with "" and a missing tolerance with 0.0, and turns null metadata into an empty
  // array.
  EXPECT_EQ(doc["dataset"]["base_info"]["modal_type"], "timeseries");
  EXPECT_EQ(doc["dataset"]["base_info"]["data_scale_unit"], "GB");
  EXPECT_EQ(doc["dataset"]["base_info"]["description"], "");
  EXPECT_EQ(doc["dataset"]["metadata"], nlohmann::ordered_json::array());
  EXPECT_NE(result.out.find("\"file_corruption_tolerance\": 0.0"), std::string::npos);
}

// Each case must exit 2 with empty standard output and a non-empty standard error that starts with
// its prefix. An empty prefix requires only that some message appears.
TEST_F(ManifestCommand, FailuresPrintTheirTextAndExitTwo) {
  write_file(data_ / "plain.json", R"({"dataset": {}})");
  write_file(data_ / "secret.ENC", "x");
  write_file(data_ / "secret.enc", "x");
  write_file(data_ / "broken.json", "{\"a\": [1, 2}");
  write_file(data_ / "open.json", "{\"a\": 1");
  write_file(data_ / "bad.json", "{'a': 1}");
  struct Case {
    std::vector<std::string> args;
    std::string err_prefix;
  };
  // Suffix rules: the plain flow wants .json and refuses .ENC, while --crypto wants .enc. The next
  // three cases are an unbalanced bracket, an object never closed, and single-quoted keys, which
  // get a line and column.
  const Case cases[] = {
      {{"manifest", (data_ / "secret.ENC").string()}, "非加密流程请使用 .json 配置文件\n"},
      {{"manifest", "--crypto", (data_ / "plain.json").string()}, "加密流程要求配置文件后缀为 .enc\n"},
      {{"manifest", (data_ / "broken.json").string()}, "invalid json-like content\n"},
      {{"manifest", (data_ / "open.json").string()}, "no complete json object/array found\n"},
      {{"manifest", (data_ / "bad.json").string()}, "parse error at line 1, column 2"},
      {{"manifest", (data_ / "plain.json").string()}, "3 validation errors for PlatformConfig\n"},
      {{"manifest", (data_ / "missing.json").string()}, ""},
      {{"manifest", "--crypto", (data_ / "secret.enc").string()}, ""},  // not SM4 ciphertext
  };
  for (const auto& c : cases) {
    const auto result = run_corvane(c.args, env());
    EXPECT_EQ(result.exit_code, 2) << c.args.back();
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(result.err.empty()) << c.args.back();
    EXPECT_EQ(result.err.rfind(c.err_prefix, 0), 0u) << c.args.back() << ": " << result.err;
  }
}

}  // namespace
}  // namespace corvane
