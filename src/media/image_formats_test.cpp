// The formats read by our own readers (PNM, ICO and CUR, TGA, PSD and PSB): identification,
// integrity of clean, cut and damaged files, pixel limits, what the format probe makes of them,
// and memory that stays bounded whatever a header claims (BMP included; measured in
// platform/linux/image_formats_linux_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "media/format_probe.h"
#include "media/image_codec.h"
#include "media/integrity.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"

namespace corvane::media {
namespace {

namespace fs = std::filesystem;
using testing::append_dib_header;
using testing::Bytes;
using testing::put_le;
using testing::TempDir;

using Fixture = testing::ImageFixture;

std::vector<Fixture> fixtures() {
  using namespace corvane::testing;
  return {
      {"plain.pbm", [](const fs::path& p) { write_pnm(p, 70, 40, 1); }, "PNM", 70, 40},
      {"plain.pgm", [](const fs::path& p) { write_pnm(p, 70, 40, 2); }, "PNM", 70, 40},
      {"plain.ppm", [](const fs::path& p) { write_pnm(p, 70, 40, 3); }, "PNM", 70, 40},
      {"raw.pbm", [](const fs::path& p) { write_pnm(p, 150, 100, 4); }, "PNM", 150, 100},
      {"raw.pgm", [](const fs::path& p) { write_pnm(p, 150, 100, 5); }, "PNM", 150, 100},
      {"raw.ppm", [](const fs::path& p) { write_pnm(p, 150, 100, 6); }, "PNM", 150, 100},
      {"deep.pgm", [](const fs::path& p) { write_pnm(p, 150, 100, 5, true); }, "PNM", 150, 100},
      {"deep.ppm", [](const fs::path& p) { write_pnm(p, 150, 100, 6, true); }, "PNM", 150, 100},
      {"alpha.pam", [](const fs::path& p) { write_pnm(p, 150, 100, 7); }, "PNM", 150, 100},
      {"png.ico", [](const fs::path& p) { write_ico(p, 64, 64, IcoEntry::PNG); }, "ICO", 64, 64},
      {"dib32.ico", [](const fs::path& p) { write_ico(p, 48, 40, IcoEntry::DIB32); }, "ICO", 48, 40},
      {"dib24.ico", [](const fs::path& p) { write_ico(p, 40, 30, IcoEntry::DIB24); }, "ICO", 40, 30},
      {"dib8.ico", [](const fs::path& p) { write_ico(p, 64, 64, IcoEntry::DIB8); }, "ICO", 64, 64},
      {"two.cur", [](const fs::path& p) { write_cur(p, 32, 32); }, "CUR", 32, 32},
      {"rgb.tga", [](const fs::path& p) { write_tga(p, 120, 80, TgaPixels::RGB, false); }, "TGA", 120, 80},
      {"rgb-rle.tga", [](const fs::path& p) { write_tga(p, 120, 80, TgaPixels::RGB, true); }, "TGA", 120, 80},
      {"rgba.tga", [](const fs::path& p) { write_tga(p, 120, 80, TgaPixels::RGBA, false); }, "TGA", 120, 80},
      {"grey-rle.tga", [](const fs::path& p) { write_tga(p, 120, 80, TgaPixels::GREY, true); }, "TGA", 120,
       80},
      {"mapped.tga", [](const fs::path& p) { write_tga(p, 120, 80, TgaPixels::MAPPED, false); }, "TGA", 120,
       80},
      {"mapped-rle.tga", [](const fs::path& p) { write_tga(p, 120, 80, TgaPixels::MAPPED, true); }, "TGA",
       120, 80},
      {"raw.psd", [](const fs::path& p) { write_psd(p, 90, 60, 3, PsdCompression::RAW); }, "PSD", 90, 60},
      {"rle.psd", [](const fs::path& p) { write_psd(p, 90, 60, 4, PsdCompression::RLE); }, "PSD", 90, 60},
      {"zip.psd", [](const fs::path& p) { write_psd(p, 90, 60, 1, PsdCompression::ZIP); }, "PSD", 90, 60},
      {"rle.psb", [](const fs::path& p) { write_psd(p, 90, 60, 3, PsdCompression::RLE, true); }, "PSD", 90,
       60},
  };
}

std::string detail_of(const IntegrityOutcome& outcome) { return outcome.detail.value_or(""); }

// Every fixture is written once for the tests of this file.
class OwnImageFormats : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    for (const auto& f : fixtures()) f.write(path(f.name));
  }
  static void TearDownTestSuite() { delete dir_; }
  static fs::path path(const std::string& name) { return dir_->path() / name; }
  static TempDir* dir_;
};
TempDir* OwnImageFormats::dir_ = nullptr;

