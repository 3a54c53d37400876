/*
 * Tests identification and the integrity check against files written by the test fixtures. The
 * inputs are clean files of each format, copies that are cut, zeroed or overwritten, headers
 * claiming huge sizes, and paths that are missing, hold text or are directories. Each case writes
 * into a temporary directory, runs identify_image or check_image_integrity, and compares the
 * result with an expected identity or outcome. JPEG verdicts are also compared with djpeg's when
 * that program is installed. Further tests cover the end-marker retry, per-frame judgement,
 * agreement between threads, cancellation, and surviving randomly damaged bytes.
 */
#include "media/image_codec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "support/media_fixtures.h"
#include "support/test_support.h"

namespace corvane::media {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::TempDir;

using Fixture = testing::ImageFixture;

// One clean file of every kind the codecs read.
std::vector<Fixture> clean_fixtures() {
  using namespace corvane::testing;
  // Each entry pairs a file name and a writer with the format and size that identify_image must
  // report. The same list feeds the identification, clean-decode, threading and hostile-bytes
  // tests.
  return {
      {"baseline.jpg", [](const fs::path& p) { write_jpeg(p, 160, 120); }, "JPEG", 160, 120},
      {"progressive.jpg", [](const fs::path& p) { write_jpeg(p, 161, 119, true); }, "JPEG", 161, 119},
      {"grey.jpg", [](const fs::path& p) { write_bytes(p, encode_jpeg(64, 40, false, true)); }, "JPEG", 64, 40},
      {"pair.mpo", [](const fs::path& p) { write_mpo(p, 120, 90); }, "MPO", 120, 90},
      {"plain.png", [](const fs::path& p) { write_png(p, 150, 100); }, "PNG", 150, 100},
      {"interlaced.png", [](const fs::path& p) { write_png(p, 33, 17, true); }, "PNG", 33, 17},
      {"three.gif", [](const fs::path& p) { write_gif(p, 80, 60, 3); }, "GIF", 80, 60},
      {"rgb.bmp", [](const fs::path& p) { write_bmp(p, 75, 31, 24); }, "BMP", 75, 31},
      {"rgba.bmp", [](const fs::path& p) { write_bmp(p, 40, 30, 32); }, "BMP", 40, 30},
      {"rle.bmp", [](const fs::path& p) { write_bmp_rle8(p, 90, 60); }, "BMP", 90, 60},
      {"pages.tif", [](const fs::path& p) { write_tiff(p, 90, 70, 3); }, "TIFF", 90, 70},
      {"big.tif", [](const fs::path& p) { write_tiff(p, 50, 40, 2, true, TiffCompression::LZW); }, "TIFF", 50, 40},
      {"raw.tif", [](const fs::path& p) { write_tiff(p, 50, 40, 1, false, TiffCompression::NONE); }, "TIFF", 50, 40},
      {"lossy.webp", [](const fs::path& p) { write_webp(p, 130, 70, WebpKind::LOSSY); }, "WEBP", 130, 70},
      {"lossless.webp", [](const fs::path& p) { write_webp(p, 64, 48, WebpKind::LOSSLESS); }, "WEBP", 64, 48},
      {"animated.webp", [](const fs::path& p) { write_webp(p, 64, 48, WebpKind::ANIMATED); }, "WEBP", 64, 48},
  };
}

// Turns a string's characters into bytes, for signatures and headers written as text.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Both overloads must agree, so identification does not depend on whether the bytes come from a
// path or a span.
TEST(ImageIdentify, NamesFormatAndSizeFromTheHeader) {
  TempDir dir;
  for (const auto& f : clean_fixtures()) {
    const fs::path path = dir / f.name;
    f.write(path);
    const auto identity = identify_image(path);
    ASSERT_TRUE(identity.has_value()) << f.name;
    EXPECT_EQ(*identity, (ImageIdentity{f.format, f.width, f.height})) << f.name;
    EXPECT_EQ(identify_image(testing::read_bytes(path)), identity) << f.name;
  }
}

TEST(ImageIdentify, ReadsOnlyTheHeader) {
  // A JPEG cut right after its frame header and a PNG cut after IHDR still identify.
  Bytes jpeg = testing::encode_jpeg(32, 24);
  // Finds the baseline frame marker FF C0 and keeps the 8 bytes after it: length, precision,
  // height, width and component count, with no scan data.
  for (std::size_t i = 2; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg.resize(i + 2 + 8);
      break;
    }
  }
  EXPECT_EQ(identify_image(jpeg), (ImageIdentity{"JPEG", 32, 24}));
  Bytes png = testing::bomb_header("png", 7, 5);
  // Keeps the 8 signature bytes plus 25 for the IHDR chunk: length, type, 13 data bytes and CRC.
  png.resize(8 + 25);
  EXPECT_EQ(identify_image(png), (ImageIdentity{"PNG", 7, 5}));
}

