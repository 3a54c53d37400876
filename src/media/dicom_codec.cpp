#include "media/dicom_codec.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <ostream>
#include <set>
#include <streambuf>
#include <string>
#include <vector>

#include <gdcmDataSet.h>
#include <gdcmFileMetaInformation.h>
#include <gdcmImage.h>
#include <gdcmImageReader.h>
#include <gdcmReader.h>
#include <gdcmTrace.h>
#include <gdcmTransferSyntax.h>

#include "core/settings.h"
#include "media/forked_call.h"
#include "media/unsupported_decoder.h"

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

std::string with_messages(std::string text, const GdcmMessages& messages) {
  const std::string extra = messages.text();
  if (!extra.empty()) text += ": " + extra;
  return text;
}

struct HeaderRead {
  DicomHeader kind = DicomHeader::NOT_DICOM;
  DicomFailure failure;
  gdcm::TransferSyntax syntax;
  std::string syntax_uid;  // as the meta header gives it
  bool has_integer_pixels = false;
};

// The 128-byte preamble and the "DICM" marker, read without GDCM; nullopt when present.
std::optional<DicomFailure> check_preamble(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return DicomFailure{"cannot open " + path.string() + ": " + std::strerror(errno), true};
  char preamble[132];
  std::size_t got = 0;
  while (got < sizeof preamble) {
    const ssize_t n = ::read(fd, preamble + got, sizeof preamble - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return DicomFailure{"cannot read " + path.string() + ": " + std::strerror(error), true};
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got < sizeof preamble || std::memcmp(preamble + 128, "DICM", 4) != 0) {
    return DicomFailure{"file is not DICOM: no DICM marker after the 128-byte preamble"};
  }
  return std::nullopt;
}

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

bool has_decoder(const gdcm::TransferSyntax& syntax) {
  switch (syntax) {
    case gdcm::TransferSyntax::ImplicitVRLittleEndian:
    case gdcm::TransferSyntax::ImplicitVRBigEndianPrivateGE:
    case gdcm::TransferSyntax::ExplicitVRLittleEndian:
    case gdcm::TransferSyntax::DeflatedExplicitVRLittleEndian:
    case gdcm::TransferSyntax::ExplicitVRBigEndian:
    case gdcm::TransferSyntax::ImplicitVRBigEndianACRNEMA:
    case gdcm::TransferSyntax::JPEGBaselineProcess1:
    case gdcm::TransferSyntax::JPEGExtendedProcess2_4:
    case gdcm::TransferSyntax::JPEGExtendedProcess3_5:
    case gdcm::TransferSyntax::JPEGSpectralSelectionProcess6_8:
    case gdcm::TransferSyntax::JPEGFullProgressionProcess10_12:
    case gdcm::TransferSyntax::JPEGLosslessProcess14:
    case gdcm::TransferSyntax::JPEGLosslessProcess14_1:
    case gdcm::TransferSyntax::JPEGLSLossless:
    case gdcm::TransferSyntax::JPEGLSNearLossless:
    case gdcm::TransferSyntax::JPEG2000Lossless:
    case gdcm::TransferSyntax::JPEG2000:
    case gdcm::TransferSyntax::JPEG2000Part2Lossless:
    case gdcm::TransferSyntax::JPEG2000Part2:
    case gdcm::TransferSyntax::RLELossless:
      return true;
    default:
      return false;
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

// Float and double pixel data are never compressed: their length must cover every frame.
void check_float_pixels(const std::filesystem::path& path) {
  GdcmMessages messages;
  gdcm::Reader reader;
  reader.SetFileName(path.c_str());
  if (!reader.Read()) throw DicomFailure{with_messages("cannot read the DICOM data set", messages)};
  const gdcm::DataSet& ds = reader.GetFile().GetDataSet();
  const auto number = [&](std::uint16_t element) -> std::uint64_t {
    const gdcm::Tag tag(0x0028, element);
    if (!ds.FindDataElement(tag)) return 0;
    const gdcm::ByteValue* value = ds.GetDataElement(tag).GetByteValue();
    if (!value || value->GetLength() < 2) return 0;
    std::uint16_t v = 0;
    std::memcpy(&v, value->GetPointer(), 2);
    return v;
  };
  std::uint64_t frames = 1;
  if (ds.FindDataElement(gdcm::Tag(0x0028, 0x0008))) {
    const gdcm::ByteValue* value = ds.GetDataElement(gdcm::Tag(0x0028, 0x0008)).GetByteValue();
    if (value) frames = std::strtoull(std::string(value->GetPointer(), value->GetLength()).c_str(), nullptr, 10);
  }
  const bool is_double = ds.FindDataElement(kDoubleFloatPixelData);
  const gdcm::DataElement& pixels = ds.GetDataElement(is_double ? kDoubleFloatPixelData : kFloatPixelData);
  const gdcm::ByteValue* value = pixels.GetByteValue();
  const std::uint64_t have = value ? std::uint64_t(value->GetLength()) : 0;
  const std::uint64_t samples = std::max<std::uint64_t>(number(0x0002), 1);
  const std::uint64_t want = declared_bytes(number(0x0010), number(0x0011), samples, is_double ? 64 : 32, frames);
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
  if (!image.GetBuffer(buffer.data())) {
    throw DicomFailure{with_messages("cannot decode the pixel data (" + syntax_name(syntax) + ")", messages)};
  }
  if (messages.has_errors()) throw DicomFailure{with_messages("pixel data decoded with errors", messages)};
}

IntegrityOutcome failure_outcome(const DicomFailure& failure, const std::filesystem::path& path) {
  std::string detail = clean_error_detail(failure.text, path);
  if (names_unsupported_decoder(detail)) {
    return {IntegrityStatus::UNKNOWN, "dicom_decoder_unsupported", std::move(detail)};
  }
  if (failure.os_error) return {IntegrityStatus::UNKNOWN, "dicom_read_failed", std::move(detail)};
  return {IntegrityStatus::CORRUPTED, "dicom_decode_failed", std::move(detail)};
}

// The whole check after the preamble, in this process.
IntegrityOutcome check_in_process(const std::filesystem::path& path) {
  try {
    const HeaderRead header = read_header(path);
    if (header.kind == DicomHeader::NOT_DICOM) return failure_outcome(header.failure, path);
    if (header.kind == DicomHeader::NO_PIXEL_DATA) {
      return {IntegrityStatus::UNKNOWN, "dicom_pixel_data_missing", "DICOM file has no image Pixel Data"};
    }
    if (header.has_integer_pixels) {
      decode_frames(path, header.syntax, header.syntax_uid);
    } else {
      check_float_pixels(path);
    }
  } catch (const DicomFailure& failure) {
    return failure_outcome(failure, path);
  } catch (const DicomResourceLimit& e) {
    return {IntegrityStatus::UNKNOWN, "dicom_resource_limit", clean_error_detail(e.what(), path)};
  } catch (const std::bad_alloc& e) {
    return {IntegrityStatus::UNKNOWN, "dicom_resource_limit", clean_error_detail(e.what(), path)};
  } catch (const std::exception& e) {  // GDCM's own exceptions
    return failure_outcome(DicomFailure{e.what()}, path);
  }
  return IntegrityOutcome::normal();
}

// What the child may allocate: the raw and the decoded pixel data, and some room for GDCM.
constexpr std::uint64_t kChildMemoryBudget = 2 * kDicomMaxDecodedBytes + (std::uint64_t(256) << 20);

// An outcome through the pipe: status digit, then code and detail, each after a presence flag.
constexpr char kSeparator = '\x1f';

std::string encode(const IntegrityOutcome& outcome) {
  std::string text(1, char('0' + int(outcome.status)));
  text += kSeparator;
  text += outcome.code ? "1" + *outcome.code : "0";
  text += kSeparator;
  text += outcome.detail ? "1" + *outcome.detail : "0";
  return text;
}

std::optional<IntegrityOutcome> decode(const std::string& text) {
  const std::size_t first = text.find(kSeparator);
  const std::size_t second = first == std::string::npos ? first : text.find(kSeparator, first + 1);
  if (text.size() < 1 || second == std::string::npos || text[0] < '0' || text[0] > '2') return std::nullopt;
  IntegrityOutcome outcome{static_cast<IntegrityStatus>(text[0] - '0'), std::nullopt, std::nullopt};
  const std::string code = text.substr(first + 1, second - first - 1);
  const std::string detail = text.substr(second + 1);
  if (!code.empty() && code[0] == '1') outcome.code = code.substr(1);
  if (!detail.empty() && detail[0] == '1') outcome.detail = detail.substr(1);
  return outcome;
}

}  // namespace

DicomHeader read_dicom_header(const std::filesystem::path& path) {
  if (check_preamble(path)) return DicomHeader::NOT_DICOM;
  // GDCM may abort on a malformed data set: it parses in a child process.
  const ForkedOutcome forked =
      run_forked([&] { return std::string(1, char('0' + int(read_header(path).kind))); }, {}, kChildMemoryBudget);
  if (!forked.started) return read_header(path).kind;
  if (!forked.answer || forked.answer->size() != 1) return DicomHeader::NOT_DICOM;
  const int kind = (*forked.answer)[0] - '0';
  return kind >= 0 && kind <= 2 ? static_cast<DicomHeader>(kind) : DicomHeader::NOT_DICOM;
}

IntegrityOutcome check_dicom_integrity(const std::filesystem::path& path, const std::function<void()>& cancel) {
  if (cancel) cancel();
  if (const auto failure = check_preamble(path)) return failure_outcome(*failure, path);
  // GDCM may abort or crash on a damaged file: it reads and decodes in a child process.
  const ForkedOutcome forked = run_forked([&] { return encode(check_in_process(path)); }, cancel, kChildMemoryBudget,
                 std::chrono::seconds(core::settings().MEDIA_DECODE_TIMEOUT_SECONDS));
  IntegrityOutcome outcome;
  if (!forked.started) {
    outcome = check_in_process(path);
  } else if (forked.killed) {
    outcome = {IntegrityStatus::UNKNOWN, "dicom_resource_limit", clean_error_detail(forked.failure, path)};
  } else if (!forked.answer) {
    outcome = failure_outcome(DicomFailure{forked.failure}, path);
  } else if (const auto decoded = decode(*forked.answer)) {
    outcome = *decoded;
  } else {
    outcome = failure_outcome(DicomFailure{"unreadable answer from the decoder"}, path);
  }
  if (cancel) cancel();
  return outcome;
}

}  // namespace corvane::media
