// JPEG 2000 and HEIF/AVIF images, every frame of an animated PNG, a GIF without its trailer and
// JPEGs with stray bytes: identification, integrity, and how the format probe names them.
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <string>
#include <vector>

#include "media/format_probe.h"
#include "media/image_codec.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"

namespace corvane::media {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::TempDir;

// The tools and time limits this process's environment gives, read once.
const MediaConfig& media_config() {
  // A function-local static is initialized on the first call only, so a test that never probes
  // never reads the environment, and every later call reuses the same object.
  static const MediaConfig config = testing::process_media_config();
  return config;
}

// The two 192×160 writers differ only in their fourth argument; the tests expect both to be named
// JPEG2000 and to check as NORMAL when clean.
const auto kJp2 = [](const fs::path& p) { testing::write_jpeg2000(p, 192, 160, true); };
const auto kJ2k = [](const fs::path& p) { testing::write_jpeg2000(p, 192, 160, false); };
// The fifth argument, 64, appears only in this writer; its 200×150 files also serve the
// cancellation test for JPEG 2000.
const auto kTiledJp2 = [](const fs::path& p) { testing::write_jpeg2000(p, 200, 150, true, 64); };
const auto kHeic = [](const fs::path& p) { testing::write_heif(p, 128, 96, testing::HeifCodec::HEVC); };
const auto kAvif = [](const fs::path& p) { testing::write_heif(p, 128, 96, testing::HeifCodec::AV1); };

void cut_to(const fs::path& path, double fraction) { testing::truncate_to_fraction(path, fraction); }

// Overwrites the first `marker` (FF marker) after the start of the file with `bytes`.
void overwrite_after_marker(const fs::path& path, std::uint8_t marker, std::size_t skip, const Bytes& bytes) {
  // The whole file is patched in memory and written back only when the marker is found, with
  // `skip` counted from the 0xFF byte. For SOT (0x90), 2 marker bytes, 2 of Lsot and 2 of Isot put
  // Psot, the tile-part length, at 6. For COD (0x52), the marker, Lcod, Scod, the progression
  // order, two layer bytes and the transform byte put the decomposition level count at 9.
  Bytes b = testing::read_bytes(path);
  // The bound i + 1 < size keeps b[i + 1] in range; a file of fewer than two bytes skips the loop
  // and fails.
  for (std::size_t i = 0; i + 1 < b.size(); ++i) {
    if (b[i] == 0xFF && b[i + 1] == marker) {
      std::copy(bytes.begin(), bytes.end(), b.begin() + std::ptrdiff_t(i + skip));
      testing::write_bytes(path, b);
      return;
    }
  }
  // FAIL() is a fatal assertion that only returns from this helper, so the calling test carries on
  // with the file left unchanged.
  FAIL() << "no marker " << int(marker) << " in " << path;
}

TEST(ImageFormats, IdentifiesJpeg2000AndHeifFromTheHeader) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> write;
    ImageIdentity identity;
  };
  const Case cases[] = {
      {"a.jp2", kJp2, {"JPEG2000", 192, 160}},
      {"a.j2k", kJ2k, {"JPEG2000", 192, 160}},
      {"t.jp2", kTiledJp2, {"JPEG2000", 200, 150}},
      {"a.heic", kHeic, {"HEIF", 128, 96}},
      {"a.avif", kAvif, {"AVIF", 128, 96}},
      {"a.png", [](const fs::path& p) { testing::write_apng(p, 64, 48, 3); }, {"PNG", 64, 48}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const fs::path path = dir / c.name;
    c.write(path);
    // The overload on the path and the one on the bytes in memory must give the same name and
    // size; the three-frame animated PNG is expected as plain PNG with the canvas size.
    EXPECT_EQ(identify_image(path), c.identity) << c.name;
    EXPECT_EQ(identify_image(testing::read_bytes(path)), c.identity) << c.name;
  }
}

