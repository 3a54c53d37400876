/*
 * Tests for the DICOM header read, the full-decode integrity check and the forked call they run
 * in. Each test writes fixture files into a temporary folder, often edits their raw bytes
 * (cutting, zeroing, rewriting items or the basic offset table), then calls read_dicom_header or
 * check_dicom_integrity with the time limits of the process's media configuration and compares the
 * status, the issue code and a piece of the detail text. The byte helpers here work on the
 * little-endian item layout of encapsulated pixel data, as testing::dicom_pixel_items reports it.
 * Other tests cover cancellation, several threads checking the same files at once, and
 * names_unsupported_decoder.
 */
#include "media/dicom_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "media/format_probe.h"
#include "media/forked_call.h"
#include "media/integrity.h"
#include "media/unsupported_decoder.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"

namespace corvane::media {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The tools and time limits this process's environment gives, read once.
const MediaConfig& media_config() {
  // A function-local static: the first call builds the configuration and every later call,
  // including those from the threads of ThreadsCheckingAtOnceAgree, returns the same object.
  static const MediaConfig config = testing::process_media_config();
  return config;
}

using Writer = std::function<void(const fs::path&)>;

// Where the meta header (group 0002, explicit VR little endian) of a written file ends.
std::size_t dicom_meta_end(const testing::Bytes& b) {
  // 132 skips the 128-byte preamble and the 4-byte "DICM" marker; the loop runs while the next
  // element's group bytes read 02 00, that is group 0002 in little endian.
  std::size_t at = 132;
  while (at + 8 <= b.size() && b[at] == 0x02 && b[at + 1] == 0x00) {
    const std::string vr(b.begin() + std::ptrdiff_t(at + 4), b.begin() + std::ptrdiff_t(at + 6));
    // These four VRs are read in the long form: 2 reserved bytes and a 4-byte length, so a 12-byte
    // element header; every other VR has a 2-byte length at offset 6 and an 8-byte header, so a UI
    // element of length 20 advances 28 bytes.
    if (vr == "OB" || vr == "UN" || vr == "SQ" || vr == "UT") {
      // The top byte is widened to std::size_t before its 24-bit shift, so a byte of 0x80 or more
      // does not shift into an int's sign bit.
      at += 12 + (b[at + 8] | b[at + 9] << 8 | b[at + 10] << 16 | std::size_t(b[at + 11]) << 24);
    } else {
      at += 8 + (b[at + 6] | b[at + 7] << 8);
    }
  }
  // The offset of the first element outside group 0002, or where the walk stopped once fewer than
  // 8 bytes remained.
  return at;
}

// Writes the low byte first; the caller must make sure four bytes exist at `at`.
void put_le32(testing::Bytes& b, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) b[at + std::size_t(i)] = std::uint8_t(value >> (8 * i));
}

// Replaces the (empty) basic offset table of a written file by one with `offsets`.
void set_offset_table(const fs::path& path, const std::vector<std::uint32_t>& offsets) {
  using namespace corvane::testing;
  // starts[0] and lengths[0] are the offset table item, and the later entries are the fragments,
  // each start being the item header's first byte.
  const DicomItems items = dicom_pixel_items(path);
  Bytes b = read_bytes(path);
  const std::size_t table = items.starts.front();
  // The new item is an 8-byte header (tag FFFE,E000, stored as the little-endian word 0xE000FFFE)
  // followed by one 4-byte entry per offset.
  Bytes item(8 + 4 * offsets.size());
  put_le32(item, 0, 0xE000FFFEu);
  put_le32(item, 4, std::uint32_t(4 * offsets.size()));
  for (std::size_t i = 0; i < offsets.size(); ++i) put_le32(item, 8 + 4 * i, offsets[i]);
  // The old item, header and data, is removed and the new one is inserted at the same place;
  // fragment positions shift, but offsets count from the first fragment's item header, so they
  // stay valid.
  b.erase(b.begin() + std::ptrdiff_t(table), b.begin() + std::ptrdiff_t(table + 8 + items.lengths.front()));
  b.insert(b.begin() + std::ptrdiff_t(table), item.begin(), item.end());
  write_bytes(path, b);
}

