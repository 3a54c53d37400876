/*
 * Exercises validation, writing back and file loading of the platform manifest. Validation cases
 * start from valid_document, change one field through a JSON pointer, and compare either the
 * resulting config or the exact violation list; violations_of also checks that what() agrees with
 * that list. File cases write into the fixture's TempDir and compare error texts through
 * load_error. The file-type cases run each load on another thread with a time limit, and compare
 * the process's read byte counts to show that refused files are neither waited on nor read.
 */
#include "model/platform_manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/crypto_bridge.h"
#include "core/platform/platform.h"
#include "support/manifest_documents.h"
#include "support/test_support.h"

namespace corvane::model {

// Readable failure output for violation lists.
void PrintTo(const ManifestViolation& v, std::ostream* os) {
  *os << "{" << v.location << ": " << v.message << "}";
}

namespace {

using core::Json;
using corvane::testing::kHandEditedManifest;
using corvane::testing::TempDir;
using corvane::testing::write_file;
using ::testing::StartsWith;

// A minimal valid document that the validation cases below change one field at a time.
Json valid_document() {
  // Every required field is present and every optional one absent, so a case that changes one
  // field sees defaults elsewhere. The two children give paths such as
  // "dataset.metadata.0.children.1".
  return Json::parse(R"({
    "dataset": {
      "base_info": {
        "dataset_id": "ds-1", "dataset_name": "demo", "modal_type": "image",
        "data_scale": {"min": 1, "max": 2}, "data_scale_unit": "MB"
      },
      "metadata": [
        {"ename": "root", "data_type": 6, "children": [{"ename": "a", "data_type": 1}, {"ename": "b", "data_type": 1}]}
      ]
    },
    "security": {"public_key": "PEM"},
    "client": {"name": "platform", "version": "1.0"}
  })");
}

// Mirrors the text ManifestValidationError builds: the count with singular or plural, then a
// location line and an indented message per violation.
std::string error_text(const std::vector<ManifestViolation>& violations) {
  std::string text = std::to_string(violations.size()) +
                     (violations.size() == 1 ? " validation error" : " validation errors") +
                     " for PlatformConfig";
  for (const auto& v : violations) text += "\n" + v.location + "\n  " + v.message;
  return text;
}

// An empty result means the document passed; any other exception escapes and fails the calling
// test.
std::vector<ManifestViolation> violations_of(const Json& document) {
  try {
    validate_platform_config(document);
  } catch (const ManifestValidationError& e) {
    // Ties what() to violations(), so each list comparison also checks the message format.
    EXPECT_EQ(e.what(), error_text(e.violations()));
    return e.violations();
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Validation

TEST(ManifestValidationTest, NormalisesValuesAndFillsDefaults) {
  // The hand-edited text goes through the lenient reader first, as a loaded file does.
  const PlatformConfig config = validate_platform_config(loads_relaxed_json(kHandEditedManifest));
  const BaseInfo& b = config.dataset.base_info;
  EXPECT_EQ(b.dataset_id, "ds-001");
  EXPECT_EQ(b.dataset_name, "示例数据集");
  EXPECT_EQ(b.modal_type, "timeseries");
  EXPECT_EQ(b.data_scale_unit, "GB");
  EXPECT_EQ(b.data_scale, (DataScale{10.0, 20.0}));
  // A tolerance given in the file is kept; the absent duplication tolerance defaults to 0.0.
  EXPECT_EQ(b.file_corruption_tolerance, 0.05);
  EXPECT_EQ(b.data_duplication_tolerance, 0.0);

  ASSERT_EQ(config.dataset.metadata.size(), 2U);
  const MetadataField& id = config.dataset.metadata[0];
  EXPECT_EQ(id.ename, "id");
  // Optional strings absent from the file become empty strings without a violation.
  EXPECT_EQ(id.cname, "");
  EXPECT_EQ(id.is_require, 1);
  EXPECT_EQ(id.remark, "keys {a, b}");
  EXPECT_FALSE(id.valueRange.has_value());
  EXPECT_TRUE(id.children.empty());
  const MetadataField& meta = config.dataset.metadata[1];
  EXPECT_EQ(meta.data_type, 6);
  EXPECT_EQ(meta.is_require, 0);
  // valueRange keeps the object exactly as written in the file.
  EXPECT_EQ(meta.valueRange, Json::parse(R"({"max_len": 8})"));
  ASSERT_EQ(meta.children.size(), 1U);
  EXPECT_EQ(meta.children[0].ename, "lang");
  EXPECT_EQ(meta.children[0].data_type, 1);

  EXPECT_EQ(config.security.public_key, "-----BEGIN PUBLIC KEY-----\nMFkw\n-----END PUBLIC KEY-----");
  EXPECT_EQ(config.client, (ClientConfig{"platform", "1.2.0"}));
}

// Each case replaces one value in a fresh valid document and checks the resulting config. A
// validation error becomes a test failure that carries its message.
TEST(ManifestValidationTest, AcceptedValueKinds) {
  struct Case {
    std::string pointer;
    Json value;
    std::function<bool(const PlatformConfig&)> holds;
  };
  const auto base = [](const PlatformConfig& c) -> const BaseInfo& { return c.dataset.base_info; };
  const auto field = [](const PlatformConfig& c) -> const MetadataField& { return c.dataset.metadata.at(0); };
  // Surrounding space of several kinds, tab included, is stripped before lower-casing. Numeric
  // strings with spaces, exponents or a leading dot are read as numbers, and "1e-400" is accepted
  // as 0.0 though "1e400" is refused in the next test. Tolerances 0 and 1 lie inside the range. A
  // null or object metadata yields no fields. Integral floats and "8.00" pass as integers, the
  // largest signed 64-bit value is kept, and an unknown key is ignored.
  const std::vector<Case> cases = {
      {"/dataset/base_info/modal_type", "\xE3\x80\x80 TimeSeries\t\xC2\xA0",
       [&](auto& c) { return base(c).modal_type == "timeseries"; }},
      {"/dataset/base_info/modal_type", "3D", [&](auto& c) { return base(c).modal_type == "3d"; }},
      {"/dataset/base_info/data_scale_unit", " gb ",
       [&](auto& c) { return base(c).data_scale_unit == "GB"; }},
      {"/dataset/base_info/data_scale", Json::parse(R"({"min": "10", "max": 10})"),
       [&](auto& c) {
         return base(c).data_scale == DataScale{10.0, 10.0};
       }},
      {"/dataset/base_info/data_scale", Json::parse(R"({"min": " -2.5e1 ", "max": ".5"})"),
       [&](auto& c) {
         return base(c).data_scale == DataScale{-25.0, 0.5};
       }},
      {"/dataset/base_info/data_scale/min", "1e-400", [&](auto& c) { return base(c).data_scale.min == 0.0; }},
      {"/dataset/base_info/file_corruption_tolerance", 0,
       [&](auto& c) { return base(c).file_corruption_tolerance == 0.0; }},
      {"/dataset/base_info/file_corruption_tolerance", 1,
       [&](auto& c) { return base(c).file_corruption_tolerance == 1.0; }},
      {"/dataset/base_info/data_duplication_tolerance", "0.25",
       [&](auto& c) { return base(c).data_duplication_tolerance == 0.25; }},
      {"/dataset/metadata", nullptr, [](auto& c) { return c.dataset.metadata.empty(); }},
      {"/dataset/metadata", Json::parse(R"({"ename": "x", "data_type": 1})"),
       [](auto& c) { return c.dataset.metadata.empty(); }},
      {"/dataset/metadata/0/data_type", 3.0, [&](auto& c) { return field(c).data_type == 3; }},
      {"/dataset/metadata/0/data_type", " -7 ", [&](auto& c) { return field(c).data_type == -7; }},
      {"/dataset/metadata/0/data_type", "8.00", [&](auto& c) { return field(c).data_type == 8; }},
      {"/dataset/metadata/0/is_require", "1", [&](auto& c) { return field(c).is_require == 1; }},
      {"/dataset/metadata/0/is_require", 9223372036854775807LL,
       [&](auto& c) { return field(c).is_require == 9223372036854775807LL; }},
      {"/dataset/metadata/0/valueRange", nullptr, [&](auto& c) { return !field(c).valueRange; }},
      {"/dataset/metadata/0/children", Json::array(), [&](auto& c) { return field(c).children.empty(); }},
      {"/dataset/base_info/extra_key", 42, [](auto&) { return true; }},
  };
  for (const auto& c : cases) {
    Json doc = valid_document();
    // Assigning through a JSON pointer replaces the value, creating the key where it is missing.
    doc[Json::json_pointer(c.pointer)] = c.value;
    try {
      EXPECT_TRUE(c.holds(validate_platform_config(doc))) << c.pointer << " = " << c.value.dump();
    } catch (const ManifestValidationError& e) {
      ADD_FAILURE() << c.pointer << " = " << c.value.dump() << ": " << e.what();
    }
  }
}

// Each case must produce exactly one violation with the given location and message, since every
// other field stays valid.
TEST(ManifestValidationTest, EachRuleReportsItsLocationAndMessage) {
  struct Case {
    std::string pointer;
    std::optional<Json> value;  // nothing: the key is removed
    std::string location, message;
  };
  const std::string required = "Field required";
  const std::string need_string = "Input should be a valid string";
  const std::string need_number = "Input should be a valid number";
  const std::string need_integer = "Input should be a valid integer";
  const std::string need_object = "Input should be an object";
  const std::string need_list = "Input should be a valid list";
  // Null behaves differently by field. An optional string or a tolerance set to null is refused
  // rather than treated as absent, while a null valueRange is absence. children that is null or an
  // object is refused, although metadata that is null or an object is accepted.
  // 9223372036854775808 is one past the largest signed 64-bit value.
  const std::vector<Case> cases = {
      {"/dataset/base_info/dataset_id", 123, "dataset.base_info.dataset_id", need_string},
      {"/dataset/base_info/dataset_name", std::nullopt, "dataset.base_info.dataset_name", required},
      {"/dataset/base_info/description", nullptr, "dataset.base_info.description", need_string},
      {"/dataset/base_info/modal_type", "movie", "dataset.base_info.modal_type",
       "modal_type must be one of text/image/audio/video/3D/timeSeries/science/other/multimodal"},
      {"/dataset/base_info/modal_type", std::nullopt, "dataset.base_info.modal_type", required},
      {"/dataset/base_info/modal_type", Json::array({"image"}), "dataset.base_info.modal_type", need_string},
      {"/dataset/base_info/data_scale_unit", "KB", "dataset.base_info.data_scale_unit",
       "data_scale_unit must be one of MB/GB/TB"},
      {"/dataset/base_info/data_scale", "big", "dataset.base_info.data_scale", need_object},
      {"/dataset/base_info/data_scale", std::nullopt, "dataset.base_info.data_scale", required},
      {"/dataset/base_info/data_scale", Json::parse(R"({"min": 5, "max": 4})"),
       "dataset.base_info.data_scale", "data_scale.min cannot be greater than data_scale.max"},
      {"/dataset/base_info/data_scale/max", std::nullopt, "dataset.base_info.data_scale.max", required},
      {"/dataset/base_info/data_scale/min", true, "dataset.base_info.data_scale.min", need_number},
      {"/dataset/base_info/data_scale/min", "ten", "dataset.base_info.data_scale.min",
       "Input should be a valid number, unable to parse string as a number"},
      {"/dataset/base_info/data_scale/min", "nan", "dataset.base_info.data_scale.min",
       "Input should be a valid number, unable to parse string as a number"},
      {"/dataset/base_info/data_scale/min", "1e400", "dataset.base_info.data_scale.min",
       "Input should be a finite number"},
      {"/dataset/base_info/data_scale/max", "", "dataset.base_info.data_scale.max",
       "Input should be a valid number, unable to parse string as a number"},
      {"/dataset/base_info/file_corruption_tolerance", 1.01, "dataset.base_info.file_corruption_tolerance",
       "tolerance must be between 0 and 1"},
      {"/dataset/base_info/data_duplication_tolerance", -0.1, "dataset.base_info.data_duplication_tolerance",
       "tolerance must be between 0 and 1"},
      {"/dataset/base_info/data_duplication_tolerance", nullptr,
       "dataset.base_info.data_duplication_tolerance", need_number},
      {"/dataset/base_info", std::nullopt, "dataset.base_info", required},
      {"/dataset/metadata", 7, "dataset.metadata", need_list},
      {"/dataset/metadata", Json::array({1}), "dataset.metadata.0", need_object},
      {"/dataset/metadata/0/children", nullptr, "dataset.metadata.0.children", need_list},
      {"/dataset/metadata/0/children", Json::object(), "dataset.metadata.0.children", need_list},
      {"/dataset/metadata/0/children/1/ename", std::nullopt, "dataset.metadata.0.children.1.ename", required},
      {"/dataset/metadata/0/children/1/children", Json::parse(R"([{"data_type": 1}])"),
       "dataset.metadata.0.children.1.children.0.ename", required},
      {"/dataset/metadata/0/cname", 5, "dataset.metadata.0.cname", need_string},
      {"/dataset/metadata/0/data_type", 1.5, "dataset.metadata.0.data_type",
       "Input should be a valid integer, got a number with a fractional part"},
      {"/dataset/metadata/0/data_type", "1.5", "dataset.metadata.0.data_type",
       "Input should be a valid integer, got a number with a fractional part"},
      {"/dataset/metadata/0/data_type", "one", "dataset.metadata.0.data_type",
       "Input should be a valid integer, unable to parse string as an integer"},
      {"/dataset/metadata/0/data_type", true, "dataset.metadata.0.data_type", need_integer},
      {"/dataset/metadata/0/data_type", 9223372036854775808ULL, "dataset.metadata.0.data_type",
       "Input should be a valid integer, got a number out of range"},
      {"/dataset/metadata/0/data_type", "-9223372036854775809", "dataset.metadata.0.data_type",
       "Input should be a valid integer, got a number out of range"},
      {"/dataset/metadata/0/data_type", std::nullopt, "dataset.metadata.0.data_type", required},
      {"/dataset/metadata/0/is_require", nullptr, "dataset.metadata.0.is_require", need_integer},
      {"/dataset/metadata/0/valueRange", "1-10", "dataset.metadata.0.valueRange", need_object},
      {"/dataset/metadata/0/valueRange", Json::array(), "dataset.metadata.0.valueRange", need_object},
      {"/security", std::nullopt, "security", required},
      {"/security/public_key", nullptr, "security.public_key", need_string},
      {"/client", Json::array(), "client", need_object},
      {"/client/version", 1, "client.version", need_string},
  };
  for (const auto& c : cases) {
    Json doc = valid_document();
    const Json::json_pointer pointer(c.pointer);
    if (c.value) {
      doc[pointer] = *c.value;
    } else {
      // Removes the last pointer segment from its parent object, making the key absent.
      doc[pointer.parent_pointer()].erase(pointer.back());
    }
    EXPECT_EQ(violations_of(doc), (std::vector<ManifestViolation>{{c.location, c.message}})) << c.pointer;
  }
}

// A string holding "{}" is still a string, so it fails at the root like an array or null, and no
// nested key is reached.
TEST(ManifestValidationTest, NonObjectDocumentsFailAtTheRoot) {
  for (const Json& doc : {Json::array(), Json::parse(R"([{"dataset": {}}])"), Json(nullptr), Json("{}")}) {
    EXPECT_EQ(violations_of(doc), (std::vector<ManifestViolation>{{"<root>", "Input should be an object"}}));
  }
  // An empty object reports the three top-level fields in declaration order.
  EXPECT_EQ(violations_of(Json::object()), (std::vector<ManifestViolation>{{"dataset", "Field required"},
                                                                           {"security", "Field required"},
                                                                           {"client", "Field required"}}));
}

// Two violations give the plural header, and they appear in visit order.
TEST(ManifestValidationTest, CollectsEveryViolationInFieldOrder) {
  Json doc = valid_document();
  doc["dataset"]["base_info"]["modal_type"] = "Movie";
  doc["dataset"]["base_info"]["data_scale"] = Json::parse(R"({"min": 5, "max": 4})");
  try {
    validate_platform_config(doc);
    FAIL() << "no error";
  } catch (const ManifestValidationError& e) {
    EXPECT_STREQ(e.what(),
                 "2 validation errors for PlatformConfig\n"
                 "dataset.base_info.modal_type\n"
                 "  modal_type must be one of text/image/audio/video/3D/timeSeries/science/other/multimodal\n"
                 "dataset.base_info.data_scale\n"
                 "  data_scale.min cannot be greater than data_scale.max");
  }

  // Violations across every record; the range check is skipped because `min` itself is invalid.
  doc = valid_document();
  // Edits at every level of the document; the expected list follows visit order, not the order of
  // these edits.
  auto& base = doc["dataset"]["base_info"];
  base.erase("dataset_id");
  base["data_scale"] = Json::parse(R"({"min": "x", "max": -1})");
  base["data_scale_unit"] = "kb";
  base["file_corruption_tolerance"] = 2;
  base["data_duplication_tolerance"] = -1;
  doc["dataset"]["metadata"][0]["children"][0]["data_type"] = "a";
  // A null children value is refused as not a list rather than taken as no children.
  doc["dataset"]["metadata"][0]["children"][1]["children"] = nullptr;
  // A string appended as the second metadata item is reported at index 1.
  doc["dataset"]["metadata"].push_back("loose");
  doc["security"] = nullptr;
  doc["client"].erase("name");
  EXPECT_EQ(violations_of(doc),
            (std::vector<ManifestViolation>{
                {"dataset.base_info.dataset_id", "Field required"},
                {"dataset.base_info.data_scale.min",
                 "Input should be a valid number, unable to parse string as a number"},
                {"dataset.base_info.data_scale_unit", "data_scale_unit must be one of MB/GB/TB"},
                {"dataset.base_info.file_corruption_tolerance", "tolerance must be between 0 and 1"},
                {"dataset.base_info.data_duplication_tolerance", "tolerance must be between 0 and 1"},
                {"dataset.metadata.0.children.0.data_type",
                 "Input should be a valid integer, unable to parse string as an integer"},
                {"dataset.metadata.0.children.1.children", "Input should be a valid list"},
                {"dataset.metadata.1", "Input should be an object"},
                {"security", "Input should be an object"},
                {"client.name", "Field required"},
            }));
}

TEST(ManifestValidationTest, DeepChildrenWithinTheNestingLimit) {
  // 200 levels of children: 400 levels of brackets, below the reader's cap.
  std::string text;
  for (int i = 0; i < 200; ++i) text += R"({"ename": "f", "data_type": 6, "children": [)";
  text += R"({"ename": "leaf", "data_type": 1})";
  for (int i = 0; i < 200; ++i) text += "]}";
  Json doc = valid_document();
  // The deep chain goes through the lenient reader so its nesting cap applies, and the config must
  // keep all 200 levels.
  doc["dataset"]["metadata"] = Json::array({loads_relaxed_json(text)});
  const PlatformConfig config = validate_platform_config(doc);
  const MetadataField* node = &config.dataset.metadata[0];
  int depth = 0;
  while (!node->children.empty()) {
    node = &node->children[0];
    ++depth;
  }
  EXPECT_EQ(depth, 200);
  EXPECT_EQ(node->ename, "leaf");
  // The deep config survives writing back and validating again unchanged.
  EXPECT_EQ(validate_platform_config(to_json(config)), config);
}

// ---------------------------------------------------------------------------------------------
// Writing back

TEST(ManifestJsonTest, WritesEveryFieldInOrderWithFloatNumbers) {
  // Values given as strings or with spaces are written in their normalised forms: min "10" as
  // 10.0, " Image " as "image", data_type "6" as 6.
  Json doc = valid_document();
  doc["dataset"]["base_info"]["data_scale"] = Json::parse(R"({"min": "10", "max": 20})");
  doc["dataset"]["base_info"]["modal_type"] = " Image ";
  doc["dataset"]["metadata"] = Json::parse(
      R"([{"ename": "o", "data_type": "6", "valueRange": {"k": [1, 2]}, "children": [{"ename": "c", "data_type": 1}]}])");
  const PlatformConfig config = validate_platform_config(doc);
  EXPECT_EQ(
      core::dump_json(to_json(config)),
      R"({"dataset": {"base_info": {"dataset_id": "ds-1", "dataset_name": "demo", "description": "", )"
      R"("modal_type": "image", "data_scale": {"min": 10.0, "max": 20.0}, "data_scale_unit": "MB", )"
      R"("file_corruption_tolerance": 0.0, "data_duplication_tolerance": 0.0}, )"
      R"("metadata": [{"ename": "o", "cname": "", "data_type": 6, "is_require": 0, "desc": "", "remark": "", )"
      R"("valueRange": {"k": [1, 2]}, "children": [{"ename": "c", "cname": "", "data_type": 1, )"
      R"("is_require": 0, "desc": "", "remark": "", "valueRange": null, "children": []}]}]}, )"
      R"("security": {"public_key": "PEM"}, "client": {"name": "platform", "version": "1.0"}})");
  // The written form validates back to the same configuration.
  EXPECT_EQ(validate_platform_config(to_json(config)), config);
  // The hand-edited manifest also comes back as an equal config after writing and validating
  // again.
  EXPECT_EQ(
      validate_platform_config(loads_relaxed_json(kHandEditedManifest)),
      validate_platform_config(to_json(validate_platform_config(loads_relaxed_json(kHandEditedManifest)))));
}

// ---------------------------------------------------------------------------------------------
// Loading files

// Any well-formed key: the files decrypted under it in these tests are no real manifests.
const core::Sm4Key kTestSm4{"0123456789abcdef", "00112233445566778899aabbccddeeff"};

// write places a file in the fixture's TempDir and returns its path.
class ManifestFileTest : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& name, const std::string& content) {
    const auto path = dir_ / name;
    write_file(path, content);
    return path;
  }
  // Returns the message of any exception, so every error type is compared by text alone.
  static std::string load_error(const std::filesystem::path& path, bool use_crypto) {
    try {
      (void)load_platform_config(path, use_crypto, kTestSm4);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(loaded)";
  }
  TempDir dir_;
};

// The suffix is compared without regard to case, and only the last extension counts.
TEST_F(ManifestFileTest, FlowAndSuffixRules) {
  const std::string plain_only = "非加密流程请使用 .json 配置文件";
  const std::string crypto_only = "加密流程要求配置文件后缀为 .enc";
  struct Case {
    std::string name;
    bool use_crypto;
    std::string outcome;  // "(loaded)" or the error text
  };
  const std::vector<Case> cases = {
      {"manifest.json", false, "(loaded)"},
      {"manifest.txt", false, "(loaded)"},
      {"manifest", false, "(loaded)"},
      {".enc", false, "(loaded)"},  // a leading dot is no extension
      {"manifest.enc.json", false, "(loaded)"},
      {"manifest.enc", false, plain_only},
      {"manifest.ENC", false, plain_only},
      {"manifest.json.Enc", false, plain_only},
      {"manifest.json", true, crypto_only},
      {"manifest.enc.txt", true, crypto_only},
      {".enc", true, crypto_only},
  };
  for (const auto& c : cases) {
    const auto path = write(c.name, kHandEditedManifest);
    EXPECT_EQ(load_error(path, c.use_crypto), c.outcome) << c.name << " crypto=" << c.use_crypto;
  }
  // The flow rule looks at the name only: it is applied before the file is touched.
  EXPECT_EQ(load_error(dir_ / "missing.ENC", false), plain_only);
  EXPECT_EQ(load_error(dir_ / "missing.json", true), crypto_only);
  // The one-argument overload loads in the plain flow.
  EXPECT_EQ(load_platform_config(dir_ / "manifest.txt").dataset.base_info.modal_type, "timeseries");
}

// The bridge is asked directly for its error on the same bytes, so the loader's message can be
// compared to it exactly.
TEST_F(ManifestFileTest, EncryptedFlowPassesTheDecryptionErrorThrough) {
  const auto path = write("manifest.Enc", "not really ciphertext");
  std::string bridge_error;
  try {
    (void)core::decrypt_manifest_file(path, kTestSm4);
  } catch (const std::exception& e) {
    bridge_error = e.what();
  }
  if (bridge_error.empty()) GTEST_SKIP() << "the crypto library decrypted a dummy file";
  EXPECT_EQ(load_error(path, true), bridge_error);
  // The error keeps its own type and is not wrapped in a ManifestReadError.
  EXPECT_THROW((void)load_platform_config(path, true, kTestSm4), core::KestrixError);
}

TEST_F(ManifestFileTest, ReadAndDecodeErrors) {
  const auto missing = dir_ / "missing.json";
  // System errors read "<path>: <description>".
  EXPECT_EQ(load_error(missing, false), missing.string() + ": No such file or directory");
  std::filesystem::create_directory(dir_ / "folder.json");
  EXPECT_EQ(load_error(dir_ / "folder.json", false),
            (dir_ / "folder.json").string() + ": Is a directory");
  EXPECT_THROW((void)load_platform_config(missing), ManifestReadError);

  struct Case {
    std::string bytes, error;
  };
  const std::string prefix = "manifest file is not valid UTF-8: cannot decode byte ";
  // Offsets count bytes, so after the three-byte "数" the truncated sequence starts at offset 3.
  const std::vector<Case> cases = {
      {"{\"a\": \"\xFF\"}", prefix + "0xff at offset 7 (invalid start byte)"},
      {"{}\xC3", prefix + "0xc3 at offset 2 (unexpected end of data)"},
      {"ab\xC0\xAF", prefix + "0xc0 at offset 2 (invalid start byte)"},           // overlong
      {"\xED\xA0\x80", prefix + "0xed at offset 0 (invalid continuation byte)"},  // surrogate
      {"\xF4\x90\x80\x80", prefix + "0xf4 at offset 0 (invalid continuation byte)"},
      {"数\xE6\x8D", prefix + "0xe6 at offset 3 (unexpected end of data)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(load_error(write("bad.json", c.bytes), false), c.error);
  }
}

// A manifest is read only from a small regular file of stored content. What is refused is refused
// before a byte of it is read (a 1 GiB file costs no memory), and nothing waits: a plain open of a
// FIFO without a writer, or a read of /proc/kmsg, would hold the caller for good.
TEST_F(ManifestFileTest, OnlySmallRegularFilesOfStoredContentAreRead) {
  namespace fs = std::filesystem;
  // resize_file gives the file its size without writing any content.
  const auto sparse = [&](const std::string& name, std::uintmax_t size) {
    const auto path = write(name, "");
    fs::resize_file(path, size);
    return path;
  };
  std::string at_limit = kHandEditedManifest;
  // Exactly MAX_MANIFEST_BYTES loads; one byte more is refused.
  at_limit.resize(MAX_MANIFEST_BYTES, ' ');
  const auto fifo = dir_ / "pipe.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  fs::create_directory(dir_ / "folder.json");
  // A link to a proc file is refused because of the file it points to, whatever its own name.
  fs::create_symlink("/proc/self/environ", dir_ / "environ.json");
  const std::string too_large = ": file too large: ";
  const std::string proc = ": not read: a file of the kernel's proc file system";

  struct Case {
    fs::path path;
    bool use_crypto;
    std::string outcome;  // "(loaded)" or the error text after the path
  };
  const std::string one_gib = too_large + "1073741824 bytes, at most 10485760 are read";
  // Size refusals state the actual size and the limit, in both flows.
  const std::vector<Case> cases = {
      {sparse("big.json", std::uintmax_t{1} << 30), false, one_gib},
      {sparse("big.enc", std::uintmax_t{1} << 30), true, one_gib},
      {write("over.json", at_limit + " "), false, too_large + "10485761 bytes, at most 10485760 are read"},
      {write("limit.json", at_limit), false, "(loaded)"},
      {write("plain.json", kHandEditedManifest), false, "(loaded)"},
      {fifo, false, ": not a regular file"},
      {"/dev/null", false, ": not a regular file"},
      {dir_ / "folder.json", false, ": Is a directory"},
      {"/proc/self/status", false, proc},
      {dir_ / "environ.json", false, proc},
      {"/proc/kmsg", false, proc},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    if (!fs::exists(c.path)) continue;  // /proc/kmsg where the kernel has none
    // Counts the process's read bytes before and after the load. A refused file may cost at most
    // 64 KiB of reading, far below the 1 GiB files.
    const auto read_before = core::platform::process_bytes_read();
    // Running the load on another thread lets a wait be detected instead of hanging the test.
    auto pending = std::async(std::launch::async, [&] { return load_error(c.path, c.use_crypto); });
    if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the load waits";
      // A non-blocking writer on the FIFO releases a reader stuck in its open, so the thread can
      // end.
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // lets a reader held on the FIFO go
      if (writer >= 0) ::close(writer);
    }
    const std::string outcome = pending.get();
    const auto read_after = core::platform::process_bytes_read();
    if (c.outcome == "(loaded)") {
      EXPECT_EQ(outcome, c.outcome);
      continue;
    }
    EXPECT_EQ(outcome, c.path.string() + c.outcome);
    // process_bytes_read may give nothing, and the read check is then skipped.
    if (read_before && read_after) {
      EXPECT_LT(*read_after - *read_before, 64 * 1024) << "the file was read";
    }
  }
  // A size refusal in the plain overload is a ManifestReadError too.
  EXPECT_THROW((void)load_platform_config(dir_ / "big.json"), ManifestReadError);
}

TEST_F(ManifestFileTest, ReaderAndValidationErrorsPassThrough) {
  // An apostrophe in free text before the document breaks the reader, and the reader's message
  // passes through.
  const std::string apostrophe = "The platform's manifest\n" + kHandEditedManifest.substr(6);
  EXPECT_THAT(load_error(write("a.json", apostrophe), false), StartsWith("parse error at line "));
  EXPECT_EQ(load_error(write("b.json", "{\"dataset\": [1}"), false), "invalid json-like content");
  EXPECT_EQ(load_error(write("c.json", "{\"dataset\": {}"), false), "no complete json object/array found");
  // A top-level array parses but fails validation at the root.
  EXPECT_EQ(load_error(write("d.json", "[{}]"), false),
            "1 validation error for PlatformConfig\n<root>\n  Input should be an object");
  Json doc = valid_document();
  doc["dataset"]["base_info"]["dataset_id"] = 42;
  // The validation error keeps its type through the loader.
  EXPECT_THROW((void)load_platform_config(write("e.json", doc.dump())), ManifestValidationError);
}

}  // namespace

}  // namespace corvane::model
