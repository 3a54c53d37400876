// The GDCM half of the DICOM codec, built into the module libcorvane_dicom.so (see
// dicom_decoder.h): the header read through GDCM and the full-decode check, answered through two C
// entry points. Nothing here refers to the rest of the program but the platform's file reading and
// standard error read-back, which are built into the module too.
#include "media/dicom_decoder.h"

#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gdcmDataSet.h>
#include <gdcmFileMetaInformation.h>
#include <gdcmImage.h>
#include <gdcmImageReader.h>
#include <gdcmReader.h>
#include <gdcmTrace.h>
#include <gdcmTransferSyntax.h>
#include <jerror.h>
#include <jpeglib.h>

#include "core/platform/file_reader.h"
#include "core/platform/standard_error_output.h"
#include "media/dicom_codec.h"

namespace corvane::media {
namespace {

// GDCM writes its warnings and errors to process-wide streams. This buffer hands every character
// to the string the calling thread has registered (or drops it), so each check collects only its
// own messages. It has no put area and no state of its own.
class ThreadRoutedBuffer : public std::streambuf {
 public:
  static std::string*& sink() {
    thread_local std::string* current = nullptr;
    return current;
  }

 protected:
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof()) && sink()) sink()->push_back(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (sink()) sink()->append(s, static_cast<std::size_t>(n));
    return n;
  }
};

void route_gdcm_messages() {
  static const bool installed = [] {
    static ThreadRoutedBuffer buffer;
    static std::ostream stream(&buffer);
    gdcm::Trace::SetStream(stream);
    gdcm::Trace::DebugOff();
    gdcm::Trace::WarningOn();
    gdcm::Trace::ErrorOn();
    return true;
  }();
  (void)installed;
}

// Collects GDCM's messages on this thread while alive. text() keeps the message lines and drops
// the source-location lines GDCM puts before each.
class GdcmMessages {
 public:
  GdcmMessages() {
    route_gdcm_messages();
    ThreadRoutedBuffer::sink() = &raw_;
  }
  ~GdcmMessages() { ThreadRoutedBuffer::sink() = nullptr; }
  GdcmMessages(const GdcmMessages&) = delete;
  GdcmMessages& operator=(const GdcmMessages&) = delete;

  std::string text() const {
    std::string out;
    std::size_t start = 0;
    while (start < raw_.size()) {
      std::size_t end = raw_.find('\n', start);
      if (end == std::string::npos) end = raw_.size();
      const std::string line = raw_.substr(start, end - start);
      start = end + 1;
      const bool location = line.rfind("Warning: In ", 0) == 0 || line.rfind("Error: In ", 0) == 0 ||
                            line.rfind("Debug: In ", 0) == 0 || line.rfind("Last system error was", 0) == 0 ||
                            line.rfind("./", 0) == 0;  // an exception's source location
      if (location || line.find_first_not_of(" \t\r") == std::string::npos) continue;
      if (!out.empty()) out += "; ";
      out += line;
    }
    return out;
  }
  bool has_errors() const { return raw_.find("Error: In ") != std::string::npos; }

 private:
  std::string raw_;
};

// A failed step: its text, and whether the operating system refused the file.
struct DicomFailure {
  std::string text;
  bool os_error = false;
};

class DicomResourceLimit : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

const gdcm::Tag kFloatPixelData(0x7FE0, 0x0008);
const gdcm::Tag kDoubleFloatPixelData(0x7FE0, 0x0009);
const gdcm::Tag kPixelData(0x7FE0, 0x0010);

std::uint32_t le16(const std::uint8_t* p) { return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8; }
std::uint32_t le32(const std::uint8_t* p) { return le16(p) | le16(p + 2) << 16; }
std::uint32_t be16(const std::uint8_t* p) { return std::uint32_t(p[0]) << 8 | std::uint32_t(p[1]); }

std::string hex4(std::uint32_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", value & 0xFFFF);
  return text;
}

std::string with_messages(std::string text, const GdcmMessages& messages) {
  const std::string extra = messages.text();
  if (!extra.empty()) text += ": " + extra;
  return text;
}