TEST(ImageIdentify, RefusesWhatIsNoImageWeKnow) {
  // Each case is a near miss for one format: a correct signature with a missing or invalid header,
  // or a RIFF file of another kind.
  const std::pair<std::string, Bytes> cases[] = {
      {"empty", {}},
      {"text", bytes_of("hello, this is text")},
      {"jpeg without frame", {0xFF, 0xD8, 0xFF, 0xD9}},
      {"jpeg scan before frame", {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02}},
      {"png signature only", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}},
      {"png of zero width", testing::bomb_header("png", 0, 10)},
      {"gif of zero size", testing::bomb_header("gif", 0, 0)},
      {"bmp with unknown info header", bytes_of(std::string("BM") + std::string(12, '\0') + "\x07" + std::string(40, '\0'))},
      {"tiff directory past the end", {'I', 'I', 42, 0, 0xFF, 0xFF, 0, 0}},
      {"webp with unknown chunk", bytes_of("RIFF\x20\0\0\0WEBPABCD\x10\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0")},
      {"riff wave", bytes_of("RIFF\x20\0\0\0WAVEfmt \x10\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0")},
  };
  for (const auto& [name, bytes] : cases) EXPECT_EQ(identify_image(bytes), std::nullopt) << name;
  TempDir dir;
  // A missing file and a directory both give nullopt rather than throwing.
  EXPECT_EQ(identify_image(dir / "missing.png"), std::nullopt);
  EXPECT_EQ(identify_image(dir.path()), std::nullopt);
}

TEST(ImageIdentify, RefusesTooManyPixelsAtBothLevels) {
  struct Size {
    std::uint32_t width, height;
    std::string limit;  // named in the message; empty: accepted
  };
  // 81 MP is under the warning limit. 90 MP exceeds only the warning limit, and 200 MP exceeds the
  // error limit too, so that message must name the error limit.
  const Size sizes[] = {
      {9000, 9000, ""},                                                      // 81 MP
      {10000, 9000, std::to_string(kImagePixelWarningLimit)},               // 90 MP
      {20000, 10000, std::to_string(kImagePixelErrorLimit)},                // 200 MP
  };
  for (const std::string format : {"png", "jpeg", "gif", "bmp", "tiff", "webp"}) {
    for (const auto& size : sizes) {
      const Bytes header = testing::bomb_header(format, size.width, size.height);
      const std::string what = format + " " + std::to_string(size.width) + "x" + std::to_string(size.height);
      if (size.limit.empty()) {
        const auto identity = identify_image(header);
        ASSERT_TRUE(identity.has_value()) << what;
        EXPECT_EQ(identity->width * identity->height, std::uint64_t(size.width) * size.height) << what;
        continue;
      }
      // Reaching ADD_FAILURE means nothing was thrown. The catch checks that the message names the
      // expected limit.
      try {
        identify_image(header);
        ADD_FAILURE() << what << " was accepted";
      } catch (const ImageResourceLimit& e) {
        EXPECT_NE(std::string(e.what()).find(size.limit), std::string::npos) << what << ": " << e.what();
      }
    }
  }
}

