// `corvane check` on folders of real media: every check runs, clean media pass, and each damaged
// or mislabelled file gets its verdict in the report and the stored results.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "store/task_store.h"
#include "support/av_fixtures.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::write_file;

// Each test gets its own temporary folder: the media tree the check scans lies in data_, while the
// manifest, the app data folder and its database lie beside it under work_.
class MediaCheck : public ::testing::Test {
 protected:
  // Builds a clean tree with audio, video, image, DICOM and text files, so every modality the
  // multimodal check reports is present at least once.
  void SetUp() override {
    // write_av_fixture chooses its encoder from the suffix, so each name here needs a recipe; it
    // creates its own parent folders.
    for (const char* name : {"audio/a.wav", "audio/b.mp3", "audio/c.flac", "video/d.mp4", "video/e.mkv"})
      testing::write_av_fixture(data_ / name, 1.0);
    // The image and DICOM writers are given their folders here, unlike the ffmpeg-based writer
    // above.
    fs::create_directories(data_ / "images");
    fs::create_directories(data_ / "dicom");
    testing::write_jpeg(data_ / "images/f.jpg", 320, 240);
    testing::write_png(data_ / "images/g.png", 64, 48);
    testing::write_gif(data_ / "images/h.gif", 32, 32, 3);
    testing::write_tiff(data_ / "images/i.tif", 64, 64, 2);
    testing::write_webp(data_ / "images/j.webp", 64, 48, testing::WebpKind::LOSSY);
    testing::write_dicom(data_ / "dicom/k.dcm", 32, 32, 2);
    write_file(data_ / "notes.txt", "a note\n");
  }

  // The manifest's modal_type is quoted here into a JSON string literal; APP_DATA_DIR sends the
  // run's store to work_/app, the folder findings() later opens.
  testing::CommandResult check(const std::string& modal_type) {
    write_file(work_ / "m.json", testing::manifest_json({{"modal_type", "\"" + modal_type + "\""},
                                                         {"data_scale", "{\"min\": 0, \"max\": 100}"}}));
    return testing::run_corvane({"check", (work_ / "m.json").string(), data_.string(), "--json"},
                                {{"APP_DATA_DIR", (work_ / "app").string()}});
  }

  // (file, code) of every stored issue of one check.
  std::vector<std::string> findings(const std::string& task_id, const std::string& check_code) {
    // Opens the database the last check() run wrote to.
    store::Session session(work_ / "app" / "checker.db");
    std::vector<std::string> out;
    // Issues are matched to the wanted check through module_result_id; the full issue list is read
    // again for each matching module.
    for (const auto& module : session.module_results(task_id)) {
      if (module.check_code != check_code) continue;
      for (const auto& issue : session.issues(task_id))
        if (issue.module_result_id == module.id) out.push_back(issue.file_path.value_or("") + " " + issue.issue_code);
    }
    // Sorted so the comparisons do not depend on the order the store returns rows in.
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::TempDir work_;
  fs::path data_ = work_ / "data";
};

TEST_F(MediaCheck, CleanMediaPassEveryCheck) {
  // A clean tree must give exit code 0, four modalities and no quality or modality issues.
  const auto result = check("multimodal");
  EXPECT_EQ(result.exit_code, 0) << result.err << result.out;
  const auto out = Json::parse(result.out);
  // The JSON printed on stdout gives both the report's path and the task id used below.
  const auto report = Json::parse(testing::read_file(out["result_file_path"].get<std::string>()));
  EXPECT_EQ(report["metric_details"]["data_modal"]["verify_detail"]["modal_type"],
            Json::parse(R"(["audio", "image", "text", "video"])"));
  EXPECT_EQ(report["metric_details"]["file_corruption"]["verify_pass"], true);
  EXPECT_EQ(findings(out["task_id"], "quality"), std::vector<std::string>{});
  EXPECT_EQ(findings(out["task_id"], "modality"), std::vector<std::string>{});
}

TEST_F(MediaCheck, DamagedAndMislabelledFilesAreNamed) {
  // Each damaged file added below is expected by name in one or both finding lists; the
  // half-length copies keep valid headers but lose the rest of their data.
  fs::copy_file(data_ / "video/e.mkv", data_ / "video/cut.mkv");
  testing::truncate_to_fraction(data_ / "video/cut.mkv", 0.5);
  testing::write_png(data_ / "images/broken.png", 256, 256);
  testing::truncate_to_fraction(data_ / "images/broken.png", 0.5);
  testing::write_dicom_short_pixel_data(data_ / "dicom/short.dcm");
  testing::write_dicom_without_pixel_data(data_ / "dicom/header-only.dcm");
  fs::copy_file(data_ / "images/g.png", data_ / "images/png-named.jpg");
  fs::copy_file(data_ / "audio/a.wav", data_ / "video/wav-named.mp4");
  write_file(data_ / "video/text.mp4", "not a video\n");

  const auto result = check("multimodal");
  // Exit code 1 here, against 0 for clean media, marks that the checks found problems.
  EXPECT_EQ(result.exit_code, 1) << result.err;
  const auto task_id = Json::parse(result.out)["task_id"].get<std::string>();
  // The header-only DICOM file is expected under both modality and quality.
  EXPECT_EQ(findings(task_id, "modality"),
            (std::vector<std::string>{"dicom/header-only.dcm dicom_pixel_data_missing",
                                      "images/png-named.jpg media_format_mismatch", "video/text.mp4 media_probe_failed",
                                      "video/wav-named.mp4 media_format_mismatch"}));
  EXPECT_EQ(findings(task_id, "quality"),
            (std::vector<std::string>{"dicom/header-only.dcm dicom_pixel_data_missing",
                                      "dicom/short.dcm dicom_decode_failed", "images/broken.png image_decode_failed",
                                      "video/cut.mkv media_decode_failed", "video/text.mp4 media_decode_failed"}));
  store::Session session(work_ / "app" / "checker.db");
  for (const auto& module : session.module_results(task_id)) {
    if (module.check_code == "quality") {
      const auto metrics = Json::parse(module.metrics_json);
      // Of the five quality findings, the metrics are expected to count four files as corrupted
      // and one as unknown.
      EXPECT_EQ(metrics["corrupted_files"], 4) << module.metrics_json;
      EXPECT_EQ(metrics["unknown_files"], 1) << module.metrics_json;
      // Quality problems make that module abnormal, while the modality module is only suspicious.
      EXPECT_EQ(module.status, "abnormal");
    }
    if (module.check_code == "modality") {
      EXPECT_EQ(module.status, "suspicious");
    }
  }
}

}  // namespace
}  // namespace corvane