TEST(ImageFormats, ContainerSignaturesNameOnlyStillImageBrands) {
  using namespace std::string_literals;
  // The box size is 4 bytes of size, 4 of 'ftyp', 4 of major brand and 4 of minor version, plus
  // the compatible brands, so ftyp("heic", "mif1heic") gives 24. Only the low byte is written
  // after three zero bytes, so this holds only for lists under 240 bytes.
  const auto ftyp = [](const std::string& major, const std::string& compatible) {
    const std::size_t size = 16 + compatible.size();
    return std::string{"\0\0\0"s + char(size) + "ftyp" + major + "\0\0\0\0"s + compatible};
  };
  // The 12-byte JPEG 2000 signature box; alone, without a following ftyp, it must name nothing.
  const std::string jp2_signature = "\0\0\0\x0CjP  \r\n\x87\n"s;
  // A still-image major brand decides alone, mif1 as major brand takes its family from the
  // compatible brands, and an image brand listed only as compatible under a movie brand does not
  // count. Both raw strings start with the SOC marker: followed by SIZ they are a codestream,
  // followed by COD they are not.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {ftyp("heic", "mif1heic"), "HEIF"},
      {ftyp("heix", ""), "HEIF"},
      {ftyp("hevc", "msf1"), "HEIF"},
      {ftyp("mif1", "mif1heic"), "HEIF"},
      {ftyp("msf1", ""), "HEIF"},
      {ftyp("avif", "mif1miaf"), "AVIF"},
      {ftyp("avis", ""), "AVIF"},
      {ftyp("mif1", "avifmiaf"), "AVIF"},
      {ftyp("isom", "isomiso2mp41"), std::nullopt},
      {ftyp("mp42", "mif1"), std::nullopt},  // a movie that merely lists an image brand
      {jp2_signature + ftyp("jp2 ", "jp2 "), "JPEG2000"},
      {jp2_signature + ftyp("jpx ", "jp2 jpxb"), "JPEG2000"},
      {jp2_signature + ftyp("mjp2", "mjp2"), std::nullopt},  // Motion JPEG 2000 is video
      {jp2_signature, std::nullopt},
      {"\xFF\x4F\xFF\x51\x00\x2F"s, "JPEG2000"},
      {"\xFF\x4F\xFF\x52"s, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [header, expected] : cases) {
    // The message shows bytes 4 to 11, the 'ftyp' tag and major brand for the box cases; gtest
    // builds it only when the expectation fails.
    EXPECT_EQ(container_image_signature(header), expected) << header.substr(4, 8);
  }
}

