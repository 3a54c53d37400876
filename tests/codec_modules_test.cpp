// The heavy codec libraries (GDCM in the DICOM module, libheif with its codecs) are loaded by a
// check only when its dataset holds a file that needs them; their verdicts are the same either way.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/media_fixtures.h"
#include "support/test_support.h"

namespace corvane {
namespace {

using testing::run_corvane;
using testing::write_file;

struct CheckRun {
  std::string loaded;  // the loader's trace: every library the check loaded
  nlohmann::json corruption;
};

// A check of `dataset` as images, with the dynamic loader naming each library it opens.
CheckRun check_images(const testing::TempDir& work, const std::string& dataset) {
  write_file(work / "m.json", testing::manifest_json({{"modal_type", "\"image\""}}));
  const auto result = run_corvane({"check", (work / "m.json").string(), (work / dataset).string(), "--json"},
                                  {{"APP_DATA_DIR", (work / ("app-" + dataset)).string()}, {"LD_DEBUG", "files"}});
  EXPECT_NE(result.exit_code, 2) << result.err;
  const auto out = nlohmann::json::parse(result.out.substr(result.out.find('{')));
  const auto report = nlohmann::json::parse(testing::read_file(out["result_file_path"].get<std::string>()));
  return {result.err, report["metric_details"]["file_corruption"]};
}

TEST(CodecModules, LoadedOnlyForTheFilesThatNeedThem) {
  testing::TempDir work;
  std::filesystem::create_directories(work / "plain");
  std::filesystem::create_directories(work / "heavy");
  testing::write_png(work / "plain" / "a.png", 16, 16);
  testing::write_jpeg(work / "plain" / "b.jpg", 16, 16);
  const CheckRun plain = check_images(work, "plain");
  EXPECT_EQ(plain.loaded.find("libgdcm"), std::string::npos);
  EXPECT_EQ(plain.loaded.find("libcorvane_dicom"), std::string::npos);
  EXPECT_EQ(plain.loaded.find("libheif"), std::string::npos);
  EXPECT_EQ(plain.corruption["verify_detail"]["corrupted_count"], 0) << plain.corruption;

  testing::write_png(work / "heavy" / "a.png", 16, 16);
  testing::write_dicom(work / "heavy" / "scan.dcm", 16, 16, 1, "jpegls");
  testing::write_dicom_short_pixel_data(work / "heavy" / "short.dcm");
  testing::write_heif(work / "heavy" / "photo.heic", 64, 64, testing::HeifCodec::HEVC);
  const CheckRun heavy = check_images(work, "heavy");
  EXPECT_NE(heavy.loaded.find("libcorvane_dicom.so"), std::string::npos);
  EXPECT_NE(heavy.loaded.find("libgdcmMSFF"), std::string::npos);
  EXPECT_NE(heavy.loaded.find("libheif.so"), std::string::npos);
  // The module's verdicts: the short pixel data is damage, the rest decodes.
  EXPECT_EQ(heavy.corruption["verify_detail"]["corrupted_count"], 1) << heavy.corruption;
  EXPECT_EQ(heavy.corruption["verify_detail"]["unknown_count"], 0) << heavy.corruption;
  EXPECT_NE(heavy.corruption.dump().find("short.dcm"), std::string::npos) << heavy.corruption;
}

}  // namespace
}  // namespace corvane