TEST_F(OwnImageFormats, CleanFilesAreIdentifiedAndNormal) {
  for (const auto& f : fixtures()) {
    const auto identity = identify_image(path(f.name));
    ASSERT_TRUE(identity.has_value()) << f.name;
    EXPECT_EQ(*identity, (ImageIdentity{f.format, f.width, f.height})) << f.name;
    EXPECT_EQ(identify_image(testing::read_bytes(path(f.name))), identity) << f.name;
    const IntegrityOutcome outcome = check_image_integrity(path(f.name));
    EXPECT_EQ(outcome, IntegrityOutcome::normal()) << f.name << ": " << detail_of(outcome);
  }
}

TEST_F(OwnImageFormats, CutFilesAreStillImagesButCorrupted) {
  TempDir dir;
  for (const auto& f : fixtures()) {
    for (const double fraction : {0.5, 0.97}) {
      const fs::path cut = dir / f.name;
      fs::copy_file(path(f.name), cut, fs::copy_options::overwrite_existing);
      testing::truncate_to_fraction(cut, fraction);
      const std::string what = f.name + " cut to " + std::to_string(fraction);
      // The header alone says what it is, so the probe still counts it as an image.
      const auto identity = identify_image(cut);
      ASSERT_TRUE(identity.has_value()) << what;
      EXPECT_EQ(identity->format, f.format) << what;
      const IntegrityOutcome outcome = check_image_integrity(cut);
      EXPECT_EQ(outcome.status, IntegrityStatus::CORRUPTED) << what;
      EXPECT_EQ(outcome.code, "image_decode_failed") << what;
      EXPECT_FALSE(detail_of(outcome).empty()) << what;
    }
  }
}