TEST(ImageFormats, IntegrityOfEveryNewCase) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> write;
    std::function<void(const fs::path&)> damage;  // empty: none
    IntegrityStatus status;
    std::string code;  // empty: NORMAL
  };
  using testing::HeifCodec;
  // An empty std::function tests false, so the loop below skips the damage step for these cases.
  const auto none = std::function<void(const fs::path&)>{};
  const auto half = [](const fs::path& p) { cut_to(p, 0.5); };
  const auto gif = [](const fs::path& p) { testing::write_gif(p, 96, 64, 3); };
  const auto jpeg = [](const fs::path& p) { testing::write_jpeg(p, 200, 150); };
  const auto corrupted = IntegrityStatus::CORRUPTED;
  const auto normal = IntegrityStatus::NORMAL;
  const std::string failed = "image_decode_failed";
  // The returned lambda captures marker and count by value, so it stays valid after stray()
  // returns and can be stored in the case table.
  const auto stray = [](std::uint8_t marker, std::size_t count) {
    return [=](const fs::path& p) {
      testing::write_bytes(p, testing::jpeg_with_stray_bytes(testing::read_bytes(p), marker, count));
    };
  };
  // write_apng with a fifth argument is expected to give CORRUPTED, and DamageNamesTheFrameOrPlace
  // expects the detail to name that frame number. The GIF trailer is a single byte, so cutting one
  // byte leaves every frame whole and must stay NORMAL.
  const Case cases[] = {
      {"clean.jp2", kJp2, none, normal, ""},
      {"clean.j2k", kJ2k, none, normal, ""},
      {"tiled.jp2", kTiledJp2, none, normal, ""},
      {"cut.jp2", kJp2, half, corrupted, failed},
      {"cut.j2k", kJ2k, half, corrupted, failed},
      {"cut-tiles.jp2", kTiledJp2, half, corrupted, failed},
      {"nearly-whole.j2k", kJ2k, [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) - 40); }, corrupted,
       failed},
      // The first tile-part header claims a length beyond the file.
      {"bad-sot.j2k", kJ2k,
       [](const fs::path& p) { overwrite_after_marker(p, 0x90, 6, {0x7F, 0xFF, 0xFF, 0xF0}); }, corrupted, failed},
      // The coding style claims 200 decomposition levels.
      {"bad-cod.jp2", kJp2, [](const fs::path& p) { overwrite_after_marker(p, 0x52, 9, {200}); }, corrupted, failed},
      {"clean.heic", kHeic, none, normal, ""},
      {"clean.avif", kAvif, none, normal, ""},
      {"cut.heic", kHeic, half, corrupted, failed},
      {"cut.avif", kAvif, half, corrupted, failed},
      {"clean.png", [](const fs::path& p) { testing::write_apng(p, 80, 60, 4); }, none, normal, ""},
      {"frame3.png", [](const fs::path& p) { testing::write_apng(p, 80, 60, 4, 3); }, none, corrupted, failed},
      {"frame2.png", [](const fs::path& p) { testing::write_apng(p, 80, 60, 2, 2); }, none, corrupted, failed},
      {"no-trailer.gif", gif, [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) - 1); }, normal, ""},
      // Without the trailer and the frame's closing empty block: the frame itself is cut.
      {"no-terminator.gif", gif, [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) - 2); }, corrupted,
       failed},
      {"cut-frame.gif", gif, [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) - 40); }, corrupted, failed},
      // Stray bytes among the header's segments, and a few behind the scan, leave the pixels
      // whole; many behind the scan are what a scan damaged so that it ends early leaves.
      {"stray-header.jpg", jpeg, stray(0xDB, 200), normal, ""},
      {"stray-end.jpg", jpeg, stray(0xD9, 3), normal, ""},
      {"many-stray-end.jpg", jpeg, stray(0xD9, 100), corrupted, failed},
      {"entropy.jpg", jpeg, [](const fs::path& p) { testing::random_region(p, fs::file_size(p) / 3, 42, 1024); },
       corrupted, failed},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const fs::path path = dir / c.name;
    c.write(path);
    if (c.damage) c.damage(path);
    const IntegrityOutcome outcome = check_image_integrity(path);
    EXPECT_EQ(outcome.status, c.status) << c.name << ": " << outcome.detail.value_or("");
    // With no expected code the whole outcome must equal IntegrityOutcome::normal(), so a NORMAL
    // status that carries a code or detail still fails; otherwise the code must match and some
    // detail must explain it.
    if (c.code.empty()) {
      EXPECT_EQ(outcome, IntegrityOutcome::normal()) << c.name;
    } else {
      EXPECT_EQ(outcome.code, c.code) << c.name;
      EXPECT_FALSE(outcome.detail.value_or("").empty()) << c.name;
    }
  }
}

TEST(ImageFormats, DamageNamesTheFrameOrPlace) {
  TempDir dir;
  const fs::path apng = dir / "broken.png";
  // The second call to check_image_integrity runs only to print the detail when the expectation
  // fails.
  testing::write_apng(apng, 64, 64, 3, 3);
  EXPECT_NE(check_image_integrity(apng).detail.value_or("").find("APNG frame 3"), std::string::npos)
      << check_image_integrity(apng).detail.value_or("");
  // A frame chunk out of its sequence.
  const fs::path swapped = dir / "swapped.png";
  testing::write_apng(swapped, 64, 64, 2);
  Bytes b = testing::read_bytes(swapped);
  const std::string text(b.begin(), b.end());
  // The first 'fdAT' in the bytes is taken as that chunk's type field: the four bytes before it
  // are its length, the four after it its sequence number.
  const std::size_t fdat = text.find("fdAT");
  ASSERT_NE(fdat, std::string::npos);
  // Offsets fdat + 4 to fdat + 7 hold the big-endian sequence number, so only its low byte is set.
  // The chunk walk counts fcTL and fdAT numbers up from 0, and a small two-frame file has no chunk
  // numbered 9.
  b[fdat + 7] = 9;  // sequence number 9
  // Keep the CRC right, so only the order is at fault.
  const std::uint32_t length = std::uint32_t(b[fdat - 4]) << 24 | std::uint32_t(b[fdat - 3]) << 16 |
                               std::uint32_t(b[fdat - 2]) << 8 | b[fdat - 1];
  // The CRC covers the type and the data, length + 4 bytes from the type field, and is stored
  // right after the data with the most significant byte first (shifts of 24, 16, 8, 0).
  const std::uint32_t crc = std::uint32_t(::crc32(0, b.data() + fdat, length + 4));
  for (int i = 0; i < 4; ++i) b[fdat + 4 + length + std::size_t(i)] = std::uint8_t(crc >> (24 - 8 * i));
  testing::write_bytes(swapped, b);
  const auto outcome = check_image_integrity(swapped);
  EXPECT_EQ(outcome.status, IntegrityStatus::CORRUPTED);
  EXPECT_NE(outcome.detail.value_or("").find("out of order"), std::string::npos) << outcome.detail.value_or("");
}