// A file opened for reads at any offset.
class FileBytes {
 public:
  explicit FileBytes(const std::filesystem::path& path) {
    std::error_code error;
    file_ = core::platform::FileReader(path, error);
    if (error) throw DicomFailure{"cannot open " + path.string() + ": " + error.message(), true};
    try {
      size_ = file_.size();
    } catch (const std::system_error&) {
      size_ = 0;
    }
  }

  std::uint64_t size() const { return size_; }
  // Up to `count` bytes at `offset`; how many were read (fewer at the end of the file).
  std::size_t read(std::uint64_t offset, void* dst, std::size_t count) const {
    std::error_code error;
    const std::size_t got = file_.read_at(offset, dst, count, error);
    if (error) throw DicomFailure{std::string("cannot read the file: ") + error.message(), true};
    return got;
  }

 private:
  core::platform::FileReader file_;
  std::uint64_t size_ = 0;
};

struct HeaderRead {
  DicomHeader kind = DicomHeader::NOT_DICOM;
  DicomFailure failure;
  gdcm::TransferSyntax syntax;
  std::string syntax_uid;  // as the meta header gives it
  bool has_integer_pixels = false;
};

// The header read through GDCM, for a file whose preamble was found.
HeaderRead read_header(const std::filesystem::path& path) {
  HeaderRead result;
  GdcmMessages messages;
  gdcm::Reader reader;
  reader.SetFileName(path.c_str());
  // Element headers only: values are skipped, the pixel attributes are merely recorded.
  const std::set<gdcm::Tag> pixel_tags{kFloatPixelData, kDoubleFloatPixelData, kPixelData};
  const bool read = reader.ReadSelectedTags(pixel_tags, false);
  const gdcm::FileMetaInformation& meta = reader.GetFile().GetHeader();
  result.syntax = meta.GetDataSetTransferSyntax();
  const gdcm::Tag syntax_tag(0x0002, 0x0010);
  if (meta.FindDataElement(syntax_tag)) {
    if (const gdcm::ByteValue* uid = meta.GetDataElement(syntax_tag).GetByteValue()) {
      result.syntax_uid.assign(uid->GetPointer(), uid->GetLength());
      while (!result.syntax_uid.empty() && (result.syntax_uid.back() == '\0' || result.syntax_uid.back() == ' ')) {
        result.syntax_uid.pop_back();
      }
    }
  }
  if (!read) {
    // A data set in a transfer syntax GDCM does not know cannot even be parsed.
    const bool unknown_syntax = !result.syntax_uid.empty() &&
                                gdcm::TransferSyntax::GetTSType(result.syntax_uid.c_str()) ==
                                    gdcm::TransferSyntax::TS_END;
    result.failure = {with_messages(unknown_syntax ? "no decoder for transfer syntax " + result.syntax_uid
                                                   : std::string("invalid DICOM file"),
                                    messages)};
    return result;
  }
  const gdcm::DataSet& data_set = reader.GetFile().GetDataSet();
  result.has_integer_pixels = data_set.FindDataElement(kPixelData);
  const bool any = result.has_integer_pixels || data_set.FindDataElement(kFloatPixelData) ||
                   data_set.FindDataElement(kDoubleFloatPixelData);
  result.kind = any ? DicomHeader::PIXEL_DATA : DicomHeader::NO_PIXEL_DATA;
  return result;
}

// The codec families of the compressed transfer syntaxes that have a decoder.
enum class Codec { JPEG, JPEG_LS, JPEG_2000, RLE, OTHER };

Codec codec_of(const gdcm::TransferSyntax& syntax) {
  switch (syntax) {
    case gdcm::TransferSyntax::JPEGBaselineProcess1:
    case gdcm::TransferSyntax::JPEGExtendedProcess2_4:
    case gdcm::TransferSyntax::JPEGExtendedProcess3_5:
    case gdcm::TransferSyntax::JPEGSpectralSelectionProcess6_8:
    case gdcm::TransferSyntax::JPEGFullProgressionProcess10_12:
    case gdcm::TransferSyntax::JPEGLosslessProcess14:
    case gdcm::TransferSyntax::JPEGLosslessProcess14_1:
      return Codec::JPEG;
    case gdcm::TransferSyntax::JPEGLSLossless:
    case gdcm::TransferSyntax::JPEGLSNearLossless:
      return Codec::JPEG_LS;
    case gdcm::TransferSyntax::JPEG2000Lossless:
    case gdcm::TransferSyntax::JPEG2000:
    case gdcm::TransferSyntax::JPEG2000Part2Lossless:
    case gdcm::TransferSyntax::JPEG2000Part2:
      return Codec::JPEG_2000;
    case gdcm::TransferSyntax::RLELossless:
      return Codec::RLE;
    default:
      return Codec::OTHER;
  }
}