TEST(ImageIntegrity, CleanFilesOfEveryFormatAreNormal) {
  TempDir dir;
  auto fixtures = clean_fixtures();
  // A page stored as one strip of more than 16 MiB, read scanline by scanline.
  fixtures.push_back({"strip.tif",
                      [](const fs::path& p) { testing::write_tiff(p, 2400, 2400, 1, false, testing::TiffCompression::LZW, 2400); },
                      "TIFF", 2400, 2400});
  for (const auto& f : fixtures) {
    const fs::path path = dir / f.name;
    f.write(path);
    EXPECT_EQ(check_image_integrity(path), IntegrityOutcome::normal()) << f.name << ": "
                                                                       << check_image_integrity(path).detail.value_or("");
  }
}

// djpeg's verdict on a file: true when it decodes without error or warning.
std::optional<bool> djpeg_accepts(const fs::path& path) {
  // A system_error from run_program is taken to mean the program is absent, and callers then skip
  // the comparison.
  try {
    return testing::run_program({"djpeg", "-outfile", "/dev/null", path.string()}).exit_code == 0;
  } catch (const std::system_error&) {  // no djpeg on this machine
    return std::nullopt;
  }
}

TEST(ImageIntegrity, DamagedFilesAreCorrupted) {
  // HALF truncates to half the file, ZEROS zeroes a region starting at the middle, and RANDOM
  // overwrites a region starting a third of the way in, with seed 42.
  enum class Damage { HALF, ZEROS, RANDOM };
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> write;
    Damage damage;
    bool harmless;  // the damage cannot be seen in the decoded data
  };
  using namespace corvane::testing;
  const auto jpeg = [](const fs::path& p) { write_jpeg(p, 256, 256); };
  const auto progressive = [](const fs::path& p) { write_jpeg(p, 256, 256, true); };
  const auto png = [](const fs::path& p) { write_png(p, 128, 128); };
  const auto gif = [](const fs::path& p) { write_gif(p, 128, 128, 2); };
  const auto bmp = [](const fs::path& p) { write_bmp(p, 128, 128, 24); };
  const auto rle = [](const fs::path& p) { write_bmp_rle8(p, 256, 256); };
  const auto tiff = [](const fs::path& p) { write_tiff(p, 128, 128, 2); };
  const auto raw_tiff = [](const fs::path& p) { write_tiff(p, 128, 128, 1, false, TiffCompression::NONE); };
  // One strip of more than 16 MiB: read scanline by scanline.
  const auto one_strip = [](const fs::path& p) { write_tiff(p, 2400, 2400, 1, false, TiffCompression::DEFLATE, 2400); };
  const auto lossy = [](const fs::path& p) { write_webp(p, 256, 256, WebpKind::LOSSY); };
  const auto lossless = [](const fs::path& p) { write_webp(p, 128, 128, WebpKind::LOSSLESS); };
  const auto animated = [](const fs::path& p) { write_webp(p, 128, 128, WebpKind::ANIMATED); };
  const Case cases[] = {
      {"a.jpg", jpeg, Damage::HALF, false},           {"b.jpg", jpeg, Damage::ZEROS, false},
      {"c.jpg", jpeg, Damage::RANDOM, false},         {"d.jpg", progressive, Damage::HALF, false},
      {"e.jpg", progressive, Damage::ZEROS, false},   {"f.jpg", progressive, Damage::RANDOM, false},
      {"a.png", png, Damage::HALF, false},            {"b.png", png, Damage::ZEROS, false},
      {"c.png", png, Damage::RANDOM, false},          {"a.gif", gif, Damage::HALF, false},
      {"b.gif", gif, Damage::ZEROS, false},           {"c.gif", gif, Damage::RANDOM, false},
      {"a.bmp", bmp, Damage::HALF, false},            {"b.bmp", bmp, Damage::ZEROS, true},
      {"c.bmp", bmp, Damage::RANDOM, true},           {"d.bmp", rle, Damage::HALF, false},
      {"a.tif", tiff, Damage::HALF, false},
      {"b.tif", tiff, Damage::ZEROS, false},          {"c.tif", tiff, Damage::RANDOM, false},
      {"d.tif", raw_tiff, Damage::HALF, false},       {"e.tif", raw_tiff, Damage::ZEROS, true},
      {"f.tif", one_strip, Damage::HALF, false},      {"g.tif", one_strip, Damage::RANDOM, false},
      // Lossy WebP data carries no checksum: libwebp (and ffmpeg's decoder) take these regions as
      // pixels. The same holds for the zeroed region of this lossless file.
      {"a.webp", lossy, Damage::HALF, false},         {"b.webp", lossy, Damage::ZEROS, true},
      {"c.webp", lossy, Damage::RANDOM, true},        {"d.webp", lossless, Damage::HALF, false},
      {"e.webp", lossless, Damage::ZEROS, true},      {"f.webp", lossless, Damage::RANDOM, false},
      {"g.webp", animated, Damage::HALF, false},      {"h.webp", animated, Damage::RANDOM, false},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const fs::path path = dir / c.name;
    c.write(path);
    const std::uint64_t size = fs::file_size(path);
    ASSERT_GT(size, 3 * 4096u) << c.name;
    switch (c.damage) {
      case Damage::HALF: truncate_to_fraction(path, 0.5); break;
      case Damage::ZEROS: zero_region(path, size / 2); break;
      case Damage::RANDOM: random_region(path, size / 3, 42); break;
    }
    const IntegrityOutcome outcome = check_image_integrity(path);
    // A harmless case must still come out NORMAL, because damage that only alters pixel values
    // leaves the decoder nothing to reject.
    if (c.harmless) {
      EXPECT_EQ(outcome, IntegrityOutcome::normal()) << c.name;
    } else {
      EXPECT_EQ(outcome.status, IntegrityStatus::CORRUPTED) << c.name;
      EXPECT_EQ(outcome.code, "image_decode_failed") << c.name;
      EXPECT_FALSE(outcome.detail.value_or("").empty()) << c.name;
    }
    // For JPEG the verdict must match djpeg's: NORMAL exactly when djpeg exits with 0.
    if (path.extension() == ".jpg") {
      if (const auto accepted = djpeg_accepts(path)) {
        EXPECT_EQ(*accepted, outcome.status == IntegrityStatus::NORMAL) << c.name << " disagrees with djpeg";
      }
    }
  }
}