TEST(ImageFormats, AHeifCodingWithoutDecoderIsUnknownNotDamage) {
  // A HEIF whose image item claims VVC coding: libheif knows the item type but this machine has
  // no VVC decoder, so nothing can be said about the data.
  TempDir dir;
  const fs::path path = dir / "vvc-coded.heic";
  testing::write_heif(path, 64, 48, testing::HeifCodec::HEVC);
  Bytes b = testing::read_bytes(path);
  const std::string text(b.begin(), b.end());
  // The first 'hvc1' bytes anywhere in the file are taken as the item type; four bytes are
  // replaced and no size changes, so the boxes still parse.
  const std::size_t infe = text.find("hvc1");
  ASSERT_NE(infe, std::string::npos);
  std::copy_n("vvc1", 4, b.begin() + std::ptrdiff_t(infe));
  testing::write_bytes(path, b);
  const IntegrityOutcome outcome = check_image_integrity(path);
  EXPECT_EQ(outcome.status, IntegrityStatus::UNKNOWN) << outcome.detail.value_or("");
  EXPECT_EQ(outcome.code, "media_decoder_unsupported");
  EXPECT_NE(outcome.detail.value_or("").find("HEIF"), std::string::npos) << outcome.detail.value_or("");
}

TEST(ImageFormats, HeadersBeyondTheLimitsAreResourceLimits) {
  struct Case {
    std::string name;
    Bytes header;
    std::string named;  // in the message
  };
  // The products are 10000 × 9000 = 90,000,000 pixels and 8000 × 8000 × 16 = 1,024,000,000
  // samples. The third case has fewer pixels and samples than either and differs by its small
  // fourth argument. Each message must name the limit that tripped.
  const Case cases[] = {
      {"pixels", testing::jpeg2000_header(10000, 9000, 3, 10000), "pixels"},
      {"components", testing::jpeg2000_header(8000, 8000, 16, 8000), "samples"},
      {"tiles", testing::jpeg2000_header(4096, 4096, 3, 16), "tile components"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const fs::path path = dir / (c.name + ".j2k");
    testing::write_bytes(path, c.header);
    const IntegrityOutcome outcome = check_image_integrity(path);
    EXPECT_EQ(outcome.status, IntegrityStatus::UNKNOWN) << c.name;
    EXPECT_EQ(outcome.code, "image_resource_limit") << c.name;
    EXPECT_NE(outcome.detail.value_or("").find(c.named), std::string::npos) << outcome.detail.value_or("");
  }
  // For 20000 × 10000 = 200,000,000 pixels identify_image throws instead of returning, while a
  // zero width is no image at all and gives std::nullopt without throwing.
  EXPECT_THROW(identify_image(testing::jpeg2000_header(20000, 10000, 1, 20000)), ImageResourceLimit);
  EXPECT_EQ(identify_image(testing::jpeg2000_header(0, 10, 1, 10)), std::nullopt);
}

// Cut and overwritten copies: whatever the verdict, the decoders answer without crashing, and a
// verdict other than NORMAL is one of the image check's own.
TEST(ImageFormats, SurviveHostileBytes) {
  const std::pair<std::string, std::function<void(const fs::path&)>> fixtures[] = {
      {"a.jp2", kJp2}, {"a.j2k", kJ2k}, {"a.heic", kHeic}, {"a.avif", kAvif},
      {"a.png", [](const fs::path& p) { testing::write_apng(p, 64, 48, 3); }},
  };
  TempDir dir;
  // The seed is not reset per fixture, so each round of each fixture gets its own seed, from 1 to
  // 75.
  std::uint32_t seed = 1;
  for (const auto& [name, write] : fixtures) {
    const fs::path clean = dir / name;
    write(clean);
    const Bytes bytes = testing::read_bytes(clean);
    const fs::path path = dir / ("x" + name);
    for (int round = 0; round < 15; ++round, ++seed) {
      Bytes copy = bytes;
      // The product wraps in 32-bit unsigned arithmetic before the modulo, so `at` always lies in
      // [0, size).
      const std::size_t at = (seed * 2654435761u) % copy.size();
      // Rounds 0, 3, 6, 9 and 12 cut the copy at `at`; round % 3 == 1 overwrites 16 bytes and == 2
      // overwrites 300, both clamped at the end of the file.
      if (round % 3 == 0) {
        copy.resize(at);
      } else {
        const std::size_t length = std::min<std::size_t>(round % 3 == 1 ? 16 : 300, copy.size() - at);
        // The fill depends on seed and position and wraps in uint8_t, so each round writes its own
        // byte pattern.
        for (std::size_t i = 0; i < length; ++i) copy[at + i] = std::uint8_t(seed * 31 + i * 17);
      }
      testing::write_bytes(path, copy);
      const auto outcome = check_image_integrity(path);
      // A NORMAL verdict passes whatever the bytes; any other must carry one of the three codes
      // the image check itself gives.
      if (outcome.status != IntegrityStatus::NORMAL) {
        EXPECT_TRUE(outcome.code == "image_decode_failed" || outcome.code == "image_resource_limit" ||
                    outcome.code == "media_decoder_unsupported")
            << name << ": " << outcome.code.value_or("");
      }
      // Identification on the damaged bytes may return anything or throw ImageResourceLimit; any
      // other exception escapes and gtest reports it as a failure.
      try {
        (void)identify_image(copy);
      } catch (const ImageResourceLimit&) {  // a damaged size field may claim anything
      }
    }
  }
}

TEST(ImageFormats, CancellationPropagates) {
  struct Stop {};
  TempDir dir;
  const std::pair<std::string, std::function<void(const fs::path&)>> fixtures[] = {
      {"a.jp2", kTiledJp2}, {"a.heic", kHeic},
      {"a.png", [](const fs::path& p) { testing::write_apng(p, 64, 48, 3); }},
  };
  for (const auto& [name, write] : fixtures) {
    write(dir / name);
    // The callback throws a type local to this test, which no decoder can catch by name, so the
    // check must let it through rather than turn it into a verdict. decode_png polls once after
    // its chunk walk, before any pixel is decoded.
    EXPECT_THROW(check_image_integrity(dir / name, [] { throw Stop{}; }), Stop) << name;
  }
}

TEST(ImageFormats, TheProbeCallsThemImagesNotVideo) {
  TempDir dir;
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> write;
    std::string format;
  };
  const Case cases[] = {
      {"photo.jpg", kHeic, "heif"}, {"photo.png", kAvif, "avif"}, {"scan.jpg", kJp2, "jpeg2000"},
      {"scan.png", kJ2k, "jpeg2000"}, {"movie.mp4", kHeic, "heif"},
  };
  for (const auto& c : cases) {
    const fs::path path = dir / c.name;
    c.write(path);
    // Each name claims another format (movie.mp4 holds a HEIF still), so the probe must report the
    // image modality, the detected format and MISMATCH.
    const MediaCheckResult result = probe_media_format(path, media_config());
    EXPECT_EQ(result.actual_modality, "image") << c.name;
    EXPECT_EQ(result.actual_format, c.format) << c.name;
    EXPECT_EQ(result.format_status, FormatStatus::MISMATCH) << c.name;
    // For photo.jpg holding HEIF the detail reads "extension .jpg does not match detected image
    // format heif".
    EXPECT_EQ(result.format_detail, "extension " + path.extension().string() + " does not match detected " +
                                        (result.actual_modality.value_or("")) + " format " + c.format)
        << c.name;
    // As a candidate without a media suffix, the signature settles it before any container rule.
    const fs::path candidate = dir / (c.name + ".bin");
    // Names such as photo.jpg.bin end in .bin, so only the content can name them.
    fs::copy_file(path, candidate);
    const MediaCheckResult guess = probe_unknown_media_candidate(candidate, media_config());
    EXPECT_EQ(guess.actual_modality, "image") << c.name;
    EXPECT_EQ(guess.actual_format, c.format) << c.name;
  }
  // An ordinary ISO base media movie still counts as a container.
  EXPECT_TRUE(detail::looks_like_av_container(std::string("\0\0\0\x18" "ftypisom", 12)));
  EXPECT_EQ(detail::fast_image_signature(std::string("\0\0\0\x18" "ftypisom", 12)), std::nullopt);
}

}  // namespace
}  // namespace corvane::media
