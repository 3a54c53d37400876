/*
 * Drives modality::run over temporary folders through the check helper, which builds the inventory
 * from disk and, when no media context is passed, one of its own over the declared modality and
 * known_extensions(). A Run collects the result, every (done, total) progress pair and every
 * finding the check emits. The fixture folder mixes real media with a PNG under a .jpg suffix and
 * two non-media files, so one run shows each anomaly kind. The MediaContext tests use the context
 * directly to show which files it selects for probing and how cancellation ends probes in flight.
 */
#include "checks/modality_check.h"

#include <gtest/gtest.h>

#include "core/cancellation.h"
#include "inventory/file_inventory.h"
#include "media/media_context.h"
#include "support/av_fixtures.h"
#include "support/file_modes.h"
#include "support/test_support.h"

namespace corvane::checks::modality {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;
using Progress = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Handed to run as its FindingSink, so findings arrive in the order the check emits them, next to
// the returned result.
struct Run : model::FindingSink {
  model::ModuleResultDTO result;
  Progress progress;
  std::vector<model::Finding> findings;
  void add(model::Finding finding) override { findings.push_back(std::move(finding)); }
};

// Without a `context` the check runs on one of its own with the tools and pools of `media_config`.
Run check(const media::MediaConfig& media_config, const fs::path& dir, const std::string& declared,
          media::MediaInspectionContext* context = nullptr) {
  const auto inventory = inventory::build_file_inventory(dir.string());
  // The fallback context lives in an optional local so it outlives the run call, and it gets the
  // test's tools and pools through set_config before the check starts.
  std::optional<media::MediaInspectionContext> own;
  if (context == nullptr) {
    context = &own.emplace(inventory, declared, known_extensions());
    context->set_config(media_config);
  }
  Run run;
  run.result = modality::run(inventory, declared, context,
                             [&](std::int64_t done, std::int64_t total, const core::Json*) {
                               run.progress.emplace_back(done, total);
                             },
                             run);
  return run;
}

std::vector<std::string> codes(const model::ModuleResultDTO& result) {
  std::vector<std::string> out;
  for (const auto& issue : result.issues) out.push_back(issue.issue_code);
  return out;
}

// A multimodal folder of real media with mislabelled and odd files mixed in.
class ModalityCheck : public ::testing::Test {
 protected:
  // Eight files in all: five generated media fixtures, a copy of the PNG named .jpg, a .txt file
  // and a suffix-less readme; the total_files of 8 and the 1-of-8 progress below rest on this
  // count.
  void SetUp() override {
    for (const char* name : {"img/a.png", "img/b.jpg", "snd/c.wav", "snd/d.mp3", "mov/e.mp4"})
      testing::write_av_fixture(dir_ / name);
    fs::copy_file(dir_ / "img/a.png", dir_ / "img/fake.jpg");
    write_file(dir_ / "notes.txt", "hello\n");
    write_file(dir_ / "readme", "plain text\n");
  }
  testing::TestSettings settings_;
  TempDir dir_;
};

// Issue order is readme's extension issue, fake.jpg's format mismatch, then readme's unknown
// signature; format_checked_files is 7 because notes.txt is the only one of the eight not probed.
TEST_F(ModalityCheck, CountsEveryKindOfAnomalyOnce) {
  const auto run = check(settings_.media(), dir_.path(), "multimodal");
  const auto& r = run.result;
  EXPECT_EQ(r.status, model::ModuleStatus::SUSPICIOUS);
  EXPECT_EQ(r.message, "file modality and actual format check completed");
  // readme: outside the allowed suffixes and no media signature; fake.jpg: a PNG.
  EXPECT_EQ(codes(r), (std::vector<std::string>{"extension_mismatch", "media_format_mismatch", "media_signature_unknown"}));
  EXPECT_EQ(r.issues[0].file_path, (dir_ / "readme").string());
  EXPECT_EQ(r.issues[0].detail, "file extension is outside declared range");
  EXPECT_EQ(r.issues[1].detail, "extension .jpg does not match detected image format png");
  EXPECT_EQ(r.issues[2].severity, model::IssueSeverity::ERROR);
  // For multimodal the allowed list has 44 entries, all 43 suffixes of MODAL_BY_EXT plus .gif, in
  // sorted order.
  EXPECT_EQ(r.metrics.dump(),
            R"({"total_files":8,"inconsistent_count":2,"allowed_exts":[".3ds",".aac",".avi",".bmp",".csv",".dcm",)"
            R"(".fasta",".fastq",".fbx",".feather",".flac",".gif",".glb",".gltf",".h5",".hdf5",".jpeg",".jpg",".json",)"
            R"(".jsonl",".m4a",".md",".mkv",".mov",".mp3",".mp4",".mzml",".nc",".npy",".npz",".obj",".ogg",".parquet",)"
            R"(".ply",".png",".stl",".tif",".tiff",".tsv",".txt",".wav",".webp",".wmv",".xml"],)"
            R"("declared_modal_type":"multimodal","detected_modal_types":["audio","image","other","text","video"],)"
            R"("format_checked_files":7,"format_mismatch_count":1,"unsupported_count":0,"probe_unknown_count":1})");
  // One progress call per file: the first reports 1 of 8, the last 8 of 8.
  EXPECT_EQ(run.progress.front(), (std::pair<std::int64_t, std::int64_t>{1, 8}));
  EXPECT_EQ(run.progress.back(), (std::pair<std::int64_t, std::int64_t>{8, 8}));
}

TEST_F(ModalityCheck, TheDeclaredModalityDecidesTheAllowedSuffixes) {
  struct Case {
    std::string declared;
    std::int64_t extension_mismatches;
    std::size_t allowed;
  };
  for (const Case& c : {Case{"other", 0, 0}, Case{"Image", 5, 9}, Case{"tabular", 8, 0}, Case{"audio", 6, 6}}) {
    const auto r = check(settings_.media(), dir_.path(), c.declared).result;
    const auto found = std::count_if(r.issues.begin(), r.issues.end(),
                                     [](const auto& i) { return i.issue_code == "extension_mismatch"; });
    EXPECT_EQ(found, c.extension_mismatches) << c.declared;
    EXPECT_EQ(r.metrics["allowed_exts"].size(), c.allowed) << c.declared;
    // The metric echoes the declared text as given, so Image keeps its capital.
    EXPECT_EQ(r.metrics["declared_modal_type"], c.declared);
    EXPECT_EQ(r.status, model::ModuleStatus::SUSPICIOUS) << c.declared;  // fake.jpg in every case
  }
}

// The empty tool directory holds no ffprobe, so both fixtures fail to probe; the result is
// UNKNOWN, not SUSPICIOUS, with a single media_tool_missing issue at ERROR.
TEST_F(ModalityCheck, ProbeFailuresAloneMakeItUnknown) {
  TempDir tools;  // no ffprobe in it
  testing::TestSettings settings({{"FFMPEG_BIN_DIR", tools.path().string()}});
  TempDir clean;
  testing::write_av_fixture(clean / "x.mp4");
  testing::write_av_fixture(clean / "y.wav");
  const auto r = check(settings.media(), clean.path(), "multimodal").result;
  EXPECT_EQ(r.status, model::ModuleStatus::UNKNOWN);
  ASSERT_EQ(r.issues.size(), 1u);
  EXPECT_EQ(r.issues[0].issue_code, "media_tool_missing");
  EXPECT_EQ(r.issues[0].severity, model::IssueSeverity::ERROR);
}

// 150 files with a suffix no modality lists, declared text, give 150 mismatches. Names run f1000
// to f1149, all of one width, so text order equals numeric order and the first and hundredth
// issues can be named.
TEST(ModalityCheckCounts, KeepsTheFirstHundredIssuesAndCountsAll) {
  testing::TestSettings settings;
  TempDir dir;
  for (int i = 0; i < 150; ++i) write_file(dir / ("f" + std::to_string(1000 + i) + ".xyz"), "x");
  const auto all = check(settings.media(), dir.path(), "text");
  const auto& r = all.result;
  EXPECT_EQ(r.metrics["inconsistent_count"], 150);
  ASSERT_EQ(r.issues.size(), 100u);
  EXPECT_EQ(r.issues.front().file_path, (dir / "f1000.xyz").string());
  EXPECT_EQ(r.issues.back().file_path, (dir / "f1099.xyz").string());
  // Every mismatch is a finding, in the issues' order, with the issues' texts.
  ASSERT_EQ(all.findings.size(), 150u);
  for (std::size_t i = 0; i < all.findings.size(); ++i) {
    const auto& f = all.findings[i];
    EXPECT_EQ(f.check_code, model::CheckCode::MODALITY);
    EXPECT_EQ(f.file_path, (dir / ("f" + std::to_string(1000 + i) + ".xyz")).string());
    EXPECT_EQ(f.issue_code, "extension_mismatch");
    EXPECT_EQ(f.severity, model::IssueSeverity::WARN);
    EXPECT_EQ(f.detail, "file extension is outside declared range");
  }

  // An empty folder is NORMAL, detects no modality and still reports progress three times, each 0
  // of 0.
  TempDir empty;
  const auto none = check(settings.media(), empty.path(), "image");
  EXPECT_EQ(none.result.status, model::ModuleStatus::NORMAL);
  EXPECT_EQ(none.progress, (Progress{{0, 0}, {0, 0}, {0, 0}}));
  EXPECT_EQ(none.result.metrics["detected_modal_types"].size(), 0u);

  // The ten .json files are never probed, so with video declared progress starts at 10 of 11 and
  // reaches 11 of 11 once the MP4 is done.
  TempDir video;
  for (int i = 0; i < 10; ++i) write_file(video / ("r" + std::to_string(i) + ".json"), "{}");
  testing::write_av_fixture(video / "v.mp4");
  const auto mixed = check(settings.media(), video.path(), "video");
  EXPECT_EQ(mixed.progress, (Progress{{10, 11}, {10, 11}, {11, 11}, {11, 11}}));
}

// A stand-in ffprobe that never answers.
TEST(MediaContext, CancellationEndsRunningProbes) {
  TempDir tools;
  write_file(tools / "ffprobe", "#!/bin/sh\nexec sleep 30\n");
  fs::permissions(tools / "ffprobe", testing::kRunnable);
  testing::TestSettings settings({{"FFMPEG_BIN_DIR", tools.path().string()}});
  TempDir dir;
  for (int i = 0; i < 6; ++i) write_file(dir / ("v" + std::to_string(i) + ".mp4"), "not really");
  const auto inventory = inventory::build_file_inventory(dir.path().string());
  const auto start = std::chrono::steady_clock::now();
  media::MediaInspectionContext context(inventory, "video", known_extensions(), [&] {
    if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(300))
      throw core::TaskCancellationRequested();
  context.set_config(settings.media());
  });
  EXPECT_THROW(context.probe_formats(), core::TaskCancellationRequested);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// text and other select only the known media suffixes a.mp4 and f.png; Video, trimmed and
// lower-cased, and multimodal also take c.bin and d, whose suffixes are not in known_extensions,
// while known non-media b.json and e.csv are never selected.
TEST(MediaContext, SelectsFilesByTheDeclaredModality) {
  testing::TestSettings settings;
  TempDir dir;
  for (const char* name : {"a.mp4", "b.json", "c.bin", "d", "e.csv", "f.png"}) write_file(dir / name, "xx");
  const auto inventory = inventory::build_file_inventory(dir.path().string());
  struct Case {
    std::string declared;
    std::vector<std::string> files;
    std::string candidate_expects;
  };
  for (const Case& c : {Case{"text", {"a.mp4", "f.png"}, ""}, Case{"other", {"a.mp4", "f.png"}, ""},
                        Case{" Video ", {"a.mp4", "f.png", "c.bin", "d"}, "video"},
                        Case{"multimodal", {"a.mp4", "f.png", "c.bin", "d"}, "other"}}) {
    media::MediaInspectionContext context(inventory, c.declared, known_extensions());
    context.set_config(settings.media());
    std::vector<std::string> names;
    for (const auto& path : context.files()) names.push_back(path.filename().string());
    std::sort(names.begin(), names.end());
    auto expected = c.files;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected) << c.declared;
    if (c.candidate_expects.empty()) continue;
    // The callback throws on every call, yet probe_formats returns all four results after 5 calls,
    // so those exceptions never escape it.
    int progress_calls = 0;
    context.set_progress_callback([&](std::int64_t, std::int64_t) {
      ++progress_calls;
      throw std::runtime_error("a failing display does not stop the probes");
    });
    const auto& results = context.probe_formats();
    EXPECT_EQ(progress_calls, 5) << c.declared;
    // d has no suffix, so its expected modality follows the declaration: video for Video, other
    // for multimodal.
    const auto* candidate = context.result_for(dir / "d");
    ASSERT_NE(candidate, nullptr);
    EXPECT_EQ(candidate->expected_modality, c.candidate_expects) << c.declared;
    EXPECT_EQ(candidate->format_issue_code, "media_signature_unknown");
    EXPECT_EQ(results.size(), 4u);
  }
}

}  // namespace
}  // namespace corvane::checks::modality