TEST(ImageIntegrity, MissingEndMarkerIsForgivenOnlyForJpeg) {
  TempDir dir;
  const fs::path jpeg = dir / "open.jpg";
  testing::write_jpeg_without_end(jpeg, 120, 80);
  ASSERT_EQ(djpeg_accepts(jpeg).value_or(false), false);  // a plain decode warns
  EXPECT_EQ(check_image_integrity(jpeg), IntegrityOutcome::normal());

  // When the retry fails too, the detail is the first decode's error.
  const fs::path half = dir / "half.jpg";
  testing::write_jpeg(half, 200, 200);
  testing::truncate_to_fraction(half, 0.5);
  // The retry, with FF D9 appended to the half-file, still fails and is dropped, so the detail
  // equals the first decode's message exactly.
  EXPECT_EQ(check_image_integrity(half),
            (IntegrityOutcome{IntegrityStatus::CORRUPTED, "image_decode_failed", "Premature end of JPEG file"}));

  const fs::path png = dir / "open.png";
  testing::write_png(png, 60, 40);
  fs::resize_file(png, fs::file_size(png) - 12);  // without IEND
  const auto outcome = check_image_integrity(png);
  // The end-marker retry applies only to a JPEG start, so a PNG without IEND stays CORRUPTED.
  EXPECT_EQ(outcome.status, IntegrityStatus::CORRUPTED);
  EXPECT_EQ(outcome.code, "image_decode_failed");
}