// The offsets of a file's fragments as a basic offset table gives them.
std::vector<std::uint32_t> fragment_offsets(const fs::path& path) {
  const testing::DicomItems items = testing::dicom_pixel_items(path);
  std::vector<std::uint32_t> offsets;
  // starts[0] is the offset table, so entries count from the first fragment: item headers at 1000,
  // 1500 and 2200 give 0, 500 and 1200.
  for (std::size_t i = 1; i < items.starts.size(); ++i) offsets.push_back(std::uint32_t(items.starts[i] - items.starts[1]));
  return offsets;
}

TEST(DicomHeader, StrictAndWithoutLoadingValues) {
  using namespace corvane::testing;
  // Each writer builds one file and the kind the header read must report for it.
  const std::pair<Writer, DicomHeader> cases[] = {
      {[](const fs::path& p) { write_dicom(p, 32, 32, 1); }, DicomHeader::PIXEL_DATA},
      {[](const fs::path& p) { write_dicom(p, 32, 32, 3); }, DicomHeader::PIXEL_DATA},
      {[](const fs::path& p) { write_dicom(p, 32, 32, 2, "jpegls"); }, DicomHeader::PIXEL_DATA},
      {[](const fs::path& p) { write_dicom(p, 32, 32, 2, "jpeg"); }, DicomHeader::PIXEL_DATA},
      {[](const fs::path& p) { write_dicom_without_pixel_data(p); }, DicomHeader::NO_PIXEL_DATA},
      // A meta header naming a transfer syntax makes the file DICOM, whatever that syntax is and
      // whether or not GDCM can parse the data set after it.
      {[](const fs::path& p) { write_dicom_with_syntax_uid(p, "1.2.3.4.5"); }, DicomHeader::PIXEL_DATA},
      {[](const fs::path& p) { write_dicom_with_syntax_uid(p, "1.2.840.10008.1.2.4.201"); }, DicomHeader::PIXEL_DATA},
      {[](const fs::path& p) {
         // The meta header stays intact and every byte after it becomes 0xEE, so GDCM cannot parse
         // the data set, yet the file still counts as DICOM with pixel data.
         write_dicom(p, 32, 32, 1);
         Bytes b = read_bytes(p);
         const auto meta_end = dicom_meta_end(b);
         std::fill(b.begin() + std::ptrdiff_t(meta_end), b.end(), std::uint8_t(0xEE));
         write_bytes(p, b);
       },
       DicomHeader::PIXEL_DATA},
      {[](const fs::path& p) { write_dicom(p, 256, 256, 1, "j2k"); truncate_to_fraction(p, 0.5); }, DicomHeader::PIXEL_DATA},
      // Pixel data cut off entirely: the header still says so.
      {[](const fs::path& p) { write_dicom(p, 256, 256, 1); truncate_to_fraction(p, 0.5); }, DicomHeader::PIXEL_DATA},
      // The same data set without preamble and marker is refused, not guessed at.
      {[](const fs::path& p) {
         // Dropping the first 132 bytes removes the preamble and the marker but keeps every
         // element after them.
         write_dicom(p, 32, 32, 1);
         Bytes b = read_bytes(p);
         write_bytes(p, Bytes(b.begin() + 132, b.end()));
       },
       DicomHeader::NOT_DICOM},
      {[](const fs::path& p) { write_bytes(p, Bytes(128, 0)); }, DicomHeader::NOT_DICOM},
      {[](const fs::path& p) {
         // The marker is present, but the transfer syntax element has the VR "ZZ" and a length of
         // 0xFFFF, which runs past the end of the file, so there is no readable meta header.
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
    // Numbered names let a failed expectation name the case it belongs to.
    const fs::path path = dir / ("case" + std::to_string(++i) + ".dcm");
    write(path);
    // Only the kind is compared; code and detail are filled only for UNREADABLE.
    EXPECT_EQ(read_dicom_header(path, media_config().probe_timeout).kind, expected) << "case " << i;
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
  // An empty detail_part accepts any text, and an empty code expects no code at all, as with every
  // NORMAL outcome.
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
      {"made-up syntax", [](const fs::path& p) { write_dicom_with_syntax_uid(p, "1.2.3.4.5"); },
       IntegrityStatus::UNKNOWN, "dicom_decoder_unsupported", "1.2.3.4.5"},
      // Real syntaxes without a decoder here: MPEG-2 video, and one newer than GDCM (HTJ2K).
      {"mpeg2 syntax", [](const fs::path& p) { write_dicom_with_syntax_uid(p, "1.2.840.10008.1.2.4.100"); },
       IntegrityStatus::UNKNOWN, "dicom_decoder_unsupported", "1.2.840.10008.1.2.4.100"},
      {"htj2k syntax", [](const fs::path& p) { write_dicom_with_syntax_uid(p, "1.2.840.10008.1.2.4.201"); },
       IntegrityStatus::UNKNOWN, "dicom_decoder_unsupported", "1.2.840.10008.1.2.4.201"},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, IntegrityStatus::UNKNOWN, "dicom_read_failed", ""},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const fs::path path = dir / (c.name + ".dcm");
    c.write(path);
    const IntegrityOutcome outcome = check_dicom_integrity(path, media_config().decode_timeout);
    EXPECT_EQ(outcome.status, c.status) << c.name << ": " << outcome.detail.value_or("");
    EXPECT_EQ(outcome.code, c.code) << c.name << ": " << outcome.detail.value_or("");
    // find("") returns 0, never npos, so an empty detail_part passes even when the outcome has no
    // detail.
    EXPECT_NE(outcome.detail.value_or("").find(c.detail_part), std::string::npos) << c.name << ": " << *outcome.detail;
    // The cleaned detail must never contain the temporary folder's path, even though the check was
    // handed a path inside it.
    EXPECT_EQ(outcome.detail.value_or("").find(dir.path().string()), std::string::npos) << c.name;
  }
}

// Compressed pixel data as the codecs inside GDCM would pass it: cut in half (the file ends
// inside a fragment, without the sequence delimiter), or with 4 KiB zeroed in the middle of the
// first frame's data ("zeroed") or at its start ("head"). Every codec family with a decoder, each
// clean, cut and zeroed.
TEST(DicomIntegrity, DamagedCompressedPixelData) {
  using namespace corvane::testing;
  struct Case {
    std::string syntax;
    std::string damage;  // "", "half", "zeroed", "head"
    IntegrityStatus status;
    std::string detail_part;
  };
  const Case cases[] = {
      {"jpeg", "", IntegrityStatus::NORMAL, ""},
      {"jpeg", "half", IntegrityStatus::CORRUPTED, "is shorter than its declared length"},
      {"jpeg", "zeroed", IntegrityStatus::CORRUPTED, "frame 1 of 2: Corrupt JPEG data"},
      {"jpeg-lossless", "", IntegrityStatus::NORMAL, ""},
      {"jpeg-lossless", "half", IntegrityStatus::CORRUPTED, "is shorter than its declared length"},
      {"jpeg-lossless", "zeroed", IntegrityStatus::CORRUPTED, "Corrupt JPEG data"},
      {"jpegls", "", IntegrityStatus::NORMAL, ""},
      {"jpegls", "half", IntegrityStatus::CORRUPTED, "is shorter than its declared length"},
      {"jpegls", "zeroed", IntegrityStatus::CORRUPTED, "cannot decode the pixel data"},
      {"j2k", "", IntegrityStatus::NORMAL, ""},
      {"j2k", "half", IntegrityStatus::CORRUPTED, "is shorter than its declared length"},
      // A JPEG 2000 codestream without error resilience markers has no redundancy: zeros inside
      // its code-block data decode to other pixels without a word from OpenJPEG (nor from any
      // other decoder). Zeros over its headers are an error.
      {"j2k", "zeroed", IntegrityStatus::NORMAL, ""},
      {"j2k", "head", IntegrityStatus::CORRUPTED, "opj_setup_decoder"},
      {"rle", "", IntegrityStatus::NORMAL, ""},
      {"rle", "half", IntegrityStatus::CORRUPTED, "is shorter than its declared length"},
      {"rle", "zeroed", IntegrityStatus::CORRUPTED, "RLE segment 1 decodes to"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const std::string name = c.syntax + (c.damage.empty() ? "" : "-" + c.damage);
    const fs::path path = dir / (name + ".dcm");
    // Every case starts from a fresh 256 × 256, two-frame file in its own syntax, so the damages
    // never pile up.
    write_dicom(path, 256, 256, 2, c.syntax);
    if (c.damage == "half") truncate_to_fraction(path, 0.5);
    if (c.damage == "zeroed" || c.damage == "head") {
      const DicomItems items = dicom_pixel_items(path);
      // Item 1 is the first fragment; it must be longer than 12288 bytes so the zeroed region lies
      // wholly inside its data.
      ASSERT_GT(items.lengths.at(1), 3u * 4096) << name;
      // starts[1] + 8 is the first data byte of the first fragment; "head" zeroes from there, the
      // other damage from the middle: a length of 20000 starts the zeros 7952 bytes into the data.
      zero_region(path, items.starts[1] + 8 + (c.damage == "head" ? 0 : (items.lengths[1] - 4096) / 2));
    }
    const IntegrityOutcome outcome = check_dicom_integrity(path, media_config().decode_timeout);
    EXPECT_EQ(outcome.status, c.status) << name << ": " << outcome.detail.value_or("");
    // Code and detail are checked only for the damaged cases; NORMAL outcomes carry none.
    if (c.status == IntegrityStatus::CORRUPTED) {
      EXPECT_EQ(outcome.code, "dicom_decode_failed") << name;
      EXPECT_NE(outcome.detail.value_or("").find(c.detail_part), std::string::npos) << name << ": " << *outcome.detail;
    }
  }
}

// Each rule of the item structure on its own, on a three-frame JPEG file whose content is intact.
TEST(DicomIntegrity, EncapsulationFaults) {
  using namespace corvane::testing;
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> edit;
    IntegrityStatus status;
    std::string detail_part;
  };
  // Each edit breaks one rule of the encapsulation while the JPEG content of the frames stays
  // intact.
  const Case cases[] = {
      {"intact", [](const fs::path&) {}, IntegrityStatus::NORMAL, ""},
      {"offset table", [](const fs::path& p) { set_offset_table(p, fragment_offsets(p)); }, IntegrityStatus::NORMAL, ""},
      {"no delimiter", [](const fs::path& p) { fs::resize_file(p, dicom_pixel_items(p).delimiter); },
       IntegrityStatus::CORRUPTED, "ends without its sequence delimiter"},
      {"long fragment",
       [](const fs::path& p) {
         const DicomItems items = dicom_pixel_items(p);
         Bytes b = read_bytes(p);
         // starts.back() is the third fragment's item header and +4 its length field; 64 more
         // bytes reach past the 8-byte delimiter and so past the end of the file.
         put_le32(b, items.starts.back() + 4, items.lengths.back() + 64);
         write_bytes(p, b);
       },
       IntegrityStatus::CORRUPTED, "fragment 3 is shorter than its declared length"},
      {"stray tag",
       [](const fs::path& p) {
         Bytes b = read_bytes(p);
         // The tag of the second fragment's item becomes (0010,0010), which walk_items finds where
         // only an item or the sequence delimiter may stand.
         put_le32(b, dicom_pixel_items(p).starts[2], 0x00100010u);
         write_bytes(p, b);
       },
       IntegrityStatus::CORRUPTED, "where an item or the sequence delimiter belongs"},
      {"frame missing",
       [](const fs::path& p) {
         const DicomItems items = dicom_pixel_items(p);
         Bytes b = read_bytes(p);
         // The last fragment item is removed up to the delimiter; with an empty offset table and 2
         // fragments for 3 declared frames, splitting at codestream starts yields 2 frames.
         b.erase(b.begin() + std::ptrdiff_t(items.starts.back()), b.begin() + std::ptrdiff_t(items.delimiter));
         write_bytes(p, b);
       },
       IntegrityStatus::CORRUPTED, "2 frames, but the image attributes declare 3"},
      {"offset table short",
       [](const fs::path& p) {
         auto offsets = fragment_offsets(p);
         // A table of two entries splits the data into two frames, one fewer than declared.
         offsets.pop_back();
         set_offset_table(p, offsets);
       },
       IntegrityStatus::CORRUPTED, "2 frames, but the image attributes declare 3"},
      {"offset table astray",
       [](const fs::path& p) {
         auto offsets = fragment_offsets(p);
         // Two bytes past the second fragment's item header match no fragment, so split_frames
         // names entry 2.
         offsets[1] += 2;
         set_offset_table(p, offsets);
       },
       IntegrityStatus::CORRUPTED, "basic offset table entry 2"},
      // A frame whose fragment is whole but whose JPEG stream stops short of its end.
      {"frame cut inside its fragment",
       [](const fs::path& p) {
         const DicomItems items = dicom_pixel_items(p);
         Bytes b = read_bytes(p);
         // Division binds tighter than &, so this is half the length rounded down to even: 1502
         // and 1500 both keep 750.
         const std::size_t keep = items.lengths[2] / 2 & ~std::size_t(1);
         b.erase(b.begin() + std::ptrdiff_t(items.starts[2] + 8 + keep),
                 b.begin() + std::ptrdiff_t(items.starts[2] + 8 + items.lengths[2]));
         // The length field is rewritten to the kept size, so the item structure stays whole and
         // only the JPEG stream inside the fragment is cut.
         put_le32(b, items.starts[2] + 4, std::uint32_t(keep));
         write_bytes(p, b);
       },
       IntegrityStatus::CORRUPTED, "frame 2 of 3: Premature end of JPEG file"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const fs::path path = dir / (c.name + ".dcm");
    write_dicom(path, 96, 64, 3, "jpeg");
    c.edit(path);
    const IntegrityOutcome outcome = check_dicom_integrity(path, media_config().decode_timeout);
    EXPECT_EQ(outcome.status, c.status) << c.name << ": " << outcome.detail.value_or("");
    if (c.status == IntegrityStatus::CORRUPTED) {
      EXPECT_EQ(outcome.code, "dicom_decode_failed") << c.name;
      EXPECT_NE(outcome.detail.value_or("").find(c.detail_part), std::string::npos) << c.name << ": " << *outcome.detail;
    }
  }
}

// A file whose transfer syntax has no decoder is DICOM at the probe and unsupported at the
// integrity check, never a damaged image.
TEST(DicomIntegrity, UnknownSyntaxFromProbeToVerdict) {
  TempDir dir;
  // A made-up UID and a real syntax GDCM has no decoder for both pass the format probe as "dicom".
  for (const std::string uid : {"1.2.3.4.5", "1.2.840.10008.1.2.4.201"}) {
    const fs::path path = dir / ("scan-" + uid + ".dcm");
    testing::write_dicom_with_syntax_uid(path, uid);
    MediaCheckResult result = probe_media_format(path, media_config());
    EXPECT_EQ(result.format_status, FormatStatus::PASS) << uid << ": " << result.format_detail.value_or("");
    EXPECT_EQ(result.actual_format, "dicom") << uid;
    // check_media_integrity fills the integrity fields of the same result the probe returned.
    check_media_integrity(result, media_config());
    EXPECT_EQ(result.integrity_status, IntegrityStatus::UNKNOWN) << uid;
    EXPECT_EQ(result.integrity_issue_code, "dicom_decoder_unsupported") << uid << ": "
                                                                          << result.integrity_detail.value_or("");
  }
}

TEST(DicomHeader, CancellationStopsTheReadingChild) {
  struct Stop {};
  TempDir dir;
  testing::write_dicom(dir / "a.dcm", 16, 16, 1);
  // Whatever the callback throws comes out of read_dicom_header unchanged.
  EXPECT_THROW(read_dicom_header(dir / "a.dcm", media_config().probe_timeout, [] { throw Stop{}; }), Stop);
  // The same file read again with a callback that returns gives its normal answer.
  EXPECT_EQ(read_dicom_header(dir / "a.dcm", media_config().probe_timeout, [] {}).kind, DicomHeader::PIXEL_DATA);
}

// A child that outruns its time limit is killed and said so; one that ends in time answers.
TEST(ForkedCall, TimeLimitKillsTheChild) {
  const auto started = std::chrono::steady_clock::now();
  const core::platform::IsolatedWork sleeper{"sleep", [](const std::string&) {
                                             std::this_thread::sleep_for(std::chrono::seconds(30));
                                             return std::string("late");
                                           }};
  // A one-second limit against a 30-second sleep.
  const ForkedOutcome slow = run_forked(sleeper, "", {}, 0, std::chrono::seconds(1));
  // Ten seconds is far below the sleep, so passing means the child was killed, not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(slow.started);
  EXPECT_TRUE(slow.timed_out);
  EXPECT_TRUE(slow.killed);
  EXPECT_FALSE(slow.answer);
  // The failure text names the limit in whole seconds.
  EXPECT_NE(slow.failure.find("1 seconds"), std::string::npos) << slow.failure;

  const core::platform::IsolatedWork quick_work{"quick", [](const std::string&) { return std::string("done"); }};
  // A child that answers within its limit yields the answer it returned.
  const ForkedOutcome quick = run_forked(quick_work, "", {}, 0, std::chrono::seconds(5));
  EXPECT_FALSE(quick.timed_out);
  EXPECT_EQ(quick.answer, "done");
}

// Cut and overwritten copies: GDCM may refuse, misread or even abort on them; every one still gets
// an outcome of the table, and the header read answers too.
TEST(DicomIntegrity, SurvivesHostileBytes) {
  using namespace corvane::testing;
  TempDir dir;
  // The seed runs on across all syntaxes and rounds, so each round damages a different place.
  std::uint32_t seed = 3;
  for (const std::string syntax : {"explicit", "jpeg", "jpeg-lossless", "jpegls", "j2k", "rle"}) {
    const fs::path clean = dir / (syntax + ".dcm");
    write_dicom(clean, 48, 40, 2, syntax);
    const Bytes bytes = read_bytes(clean);
    const fs::path path = dir / "hostile.dcm";
    for (int round = 0; round < 10; ++round, ++seed) {
      Bytes copy = bytes;
      // The position always lies past the preamble and marker, within the file; the unsigned
      // 32-bit product wraps, so the result is fixed for each seed.
      const std::size_t at = 132 + (seed * 2654435761u) % (copy.size() - 132);
      // Even rounds cut the file at that position; odd rounds overwrite 64 + 50 × round bytes (114
      // in round 1, 514 in round 9), clipped at the file's end.
      if (round % 2 == 0) {
        copy.resize(at);
      } else {
        const std::size_t length = std::min<std::size_t>(64 + round * 50, copy.size() - at);
        for (std::size_t i = 0; i < length; ++i) copy[at + i] = std::uint8_t(seed * 131 + i * 7);
      }
      write_bytes(path, copy);
      (void)read_dicom_header(path, media_config().probe_timeout);
      const IntegrityOutcome outcome = check_dicom_integrity(path, media_config().decode_timeout);
      if (outcome.status == IntegrityStatus::NORMAL) continue;
      // A readable file may end NORMAL or with any of these codes; dicom_read_failed is absent
      // since every copy can be opened.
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
  // A callback that throws at once stops the check before any outcome.
  EXPECT_THROW(check_dicom_integrity(dir / "a.dcm", media_config().decode_timeout, [] { throw Stop{}; }), Stop);
  // Thrown while the decode runs: the decoding child is ended and the exception comes through.
  int calls = 0;
  EXPECT_THROW(check_dicom_integrity(dir / "a.dcm", media_config().decode_timeout,
                                     [&] {
                                       // The first call returns and the second throws, which the
                                       // contract places during the decode.
                                       if (++calls == 2) throw Stop{};
                                     }),
               Stop);
  // Exactly two calls: no call follows the throw.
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
  // The outcomes of serial runs, against which every concurrent run is compared.
  for (const auto& p : paths) expected.push_back(check_dicom_integrity(p, media_config().decode_timeout));
  std::atomic<int> disagreements{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = 0; i < paths.size() * 2; ++i) {
        // Offsetting each thread's start by 3 × t makes the threads check different files at the
        // same moment; each thread visits every file twice.
        const std::size_t k = (i + std::size_t(t) * 3) % paths.size();
        if (!(check_dicom_integrity(paths[k], media_config().decode_timeout) == expected[k])) ++disagreements;
        // Every file here, cut or short, still has a pixel data element, so the header read must
        // say PIXEL_DATA each time.
        if (read_dicom_header(paths[k], media_config().probe_timeout).kind != DicomHeader::PIXEL_DATA) ++disagreements;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(disagreements.load(), 0);
}

TEST(DicomUnsupportedDecoder, PatternInAnyLetterCase) {
  // The cases show the match ignores letter case and accepts two spaces between "decoder" and "not
  // found", while "decoder not" alone and the empty text do not match.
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