// The native (uncompressed) syntaxes GDCM reads, and every compressed one of a known codec family.
bool has_decoder(const gdcm::TransferSyntax& syntax) {
  switch (syntax) {
    case gdcm::TransferSyntax::ImplicitVRLittleEndian:
    case gdcm::TransferSyntax::ImplicitVRBigEndianPrivateGE:
    case gdcm::TransferSyntax::ExplicitVRLittleEndian:
    case gdcm::TransferSyntax::DeflatedExplicitVRLittleEndian:
    case gdcm::TransferSyntax::ExplicitVRBigEndian:
    case gdcm::TransferSyntax::ImplicitVRBigEndianACRNEMA:
      return true;
    default:
      return codec_of(syntax) != Codec::OTHER;
  }
}

std::string syntax_name(const gdcm::TransferSyntax& syntax) {
  const char* uid = gdcm::TransferSyntax::GetTSString(syntax);
  return uid && *uid ? uid : "unknown";
}

// Bytes the frames take by the image attributes.
std::uint64_t declared_bytes(std::uint64_t rows, std::uint64_t columns, std::uint64_t samples, std::uint64_t bits,
                             std::uint64_t frames) {
  const long double total_bits = static_cast<long double>(rows) * columns * samples * bits * frames;
  if (total_bits > static_cast<long double>(UINT64_MAX / 2)) return UINT64_MAX;
  return (rows * columns * samples * bits * frames + 7) / 8;
}

std::string size_text(std::uint64_t have, std::uint64_t want) {
  return "pixel data holds " + std::to_string(have) + " bytes, but the image attributes declare " +
         std::to_string(want);
}

// An unsigned short attribute of group 0028 (little endian); 0 when absent.
std::uint64_t us_value(const gdcm::DataSet& ds, std::uint16_t element) {
  const gdcm::Tag tag(0x0028, element);
  if (!ds.FindDataElement(tag)) return 0;
  const gdcm::ByteValue* value = ds.GetDataElement(tag).GetByteValue();
  if (!value || value->GetLength() < 2) return 0;
  std::uint8_t v[2];
  std::memcpy(v, value->GetPointer(), 2);
  return le16(v);
}

// NumberOfFrames (0028,0008), an integer string; 1 when absent or unreadable.
std::uint64_t declared_frames(const gdcm::DataSet& ds) {
  const gdcm::Tag tag(0x0028, 0x0008);
  if (!ds.FindDataElement(tag)) return 1;
  const gdcm::ByteValue* value = ds.GetDataElement(tag).GetByteValue();
  if (!value) return 1;
  const long long frames = std::strtoll(std::string(value->GetPointer(), value->GetLength()).c_str(), nullptr, 10);
  return frames > 0 ? std::uint64_t(frames) : 1;
}

// ---- Encapsulated pixel data -------------------------------------------------------------------

struct Fragment {
  std::uint64_t offset;  // of its data, after the 8-byte item header
  std::uint32_t length;
};

struct Encapsulation {
  std::vector<std::uint32_t> offset_table;  // the basic offset table's entries
  std::vector<Fragment> fragments;
};