TEST(ImageIntegrity, EveryFrameCountsExceptBehindAJpegPrimary) {
  TempDir dir;
  // A GIF whose third frame's LZW codes are impossible.
  const fs::path gif = dir / "broken3.gif";
  // write_gif returns the frames' offsets. The damage starts one byte past the third frame's, and
  // the detail must name frame 3.
  const auto frames = testing::write_gif(gif, 64, 64, 3);
  ASSERT_EQ(frames.size(), 3u);
  testing::fill_region(gif, frames[2] + 1, 64, 0xFF);
  auto outcome = check_image_integrity(gif);
  EXPECT_EQ(outcome.status, IntegrityStatus::CORRUPTED);
  EXPECT_NE(outcome.detail.value_or("").find("frame 3"), std::string::npos) << outcome.detail.value_or("");

  // A TIFF whose last page is damaged.
  const fs::path tiff = dir / "pages.tif";
  testing::write_tiff(tiff, 128, 128, 3);
  // Zeroes 2048 bytes five sixths of the way in, which falls within the last of the three pages.
  testing::zero_region(tiff, fs::file_size(tiff) * 5 / 6, 2048);
  EXPECT_EQ(check_image_integrity(tiff).status, IntegrityStatus::CORRUPTED);

  // An MPO: damage behind the primary image does not count; in the primary it does.
  const fs::path mpo = dir / "pair.mpo";
  // write_mpo returns the offset of the second image. Zeroing inside it leaves the primary intact
  // and the verdict NORMAL, while zeroing inside the primary makes it CORRUPTED.
  const std::uint64_t second = testing::write_mpo(mpo, 256, 256);
  testing::zero_region(mpo, second + (fs::file_size(mpo) - second) / 2, 1024);
  EXPECT_EQ(identify_image(mpo)->format, "MPO");
  EXPECT_EQ(check_image_integrity(mpo), IntegrityOutcome::normal());
  testing::zero_region(mpo, second / 2);
  EXPECT_EQ(check_image_integrity(mpo).status, IntegrityStatus::CORRUPTED);
}

TEST(ImageIntegrity, TooManyPixelsIsAResourceLimitNotDamage) {
  TempDir dir;
  for (const std::string format : {"png", "jpeg", "gif", "bmp", "tiff", "webp"}) {
    // 90 MP exceeds the warning limit and 600 MP the error limit. Both must give UNKNOWN with the
    // resource-limit code, never CORRUPTED.
    for (const auto& [w, h] : {std::pair{10000u, 9000u}, std::pair{30000u, 20000u}}) {
      const fs::path path = dir / ("bomb." + format);
      testing::write_bytes(path, testing::bomb_header(format, w, h));
      const auto outcome = check_image_integrity(path);
      EXPECT_EQ(outcome.status, IntegrityStatus::UNKNOWN) << format << " " << w;
      EXPECT_EQ(outcome.code, "image_resource_limit") << format << " " << w;
      EXPECT_NE(outcome.detail.value_or("").find("exceeds the limit"), std::string::npos) << format;
    }
  }
}

TEST(ImageIntegrity, EightyMegapixelsAreAccepted) {
  TempDir dir;
  const fs::path path = dir / "large.jpg";
  // 10000 x 8000 = 80,000,000 pixels lies under the warning limit, so the image must be fully
  // decoded and found NORMAL.
  testing::write_bytes(path, testing::encode_jpeg(10000, 8000, false, true));
  EXPECT_EQ(check_image_integrity(path), IntegrityOutcome::normal());
}

TEST(ImageIntegrity, UnreadableOrUnknownContentIsCorruptedWithoutItsFolder) {
  TempDir dir;
  const fs::path text = dir / "notes.png";
  testing::write_file(text, "just some text");
  const fs::path missing = dir / "missing.jpg";
  // A text file named .png, a missing file and a directory all count as CORRUPTED with the
  // decode-failed code. None of their details may contain the temporary folder's path.
  for (const auto& path : {text, missing, dir.path() / "sub"}) {
    if (path.filename() == "sub") fs::create_directory(path);
    const auto outcome = check_image_integrity(path);
    EXPECT_EQ(outcome.status, IntegrityStatus::CORRUPTED) << path;
    EXPECT_EQ(outcome.code, "image_decode_failed") << path;
    EXPECT_EQ(outcome.detail.value_or("").find(dir.path().string()), std::string::npos) << *outcome.detail;
  }
}

