// Verdicts of `corvane check` on the kind of rules and folders real manifests and datasets carry:
// pattern rules in the manifests' dialect, integers beyond 2^53 and 64 bits, file names that are
// not UTF-8.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace corvane {
namespace {

using testing::run_corvane;
using testing::write_file;

// Same pattern as the other command fixtures: each test's app data stays under its own temporary
// folder.
class CheckVerdicts : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() const { return {{"APP_DATA_DIR", (work_ / "app").string()}}; }
  testing::TempDir work_;
};

TEST_F(CheckVerdicts, PatternsAndBigNumbersGiveTheManifestDialectsVerdicts) {
  const std::string metadata = R"([
    {"ename": "name", "data_type": 1, "is_require": 0, "valueRange": {"type": "pattern", "value": "^[\\u4e00-\\u9fa5]+$"}},
    {"ename": "code", "data_type": 1, "is_require": 0, "valueRange": {"type": "pattern", "value": "[0-9]{,3}"}},
    {"ename": "text", "data_type": 1, "is_require": 0, "valueRange": {"type": "pattern", "value": "(\\w|\\s)*"}},
    {"ename": "big", "data_type": 2, "is_require": 0, "valueRange": {"maximum": 9223372036854775807}},
    {"ename": "near", "data_type": 3, "is_require": 0, "valueRange": {"maximum": 9007199254740992.0}},
    {"ename": "low", "data_type": 2, "is_require": 0, "valueRange": {"minimum": -9223372036854775808}}
  ])";
  write_file(work_ / "m.json", testing::manifest_json({}, metadata));
  std::string long_text;
  // 60,000 repeats of "ab " make a 180,000-character value. The alternation pattern must still
  // accept it without failing the line.
  for (int i = 0; i < 60'000; ++i) long_text += "ab ";
  const std::vector<std::string> lines = {
      R"({"name": "中文", "code": "12", "big": 9223372036854775807, "near": 9007199254740992, "low": -9223372036854775808})",
      R"({"text": ")" + long_text + "\"}",
      R"({"name": "中a"})",
      R"({"code": "1234"})",
      R"({"big": 9223372036854775808})",
      R"({"near": 9007199254740993})",
      R"({"low": -9223372036854775809})",
  };
  std::string jsonl;
  for (const auto& line : lines) jsonl += line + "\n";
  write_file(work_ / "data" / "r.jsonl", jsonl);

  const auto result =
      run_corvane({"check", (work_ / "m.json").string(), (work_ / "data").string(), "--json"}, env());
  // Exit 1: the task finishes, but with a failing verdict.
  ASSERT_EQ(result.exit_code, 1) << result.err;
  const auto out = nlohmann::json::parse(result.out);
  const auto report = nlohmann::json::parse(testing::read_file(out["result_file_path"].get<std::string>()));
  const auto& schema = report["metric_details"]["metadata_verify"];
  EXPECT_EQ(schema["error_details"],
            nlohmann::json({"r.jsonl:3", "r.jsonl:4", "r.jsonl:5", "r.jsonl:6", "r.jsonl:7"}))
      << schema.dump();
}

// A name that is not UTF-8 is not a finding. It fails the whole task with exit 2, and the message
// shows the dataset-relative path with the bad byte escaped as \xff.
TEST_F(CheckVerdicts, AFileNameThatIsNotUtf8FailsTheTaskNamingIt) {
  write_file(work_ / "data" / "a.txt", "abc");
  write_file(work_ / "data" / "sub" / "b\xff.txt", "abc");
  write_file(work_ / "m.json", testing::manifest_json());
  const auto result = run_corvane({"check", (work_ / "m.json").string(), (work_ / "data").string()}, env());
  EXPECT_EQ(result.exit_code, 2) << result.err;
  EXPECT_NE(result.out.find("failed\ntask execution failed: file name is not valid UTF-8: sub/b\\xff.txt"),
            std::string::npos)
      << result.out;
}

}  // namespace
}  // namespace corvane