// Walks the items of encapsulated pixel data from `at` (the first item, the basic offset table)
// up to the sequence delimiter.
Encapsulation walk_items(const FileBytes& file, std::uint64_t at) {
  Encapsulation items;
  for (std::size_t index = 0;; ++index) {
    std::uint8_t header[8];
    if (file.read(at, header, 8) < 8) {
      throw DicomFailure{"encapsulated pixel data ends without its sequence delimiter"};
    }
    const std::uint32_t group = le16(header), element = le16(header + 2), length = le32(header + 4);
    if (group == 0xFFFE && element == 0xE0DD) break;
    if (group != 0xFFFE || element != 0xE000) {
      throw DicomFailure{"encapsulated pixel data holds (" + hex4(group) + "," + hex4(element) +
                         ") where an item or the sequence delimiter belongs"};
    }
    if (length == 0xFFFFFFFF) throw DicomFailure{"encapsulated pixel data holds an item of undefined length"};
    const std::uint64_t data = at + 8;
    const std::string what = index == 0 ? std::string("the basic offset table") : "fragment " + std::to_string(index);
    if (data + length > file.size()) {
      throw DicomFailure{what + " is shorter than its declared length: " + std::to_string(file.size() - data) +
                         " of " + std::to_string(length) + " bytes"};
    }
    if (index == 0) {
      if (length % 4 != 0) throw DicomFailure{"the basic offset table is " + std::to_string(length) + " bytes long, not a multiple of 4"};
      std::vector<std::uint8_t> table(length);
      file.read(data, table.data(), length);
      for (std::uint32_t i = 0; i < length; i += 4) items.offset_table.push_back(le32(&table[i]));
    } else {
      items.fragments.push_back({data, length});
    }
    at = data + length;
  }
  if (items.fragments.empty()) throw DicomFailure{"DICOM file contains no decodable pixel frame"};
  return items;
}

// Whether a fragment's first bytes start a codestream of `codec`.
bool starts_codestream(Codec codec, const std::uint8_t* b, std::size_t n) {
  switch (codec) {
    case Codec::JPEG:
    case Codec::JPEG_LS:
      return n >= 2 && b[0] == 0xFF && b[1] == 0xD8;
    case Codec::JPEG_2000:
      return (n >= 4 && b[0] == 0xFF && b[1] == 0x4F && b[2] == 0xFF && b[3] == 0x51) ||
             (n >= 8 && std::memcmp(b, "\0\0\0\x0CjP  ", 8) == 0);
    default:
      return true;  // RLE: every frame is one fragment
  }
}

// The frames as runs [first, last) of fragment indexes: by the basic offset table when it has
// entries, else one fragment per frame when the counts agree, else split where a new codestream
// starts.
std::vector<std::pair<std::size_t, std::size_t>> split_frames(const FileBytes& file, const Encapsulation& items,
                                                               Codec codec, std::uint64_t declared) {
  std::vector<std::pair<std::size_t, std::size_t>> frames;
  const std::size_t count = items.fragments.size();
  if (!items.offset_table.empty()) {
    // Entries count from the first byte of the first fragment's item header.
    const std::uint64_t base = items.fragments.front().offset - 8;
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < items.offset_table.size(); ++i) {
      const std::uint64_t target = base + items.offset_table[i];
      const auto hit = std::lower_bound(items.fragments.begin(), items.fragments.end(), target,
                                        [](const Fragment& f, std::uint64_t t) { return f.offset - 8 < t; });
      if (hit == items.fragments.end() || hit->offset - 8 != target ||
          (!starts.empty() && std::size_t(hit - items.fragments.begin()) <= starts.back())) {
        throw DicomFailure{"basic offset table entry " + std::to_string(i + 1) + " (" +
                           std::to_string(items.offset_table[i]) + ") does not point at the start of a frame"};
      }
      starts.push_back(std::size_t(hit - items.fragments.begin()));
    }
    if (starts.front() != 0) throw DicomFailure{"basic offset table does not start at the first fragment"};
    for (std::size_t i = 0; i < starts.size(); ++i) {
      frames.emplace_back(starts[i], i + 1 < starts.size() ? starts[i + 1] : count);
    }
  } else if (declared == 1) {
    frames.emplace_back(0, count);
  } else if (count == declared) {
    for (std::size_t i = 0; i < count; ++i) frames.emplace_back(i, i + 1);
  } else {
    std::size_t first = 0;
    for (std::size_t i = 1; i < count; ++i) {
      std::uint8_t b[8];
      const std::size_t n = file.read(items.fragments[i].offset, b, std::min<std::uint64_t>(8, items.fragments[i].length));
      if (starts_codestream(codec, b, n)) {
        frames.emplace_back(first, i);
        first = i;
      }
    }
    frames.emplace_back(first, count);
  }
  if (frames.size() < declared) {
    throw DicomFailure{"pixel data holds " + std::to_string(frames.size()) + " frames, but the image attributes declare " +
                       std::to_string(declared)};
  }
  return frames;
}