TEST(ImageIntegrity, ThreadsCheckingAtOnceAgree) {
  TempDir dir;
  std::vector<fs::path> paths;
  for (const auto& f : clean_fixtures()) {
    paths.push_back(dir / f.name);
    f.write(paths.back());
    paths.push_back(dir / ("half-" + f.name));
    f.write(paths.back());
    testing::truncate_to_fraction(paths.back(), 0.5);
  }
  std::vector<IntegrityOutcome> expected;
  // Expected outcomes come from a single-threaded pass first, so every thread is compared with
  // known results for clean and half-cut files alike.
  for (const auto& p : paths) expected.push_back(check_image_integrity(p));
  std::vector<std::thread> threads;
  std::atomic<int> disagreements{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < paths.size(); ++i) {
          // Each thread starts 7 files further along the list than the previous one, so the
          // threads work on different files at the same moment and also meet on the same ones.
          const std::size_t k = (i + std::size_t(t) * 7) % paths.size();
          if (!(check_image_integrity(paths[k]) == expected[k])) ++disagreements;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(disagreements.load(), 0);
}

TEST(ImageIntegrity, CancellationPropagates) {
  struct Stop {};
  TempDir dir;
  const fs::path gif = dir / "a.gif";
  testing::write_gif(gif, 32, 32, 3);
  const fs::path jpeg = dir / "a.jpg";
  testing::write_jpeg(jpeg, 64, 600);
  const fs::path tiff = dir / "a.tif";
  testing::write_tiff(tiff, 32, 32, 2);
  for (const auto& path : {gif, jpeg, tiff}) {
    // A cancel that throws at once must surface from each decode. The GIF's frames, the 600-row
    // JPEG and the TIFF's two pages each give the decoder a point at which it polls.
    EXPECT_THROW(check_image_integrity(path, [] { throw Stop{}; }), Stop) << path;
  }
}

// Cut and overwritten copies of every format: whatever the verdict, the check and the
// identification answer without crashing.
TEST(ImageIntegrity, SurvivesHostileBytes) {
  TempDir dir;
  std::uint32_t seed = 1;
  for (const auto& f : clean_fixtures()) {
    const fs::path clean = dir / f.name;
    f.write(clean);
    const Bytes bytes = testing::read_bytes(clean);
    const fs::path path = dir / ("x" + f.name);
    for (int round = 0; round < 12; ++round, ++seed) {
      Bytes copy = bytes;
      // Multiplying the seed by a fixed constant spreads the chosen position across the file from
      // round to round.
      const std::size_t at = (seed * 2654435761u) % copy.size();
      // Every third round cuts the file at that position. The other rounds overwrite 16 or 700
      // bytes with a seed-dependent pattern, clamped at the file's end.
      if (round % 3 == 0) {
        copy.resize(at);
      } else {
        const std::size_t length = std::min<std::size_t>(round % 3 == 1 ? 16 : 700, copy.size() - at);
        for (std::size_t i = 0; i < length; ++i) copy[at + i] = std::uint8_t(seed * 31 + i * 17);
      }
      testing::write_bytes(path, copy);
      const auto outcome = check_image_integrity(path);
      // Any verdict is allowed, but one that is not NORMAL must carry one of the two codes. A
      // crash or any other code fails the test.
      if (outcome.status != IntegrityStatus::NORMAL) {
        EXPECT_TRUE(outcome.code == "image_decode_failed" || outcome.code == "image_resource_limit") << f.name;
      }
      try {
        (void)identify_image(copy);
      } catch (const ImageResourceLimit&) {  // a damaged size field may claim anything
      }
    }
  }
}

}  // namespace
}  // namespace corvane::media