// Damage inside a file that keeps its length.
TEST_F(OwnImageFormats, DamagedStructureIsCorrupted) {
  struct Case {
    std::string fixture;
    std::function<void(Bytes&)> damage;
    std::string detail;  // a part of the expected detail
  };
  const auto find = [](const Bytes& b, std::string_view what) {
    const auto at = std::search(b.begin(), b.end(), what.begin(), what.end());
    EXPECT_NE(at, b.end()) << what;
    return std::size_t(at - b.begin());
  };
  const Case cases[] = {
      // A plain sample that is no number, and one above the maximum.
      {"plain.pgm", [&](Bytes& b) { b[find(b, "255\n") + 6] = 'x'; }, "is no number"},
      {"plain.pgm", [&](Bytes& b) { std::fill(b.end() - 4, b.end(), '9'); }, "sample"},
      {"plain.pbm", [&](Bytes& b) { b[b.size() - 2] = '7'; }, "other than 0 and 1"},
      // A 16-bit sample above a maximum of 1000.
      {"deep.pgm",
       [&](Bytes& b) {
         const std::size_t at = find(b, "65535");
         std::memcpy(b.data() + at, "01000", 5);
         b[b.size() - 2] = 0xFF;
       },
       "exceeds the maximum 1000"},
      // An icon entry that claims more bytes than the file holds.
      {"png.ico", [](Bytes& b) { std::fill_n(b.begin() + 6 + 8, 2, 0xFF); }, "ends past the end of the file"},
      // A PNG entry whose IDAT is overwritten (its CRC no longer matches).
      {"png.ico", [](Bytes& b) { std::fill_n(b.end() - 200, 100, 0x55); }, "image 1"},
      // A DIB entry with a compression icons never use.
      {"dib24.ico", [](Bytes& b) { b[22 + 16] = 1; }, "compressed"},
      // Run-length packets that run past the last pixel.
      {"rgb-rle.tga", [](Bytes& b) { std::fill(b.begin() + 18, b.end() - 26, 0xFE); }, "runs past the end"},
      // PackBits rows that decode to more bytes than a row.
      // (The rows follow the header, two empty sections, a resource of 28 bytes, a layer section
      // of 8, the compression and a count for each of 4 × 60 rows.)
      {"rle.psd", [&](Bytes& b) { std::fill_n(b.begin() + 76 + 2 * 4 * 60, 64, 0x7F); },
       "row 1 runs past its end"},
      // A damaged zlib stream.
      {"zip.psd", [](Bytes& b) { std::fill(b.end() - 2000, b.end() - 1000, 0xA5); }, "compressed image data"},
      // A layer section longer than the file.
      {"raw.psd", [&](Bytes& b) { b[find(b, "8BIM") + 28] = 0x7F; }, "truncated"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    Bytes bytes = testing::read_bytes(path(c.fixture));
    c.damage(bytes);
    const fs::path damaged = dir / c.fixture;
    testing::write_bytes(damaged, bytes);
    const IntegrityOutcome outcome = check_image_integrity(damaged);
    EXPECT_EQ(outcome.status, IntegrityStatus::CORRUPTED) << c.fixture << " / " << c.detail;
    EXPECT_EQ(outcome.code, "image_decode_failed") << c.fixture;
    EXPECT_NE(detail_of(outcome).find(c.detail), std::string::npos)
        << c.fixture << ": " << detail_of(outcome);
  }
}

// A mislabelled photo is an image in its own format, found without ffprobe or ffmpeg: the tool
// folder is empty, so a file that reached either would end "media_tool_missing".
TEST_F(OwnImageFormats, ProbeCountsThemAsImagesUnderAnySuffix) {
  TempDir tools;
  testing::TestSettings settings({{"FFMPEG_BIN_DIR", tools.path().string()}});
  TempDir dir;
  const std::pair<std::string, std::string> cases[] = {
      {"raw.ppm", "pnm"},     {"alpha.pam", "pnm"},  {"png.ico", "ico"}, {"two.cur", "cur"},
      {"rgb-rle.tga", "tga"}, {"mapped.tga", "tga"}, {"rle.psd", "psd"}, {"rle.psb", "psd"},
  };
  for (const auto& [fixture, format] : cases) {
    for (const std::string suffix : {".jpg", ".png"}) {
      const fs::path named = dir / (fs::path(fixture).stem().string() + "-" + format + suffix);
      fs::copy_file(path(fixture), named, fs::copy_options::overwrite_existing);
      MediaCheckResult result = probe_media_format(named, settings.media());
      EXPECT_EQ(result.actual_modality, "image") << named;
      EXPECT_EQ(result.actual_format, format) << named;
      EXPECT_EQ(result.format_status, FormatStatus::MISMATCH) << named;
      EXPECT_EQ(result.format_detail,
                "extension " + suffix + " does not match detected image format " + format);
      check_media_integrity(result, settings.media());
      EXPECT_EQ(result.integrity_status, IntegrityStatus::NORMAL)
          << named << ": " << result.integrity_detail.value_or("");
    }
  }
}

TEST_F(OwnImageFormats, CancellationPropagates) {
  struct Stop {};
  for (const auto& f : fixtures()) {
    EXPECT_THROW(check_image_integrity(path(f.name), [] { throw Stop{}; }), Stop) << f.name;
  }
}

// Cut and overwritten copies: whatever the verdict, the check and the identification answer
// without crashing, and the verdict is one of the image codes.
TEST_F(OwnImageFormats, SurviveHostileBytes) {
  TempDir dir;
  std::uint32_t seed = 1;
  for (const auto& f : fixtures()) {
    const Bytes bytes = testing::read_bytes(path(f.name));
    const fs::path copy_path = dir / f.name;
    for (int round = 0; round < 24; ++round, ++seed) {
      Bytes copy = bytes;
      const std::size_t at = (seed * 2654435761u) % copy.size();
      if (round % 3 == 0) {
        copy.resize(at);
      } else {
        const std::size_t length = std::min<std::size_t>(round % 3 == 1 ? 16 : 700, copy.size() - at);
        for (std::size_t i = 0; i < length; ++i) copy[at + i] = std::uint8_t(seed * 31 + i * 17);
      }
      testing::write_bytes(copy_path, copy);
      const IntegrityOutcome outcome = check_image_integrity(copy_path);
      if (outcome.status != IntegrityStatus::NORMAL) {
        EXPECT_TRUE(outcome.code == "image_decode_failed" || outcome.code == "image_resource_limit")
            << f.name << ": " << outcome.code.value_or("");
      }
      try {
        (void)identify_image(copy);
      } catch (const ImageResourceLimit&) {  // a damaged size field may claim anything
      }
    }
  }
}

// TGA has no signature: headers that are almost TGA, and bytes that are something else, stay
// unclaimed.
TEST(OwnImageFormatLookalikes, RandomAndNearHeadersAreNotClaimed) {
  const auto tga = [](std::uint8_t map_type, std::uint8_t type, std::uint8_t bits, std::uint8_t descriptor,
                      std::size_t data) {
    Bytes b = {0, map_type, type, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 16, 0, bits, descriptor};
    if (map_type == 1) {  // 16 entries of 24 bits
      b[5] = 16;
      b[7] = 24;
    }
    b.resize(b.size() + (map_type == 1 ? 48 : 0) + data, 0x80);
    return b;
  };
  ASSERT_EQ(identify_image(tga(0, 2, 24, 0x20, 16 * 16 * 3)), (ImageIdentity{"TGA", 16, 16}));
  ASSERT_EQ(identify_image(tga(1, 9, 8, 0, 100)), (ImageIdentity{"TGA", 16, 16}));
  const std::pair<std::string, Bytes> cases[] = {
      {"tga type 4", tga(0, 4, 24, 0, 768)},
      {"tga type 9 without colour map", tga(0, 9, 8, 0, 256)},
      {"tga 12 bits", tga(0, 2, 12, 0, 768)},
      {"tga interleaved", tga(0, 2, 24, 0x40, 768)},
      {"tga alpha wider than the pixel", tga(0, 3, 8, 8, 256)},
      {"tga header only", tga(0, 2, 24, 0, 0)},
      {"tga far larger than its image", tga(0, 2, 24, 0, 200'000)},
      {"tga colour-map fields without a map",
       [&] {
         Bytes b = tga(0, 2, 24, 0, 768);
         b[5] = 3;
         return b;
       }()},
      {"pnm word", {'P', '1', ' ', 'i', 's', ' ', 'a', ' ', 'w', 'o', 'r', 'd'}},
      {"pnm without height", {'P', '6', '\n', '1', '2', '\n'}},
      {"pnm of zero width", {'P', '5', ' ', '0', ' ', '4', ' ', '2', '5', '5', '\n', 0, 0, 0, 0}},
      {"pnm maximum above 65535", {'P', '5', ' ', '1', ' ', '1', ' ', '7', '0', '0', '0', '0', '\n', 0}},
      {"pam without ENDHDR", Bytes{'P', '7', '\n', 'W', 'I', 'D', 'T', 'H', ' ', '1', '\n'}},
      {"iso media box of 256 bytes",
       {0, 0, 1, 0, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"ico entry inside its directory",
       {0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0, 40, 0, 0, 0, 6, 0, 0, 0}},
      {"psd version 3",
       {'8', 'B', 'P', 'S', 0, 3, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 8, 0, 0, 0, 8, 0, 8, 0, 3}},
      {"psd of 12 bits",
       {'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 8, 0, 0, 0, 8, 0, 12, 0, 3}},
  };
  for (const auto& [name, bytes] : cases) EXPECT_EQ(identify_image(bytes), std::nullopt) << name;

  // Random content of many sizes, and zeros.
  std::mt19937 random(5);
  int claimed = 0;
  for (int i = 0; i < 20000; ++i) {
    Bytes b(18 + random() % 4000);
    for (auto& byte : b) byte = std::uint8_t(random());
    if (i % 4 == 0) {  // starts like a TGA file without colour map
      b[0] = b[1] = 0;
      b[2] = std::uint8_t(std::array{1, 2, 3, 9, 10, 11}[std::size_t(i / 4 % 6)]);
    }
    try {
      if (identify_image(b)) ++claimed;
    } catch (const ImageResourceLimit&) {
      ++claimed;
    }
  }
  EXPECT_EQ(claimed, 0);
  EXPECT_EQ(identify_image(Bytes(4096, 0)), std::nullopt);
}

// Headers that claim too many pixels are refused before anything is allocated.
TEST(OwnImageFormatLimits, TooManyPixelsIsAResourceLimit) {
  const auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
  Bytes tga = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 24, 0};
  tga.resize(4096, 0);
  Bytes psd = {'8', 'B', 'P',  'S',  0,    2, 0,    0,    0,    0, 0, 0, 0,
               3,   0,   0x01, 0x86, 0xA0, 0, 0x01, 0x86, 0xA0, 0, 8, 0, 3};
  Bytes ico = {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 1, 0, 32, 0, 0, 1, 0, 0, 22, 0, 0, 0};
  append_dib_header(ico, 20000, 20000 * 2, 32);
  ico.resize(22 + 256, 0);
  const std::pair<std::string, Bytes> cases[] = {
      {"pnm", text("P6\n20000 10000\n255\n")},
      {"pam", text("P7\nWIDTH 100000\nHEIGHT 1000\nDEPTH 3\nMAXVAL 255\nENDHDR\n")},
      {"tga", tga},
      {"psb", psd},
      {"ico", ico},
  };
  TempDir dir;
  for (const auto& [name, bytes] : cases) {
    EXPECT_THROW(identify_image(bytes), ImageResourceLimit) << name;
    const fs::path file = dir / ("bomb." + name);
    testing::write_bytes(file, bytes);
    const IntegrityOutcome outcome = check_image_integrity(file);
    EXPECT_EQ(outcome.status, IntegrityStatus::UNKNOWN) << name;
    EXPECT_EQ(outcome.code, "image_resource_limit") << name << ": " << detail_of(outcome);
  }
}

}  // namespace
}  // namespace corvane::media