std::vector<std::uint8_t> frame_bytes(const FileBytes& file, const Encapsulation& items,
                                      std::pair<std::size_t, std::size_t> frame) {
  std::uint64_t total = 0;
  for (std::size_t i = frame.first; i < frame.second; ++i) total += items.fragments[i].length;
  if (total > kDicomMaxDecodedBytes) {
    throw DicomResourceLimit("a compressed frame of " + std::to_string(total) + " bytes exceeds the limit of " +
                             std::to_string(kDicomMaxDecodedBytes));
  }
  std::vector<std::uint8_t> bytes(total);
  std::size_t at = 0;
  for (std::size_t i = frame.first; i < frame.second; ++i) {
    at += file.read(items.fragments[i].offset, bytes.data() + at, items.fragments[i].length);
  }
  return bytes;
}

// JPEG frames of 8-bit samples and DCT coding go through libjpeg-turbo, which reports every fault
// of the entropy-coded data as a warning; each warning about image data is an error here.
struct JpegErrors {
  jpeg_error_mgr pub;  // first, so the library's pointer converts back
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, errors->message);
  std::longjmp(errors->jump, 1);
}

void jpeg_warning(j_common_ptr cinfo, int level) {
  const int code = cinfo->err->msg_code;
  if (level < 0 && code != JWRN_JFIF_MAJOR && code != JWRN_ADOBE_XFORM) jpeg_fail(cinfo);
}

void jpeg_silent(j_common_ptr) {}

// The library's message for damaged data; empty when the frame decodes cleanly. Only objects of
// the library live across the jump.
std::string jpeg_damage(const std::vector<std::uint8_t>& bytes) {
  jpeg_decompress_struct cinfo{};
  JpegErrors errors{};
  cinfo.err = jpeg_std_error(&errors.pub);
  errors.pub.error_exit = jpeg_fail;
  errors.pub.emit_message = jpeg_warning;
  errors.pub.output_message = jpeg_silent;
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    return errors.message[0] ? errors.message : "JPEG data is damaged";
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  // Every coefficient is still decoded; only the cheapest output path is chosen.
  cinfo.dct_method = JDCT_IFAST;
  cinfo.do_fancy_upsampling = FALSE;
  cinfo.do_block_smoothing = FALSE;
  jpeg_start_decompress(&cinfo);
  const JDIMENSION row = cinfo.output_width * JDIMENSION(cinfo.output_components);
  JSAMPARRAY rows = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE, row, 1);
  while (cinfo.output_scanline < cinfo.output_height) jpeg_read_scanlines(&cinfo, rows, 1);
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return {};
}

// Whether the frame's first frame header (SOFn) is one libjpeg-turbo decodes: DCT coding of
// 8-bit samples. A stream without a readable frame header goes there too, to be refused.
bool turbo_decodes(const std::vector<std::uint8_t>& b) {
  std::size_t at = 2;
  if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8) return true;
  while (at + 4 < b.size()) {
    if (b[at] != 0xFF) return true;
    const std::uint8_t marker = b[at + 1];
    if (marker == 0xFF) {
      ++at;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      at += 2;
      continue;
    }
    if (marker == 0xD8 || marker == 0xD9 || marker == 0xDA) return true;
    const bool frame_header = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame_header) {
      const bool dct = marker == 0xC0 || marker == 0xC1 || marker == 0xC2 || marker == 0xC9 || marker == 0xCA;
      return dct && b[at + 4] == 8;
    }
    at += 2 + be16(&b[at + 2]);
  }
  return true;
}

// JPEG and JPEG 2000 streams end with FF D9 (EOI, EOC); fragments are padded to an even length.
bool ends_with_end_marker(const std::vector<std::uint8_t>& b) {
  std::size_t n = b.size();
  while (n > 0 && b[n - 1] == 0x00) --n;
  if (n > 0 && b[n - 1] == 0xFF) --n;  // a stray fill byte after the marker
  return n >= 2 && b[n - 2] == 0xFF && b[n - 1] == 0xD9;
}

