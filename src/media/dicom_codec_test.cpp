#include "media/dicom_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "media/unsupported_decoder.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"

namespace corvane::media {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using Writer = std::function<void(const fs::path&)>;

TEST(DicomHeader, StrictAndWithoutLoadingValues) {
  using namespace corvane::testing;
  const std::pair<Writer, DicomHeader> cases[] = {
      {[](const fs::path& p) { write_dicom(p, 32, 32, 1); }, DicomHeader::PIXEL_DATA},
      {[](const fs::path& p) { write_dicom(p, 32, 32, 3); }, DicomHeader::PIXEL_DATA},
      {[](const fs::path& p) { write_dicom(p, 32, 32, 2, "jpegls"); }, DicomHeader::PIXEL_DATA},
      {[](const fs::path& p) { write_dicom_without_pixel_data(p); }, DicomHeader::NO_PIXEL_DATA},
      // Pixel data cut off entirely: the header still says so.
      {[](const fs::path& p) { write_dicom(p, 256, 256, 1); truncate_to_fraction(p, 0.5); }, DicomHeader::PIXEL_DATA},
      // The same data set without preamble and marker is refused, not guessed at.
      {[](const fs::path& p) {
         write_dicom(p, 32, 32, 1);
         Bytes b = read_bytes(p);
         write_bytes(p, Bytes(b.begin() + 132, b.end()));
       },
       DicomHeader::NOT_DICOM},
      {[](const fs::path& p) { write_bytes(p, Bytes(128, 0)); }, DicomHeader::NOT_DICOM},
      {[](const fs::path& p) {
         const std::uint8_t tail[] = {'D', 'I', 'C', 'M', 0x02, 0x00, 0x10, 0x00, 'Z', 'Z', 0xFF, 0xFF};
         Bytes b(128 + sizeof tail, 0);
         std::copy(std::begin(tail), std::end(tail), b.begin() + 128);
         write_bytes(p, b);
       },
       DicomHeader::NOT_DICOM},
      {[](const fs::path& p) { write_jpeg(p, 16, 16); }, DicomHeader::NOT_DICOM},
      {[](const fs::path&) {}, DicomHeader::NOT_DICOM},  // missing
  };
  TempDir dir;
  int i = 0;
  for (const auto& [write, expected] : cases) {
    const fs::path path = dir / ("case" + std::to_string(++i) + ".dcm");
    write(path);
    EXPECT_EQ(read_dicom_header(path), expected) << "case " << i;
  }
}

TEST(DicomIntegrity, OutcomeForEveryKindOfFile) {
  using namespace corvane::testing;
  struct Case {
    std::string name;
    Writer write;
    IntegrityStatus status;
    std::optional<std::string> code;
    std::string detail_part;
  };
  const Case cases[] = {
      {"explicit", [](const fs::path& p) { write_dicom(p, 64, 48, 1); }, IntegrityStatus::NORMAL, {}, ""},
      {"frames", [](const fs::path& p) { write_dicom(p, 64, 48, 5); }, IntegrityStatus::NORMAL, {}, ""},
      {"jpegls", [](const fs::path& p) { write_dicom(p, 64, 48, 3, "jpegls"); }, IntegrityStatus::NORMAL, {}, ""},
      {"j2k", [](const fs::path& p) { write_dicom(p, 64, 48, 2, "j2k"); }, IntegrityStatus::NORMAL, {}, ""},
      {"rle", [](const fs::path& p) { write_dicom(p, 64, 48, 2, "rle"); }, IntegrityStatus::NORMAL, {}, ""},
      {"no pixels", write_dicom_without_pixel_data, IntegrityStatus::UNKNOWN, "dicom_pixel_data_missing",
       "DICOM file has no image Pixel Data"},
      {"short pixels", write_dicom_short_pixel_data, IntegrityStatus::CORRUPTED, "dicom_decode_failed", "declare"},
      {"half", [](const fs::path& p) { write_dicom(p, 128, 128, 4); truncate_to_fraction(p, 0.5); },
       IntegrityStatus::CORRUPTED, "dicom_decode_failed", ""},
      {"half jpegls", [](const fs::path& p) { write_dicom(p, 128, 128, 4, "jpegls"); truncate_to_fraction(p, 0.6); },
       IntegrityStatus::CORRUPTED, "dicom_decode_failed", ""},
      {"half j2k", [](const fs::path& p) { write_dicom(p, 128, 128, 2, "j2k"); truncate_to_fraction(p, 0.6); },
       IntegrityStatus::CORRUPTED, "dicom_decode_failed", ""},
      {"no marker", [](const fs::path& p) { write_png(p, 8, 8); }, IntegrityStatus::CORRUPTED, "dicom_decode_failed",
       "DICM"},
      {"unknown syntax", [](const fs::path& p) { write_dicom_with_syntax_uid(p, "1.2.840.10008.1.2.99"); },
       IntegrityStatus::UNKNOWN, "dicom_decoder_unsupported", "1.2.840.10008.1.2.99"},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, IntegrityStatus::UNKNOWN, "dicom_read_failed", ""},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const fs::path path = dir / (c.name + ".dcm");
    c.write(path);
    const IntegrityOutcome outcome = check_dicom_integrity(path);
    EXPECT_EQ(outcome.status, c.status) << c.name << ": " << outcome.detail.value_or("");
    EXPECT_EQ(outcome.code, c.code) << c.name << ": " << outcome.detail.value_or("");
    EXPECT_NE(outcome.detail.value_or("").find(c.detail_part), std::string::npos) << c.name << ": " << *outcome.detail;
    EXPECT_EQ(outcome.detail.value_or("").find(dir.path().string()), std::string::npos) << c.name;
  }
}