// An RLE frame: a 64-byte header of segment count and offsets, then one PackBits segment per byte
// plane of `rows` × `columns` bytes each.
std::string rle_damage(const std::vector<std::uint8_t>& b, std::uint64_t segments_wanted, std::uint64_t plane) {
  if (b.size() < 64) return "RLE frame is shorter than its 64-byte header";
  const std::uint32_t segments = le32(b.data());
  if (segments < 1 || segments > 15) return "RLE header declares " + std::to_string(segments) + " segments";
  if (segments_wanted && segments != segments_wanted) {
    return "RLE header declares " + std::to_string(segments) + " segments, the image attributes need " +
           std::to_string(segments_wanted);
  }
  for (std::uint32_t s = 0; s < segments; ++s) {
    const std::uint64_t start = le32(b.data() + 4 + 4 * s);
    const std::uint64_t end = s + 1 < segments ? le32(b.data() + 8 + 4 * s) : b.size();
    if (start < 64 || start > end || end > b.size()) {
      return "RLE segment " + std::to_string(s + 1) + " lies outside its frame";
    }
    std::uint64_t produced = 0;
    for (std::uint64_t at = start; at < end && produced < plane;) {
      const auto n = static_cast<std::int8_t>(b[at++]);
      if (n >= 0) {
        const std::uint64_t literal = std::min<std::uint64_t>(std::uint64_t(n) + 1, end - at);
        produced += literal;
        at += literal;
      } else if (n != -128) {
        if (at >= end) break;
        produced += std::uint64_t(1 - n);
        ++at;
      }
    }
    if (produced < plane) {
      return "RLE segment " + std::to_string(s + 1) + " decodes to " + std::to_string(produced) + " of its " +
             std::to_string(plane) + " bytes";
    }
  }
  return {};
}

// The structure and the frames of encapsulated pixel data, read from the file itself (GDCM reads
// what is there of a cut sequence without complaint). Throws a DicomFailure for damage.
void check_encapsulated(const std::filesystem::path& path, const gdcm::TransferSyntax& syntax) {
  gdcm::Reader reader;
  reader.SetFileName(path.c_str());
  const std::set<gdcm::Tag> skip{kPixelData};
  if (!reader.ReadUpToTag(kPixelData, skip)) return;
  const std::uint64_t value = reader.GetStreamCurrentPosition();
  const FileBytes file(path);
  // The reader stops after the element header (tag, VR, reserved bytes, length).
  std::uint8_t header[12];
  if (value < 12 || value > file.size() || file.read(value - 12, header, 12) < 12) return;
  if (le16(header) != 0x7FE0 || le16(header + 2) != 0x0010) return;
  if (le32(header + 8) != 0xFFFFFFFF) return;  // native pixel data: GDCM checks its length
  const gdcm::DataSet& ds = reader.GetFile().GetDataSet();
  const std::uint64_t declared = declared_frames(ds);
  const Codec codec = codec_of(syntax);
  const Encapsulation items = walk_items(file, value);
  const auto frames = split_frames(file, items, codec, declared);
  const std::uint64_t plane = us_value(ds, 0x0010) * us_value(ds, 0x0011);
  const std::uint64_t segments = std::max<std::uint64_t>(us_value(ds, 0x0002), 1) * (us_value(ds, 0x0100) / 8);
  for (std::size_t f = 0; f < frames.size() && f < declared; ++f) {
    const std::vector<std::uint8_t> bytes = frame_bytes(file, items, frames[f]);
    std::string damage;
    if (codec == Codec::JPEG) {
      if (turbo_decodes(bytes)) {
        damage = jpeg_damage(bytes);
      } else if (!ends_with_end_marker(bytes)) {
        damage = "JPEG stream ends without its end-of-image marker";
      }
    } else if (codec == Codec::JPEG_2000) {
      if (!ends_with_end_marker(bytes)) damage = "JPEG 2000 codestream ends without its end-of-codestream marker";
    } else if (codec == Codec::RLE) {
      damage = rle_damage(bytes, segments, plane);
    }
    if (!damage.empty()) {
      throw DicomFailure{"frame " + std::to_string(f + 1) + " of " + std::to_string(declared) + ": " + damage};
    }
  }
}

// What the codecs inside GDCM write to standard error while the object lives. libjpeg prints its
// first warning about damaged data there and OpenJPEG's errors go there; GDCM goes on regardless.
// In the checking child, standard error is a memory file that can be read back; elsewhere nothing
// is collected.
class StandardErrorWatch {
 public:
  StandardErrorWatch() : start_(core::platform::standard_error_mark()) {}
  std::string text() const { return core::platform::standard_error_since(start_); }

 private:
  std::int64_t start_;
};

// The first line of codec output that reports damaged data, or empty.
std::string codec_damage(const std::string& output, Codec codec) {
  static const char* const kJpegDamage[] = {"Corrupt JPEG data", "Premature end of JPEG file",
                                            "Invalid SOS parameters", "Inconsistent progression sequence",
                                            "Bogus"};
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    start = end + 1;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    if (codec == Codec::JPEG_2000) return line;  // OpenJPEG reports errors only
    if (codec == Codec::JPEG &&
        std::any_of(std::begin(kJpegDamage), std::end(kJpegDamage),
                    [&](const char* phrase) { return line.find(phrase) != std::string::npos; })) {
      return line;
    }
  }
  return {};
}

// Float and double pixel data are never compressed: their length must cover every frame.
void check_float_pixels(const std::filesystem::path& path) {
  GdcmMessages messages;
  gdcm::Reader reader;
  reader.SetFileName(path.c_str());
  if (!reader.Read()) throw DicomFailure{with_messages("cannot read the DICOM data set", messages)};
  const gdcm::DataSet& ds = reader.GetFile().GetDataSet();
  std::uint64_t frames = 1;
  if (ds.FindDataElement(gdcm::Tag(0x0028, 0x0008))) {
    const gdcm::ByteValue* value = ds.GetDataElement(gdcm::Tag(0x0028, 0x0008)).GetByteValue();
    if (value) frames = std::strtoull(std::string(value->GetPointer(), value->GetLength()).c_str(), nullptr, 10);
  }
  const bool is_double = ds.FindDataElement(kDoubleFloatPixelData);
  const gdcm::DataElement& pixels = ds.GetDataElement(is_double ? kDoubleFloatPixelData : kFloatPixelData);
  const gdcm::ByteValue* value = pixels.GetByteValue();
  const std::uint64_t have = value ? std::uint64_t(value->GetLength()) : 0;
  const std::uint64_t samples = std::max<std::uint64_t>(us_value(ds, 0x0002), 1);
  const std::uint64_t want =
      declared_bytes(us_value(ds, 0x0010), us_value(ds, 0x0011), samples, is_double ? 64 : 32, frames);
  if (frames == 0 || want == 0) throw DicomFailure{"DICOM file contains no decodable pixel frame"};
  if (have < want) throw DicomFailure{size_text(have, want)};
}

// GDCM keeps the declared length of a value that the file ends inside of: native pixel data must
// lie in the file in full.
void check_value_in_file(const std::filesystem::path& path, std::uint64_t length) {
  std::error_code error;
  const std::uint64_t file_size = std::filesystem::file_size(path, error);
  if (error) return;
  gdcm::Reader reader;
  reader.SetFileName(path.c_str());
  const std::set<gdcm::Tag> skip{kPixelData};
  if (!reader.ReadUpToTag(kPixelData, skip)) return;
  const std::size_t start = reader.GetStreamCurrentPosition();
  if (start == 0 || start == static_cast<std::size_t>(-1) || start >= file_size + 1) return;
  if (start + length > file_size) {
    throw DicomFailure{"pixel data is truncated: the file holds " + std::to_string(file_size - start) + " of its " +
                       std::to_string(length) + " bytes"};
  }
}