// Cut and overwritten copies: GDCM may refuse, misread or even abort on them; every one still gets
// an outcome of the table, and the header read answers too.
TEST(DicomIntegrity, SurvivesHostileBytes) {
  using namespace corvane::testing;
  TempDir dir;
  std::uint32_t seed = 3;
  for (const std::string syntax : {"explicit", "jpegls", "j2k", "rle"}) {
    const fs::path clean = dir / (syntax + ".dcm");
    write_dicom(clean, 48, 40, 2, syntax);
    const Bytes bytes = read_bytes(clean);
    const fs::path path = dir / "hostile.dcm";
    for (int round = 0; round < 10; ++round, ++seed) {
      Bytes copy = bytes;
      const std::size_t at = 132 + (seed * 2654435761u) % (copy.size() - 132);
      if (round % 2 == 0) {
        copy.resize(at);
      } else {
        const std::size_t length = std::min<std::size_t>(64 + round * 50, copy.size() - at);
        for (std::size_t i = 0; i < length; ++i) copy[at + i] = std::uint8_t(seed * 131 + i * 7);
      }
      write_bytes(path, copy);
      (void)read_dicom_header(path);
      const IntegrityOutcome outcome = check_dicom_integrity(path);
      if (outcome.status == IntegrityStatus::NORMAL) continue;
      const std::set<std::string> codes{"dicom_decode_failed", "dicom_resource_limit", "dicom_decoder_unsupported",
                                        "dicom_pixel_data_missing"};
      EXPECT_TRUE(codes.count(outcome.code.value_or(""))) << syntax << " round " << round << ": "
                                                          << outcome.code.value_or("") << " "
                                                          << outcome.detail.value_or("");
    }
  }
}

TEST(DicomIntegrity, CancellationPropagates) {
  struct Stop {};
  TempDir dir;
  testing::write_dicom(dir / "a.dcm", 16, 16, 1);
  EXPECT_THROW(check_dicom_integrity(dir / "a.dcm", [] { throw Stop{}; }), Stop);
  // Thrown while the decode runs: the decoding child is ended and the exception comes through.
  int calls = 0;
  EXPECT_THROW(check_dicom_integrity(dir / "a.dcm",
                                     [&] {
                                       if (++calls == 2) throw Stop{};
                                     }),
               Stop);
  EXPECT_EQ(calls, 2);
}

TEST(DicomIntegrity, ThreadsCheckingAtOnceAgree) {
  using namespace corvane::testing;
  TempDir dir;
  std::vector<fs::path> paths;
  for (const std::string syntax : {"explicit", "jpegls", "j2k"}) {
    paths.push_back(dir / (syntax + ".dcm"));
    write_dicom(paths.back(), 64, 64, 3, syntax);
    paths.push_back(dir / ("cut-" + syntax + ".dcm"));
    write_dicom(paths.back(), 64, 64, 3, syntax);
    truncate_to_fraction(paths.back(), 0.7);
  }
  paths.push_back(dir / "short.dcm");
  write_dicom_short_pixel_data(paths.back());
  std::vector<IntegrityOutcome> expected;
  for (const auto& p : paths) expected.push_back(check_dicom_integrity(p));
  std::atomic<int> disagreements{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = 0; i < paths.size() * 2; ++i) {
        const std::size_t k = (i + std::size_t(t) * 3) % paths.size();
        if (!(check_dicom_integrity(paths[k]) == expected[k])) ++disagreements;
        if (read_dicom_header(paths[k]) != DicomHeader::PIXEL_DATA) ++disagreements;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(disagreements.load(), 0);
}

TEST(DicomUnsupportedDecoder, PatternInAnyLetterCase) {
  const std::pair<const char*, bool> cases[] = {
      {"Decoder for JPEG-XL not found", true},
      {"unknown DECODER", true},
      {"Unsupported codec 'xyz'", true},
      {"feature not implemented", true},
      {"No decoder for transfer syntax 1.2.3", true},
      {"no pixel data decoders available", true},
      {"Missing Dependencies: pylibjpeg", true},
      {"the reader does not support this", true},
      {"decoder  not found", true},
      {"pixel data holds 10 bytes, but the image attributes declare 20", false},
      {"decoder not", false},
      {"", false},
  };
  for (const auto& [text, hit] : cases) EXPECT_EQ(names_unsupported_decoder(text), hit) << text;
}

}  // namespace
}  // namespace corvane::media