// Decodes every frame of the file's integer pixel data with the decoder of its transfer syntax.
void decode_frames(const std::filesystem::path& path, const gdcm::TransferSyntax& syntax, const std::string& uid) {
  if (!has_decoder(syntax)) {
    throw DicomFailure{"no decoder for transfer syntax " + (uid.empty() ? syntax_name(syntax) : uid)};
  }
  if (syntax.IsEncapsulated()) check_encapsulated(path, syntax);
  GdcmMessages messages;
  gdcm::ImageReader reader;
  reader.SetFileName(path.c_str());
  if (!reader.Read()) throw DicomFailure{with_messages("cannot read the DICOM image", messages)};
  const gdcm::Image& image = reader.GetImage();
  const std::uint64_t frames = image.GetNumberOfDimensions() >= 3 ? image.GetDimension(2) : 1;
  const gdcm::PixelFormat& format = image.GetPixelFormat();
  const std::uint64_t want = declared_bytes(image.GetRows(), image.GetColumns(), format.GetSamplesPerPixel(),
                                            format.GetBitsAllocated(), frames);
  if (frames == 0 || want == 0) throw DicomFailure{"DICOM file contains no decodable pixel frame"};
  if (want > kDicomMaxDecodedBytes) {
    throw DicomResourceLimit("decoded pixel data would take " + std::to_string(want) + " bytes, more than the limit of " +
                             std::to_string(kDicomMaxDecodedBytes));
  }
  const gdcm::DataElement& pixels = image.GetDataElement();
  if (const gdcm::ByteValue* value = pixels.GetByteValue(); value && !pixels.GetSequenceOfFragments()) {
    if (value->GetLength() < want) throw DicomFailure{size_text(value->GetLength(), want)};
    check_value_in_file(path, value->GetLength());
  } else if (const gdcm::SequenceOfFragments* fragments = pixels.GetSequenceOfFragments()) {
    const std::uint64_t count = fragments->GetNumberOfFragments();
    if (count == 0) throw DicomFailure{"DICOM file contains no decodable pixel frame"};
    // Every frame takes at least one fragment of its own.
    if (count < frames) {
      throw DicomFailure{"pixel data holds " + std::to_string(count) + " fragments for " + std::to_string(frames) +
                         " frames"};
    }
  } else {
    throw DicomFailure{"DICOM file contains no decodable pixel frame"};
  }
  const unsigned long length = image.GetBufferLength();
  if (length < want) throw DicomFailure{size_text(length, want)};
  std::vector<char> buffer(length);
  const StandardErrorWatch codec_output;
  if (!image.GetBuffer(buffer.data())) {
    throw DicomFailure{with_messages("cannot decode the pixel data (" + syntax_name(syntax) + ")", messages)};
  }
  if (messages.has_errors()) throw DicomFailure{with_messages("pixel data decoded with errors", messages)};
  if (const std::string damage = codec_damage(codec_output.text(), codec_of(syntax)); !damage.empty()) {
    throw DicomFailure{"pixel data decoded with errors: " + damage};
  }
}

// The answer of the full check: see corvane_dicom_check.
std::string failure_answer(const DicomFailure& failure) {
  return std::string("F") + (failure.os_error ? "1" : "0") + failure.text;
}

// The whole check after the meta header, in the checking child.
std::string check_in_child(const std::filesystem::path& path) {
  try {
    const HeaderRead header = read_header(path);
    if (header.kind == DicomHeader::NOT_DICOM) {
      // GDCM could not parse the data set; for compressed pixel data, their structure often says
      // why more precisely.
      if (header.syntax.IsEncapsulated() && has_decoder(header.syntax)) check_encapsulated(path, header.syntax);
      return failure_answer(header.failure);
    }
    if (header.kind == DicomHeader::NO_PIXEL_DATA) return "M";
    if (header.has_integer_pixels) {
      decode_frames(path, header.syntax, header.syntax_uid);
    } else {
      check_float_pixels(path);
    }
  } catch (const DicomFailure& failure) {
    return failure_answer(failure);
  } catch (const DicomResourceLimit& e) {
    return std::string("L") + e.what();
  } catch (const std::bad_alloc& e) {
    return std::string("L") + e.what();
  } catch (const std::exception& e) {  // GDCM's own exceptions
    return failure_answer(DicomFailure{e.what()});
  }
  return "N";
}

}  // namespace
}  // namespace corvane::media

extern "C" int corvane_dicom_header_kind(const char* path) {
  try {
    return static_cast<int>(corvane::media::read_header(path).kind);
  } catch (...) {  // no exception leaves the module; a data set that cannot be read has pixel data to report on
    return static_cast<int>(corvane::media::DicomHeader::PIXEL_DATA);
  }
}

extern "C" char* corvane_dicom_check(const char* path, std::size_t* length) {
  std::string answer;
  try {
    answer = corvane::media::check_in_child(path);
  } catch (const std::exception& e) {
    answer = std::string("L") + e.what();
  }
  auto* out = static_cast<char*>(std::malloc(answer.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, answer.data(), answer.size());
  out[answer.size()] = '\0';
  *length = answer.size();
  return out;
}
