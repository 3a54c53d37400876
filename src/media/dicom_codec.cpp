// The program's half of the DICOM codec: the meta header read without GDCM, the child processes,
// and the verdicts. GDCM itself lives in the module libcorvane_dicom.so (dicom_decoder.h), loaded
// once, on the first file whose meta header names a transfer syntax, before any child is forked:
// the children inherit it, and a check without DICOM files never loads GDCM.
#include "media/dicom_codec.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "core/platform/file_reader.h"
#include "core/platform/platform.h"
#include "media/dicom_decoder.h"
#include "media/forked_call.h"
#include "media/unsupported_decoder.h"

namespace corvane::media {
namespace {

// A failed step: its text, and whether the operating system refused the file.
struct DicomFailure {
  std::string text;
  bool os_error = false;
};

std::uint32_t le16(const std::uint8_t* p) { return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8; }
std::uint32_t le32(const std::uint8_t* p) { return le16(p) | le16(p + 2) << 16; }

// The module's entry points, or why it could not be loaded.
struct DicomModule {
  CorvaneDicomHeaderKind header_kind = nullptr;
  CorvaneDicomCheck check = nullptr;
  std::string error;
};

const DicomModule& dicom_module() {
  static const DicomModule module = [] {
    DicomModule m;
    const auto file = core::platform::executable_dir() / kDicomModuleFile;
    try {
      // Never closed: the children forked later run its code.
      void* handle = core::platform::load_module(file.string());
      m.header_kind = reinterpret_cast<CorvaneDicomHeaderKind>(
          core::platform::module_symbol(handle, kDicomHeaderKindSymbol));
      m.check = reinterpret_cast<CorvaneDicomCheck>(core::platform::module_symbol(handle, kDicomCheckSymbol));
      if (m.header_kind == nullptr || m.check == nullptr)
        m.error = "the DICOM module " + file.string() + " has no entry point";
    } catch (const std::exception& e) {
      m.error = std::string("the DICOM module cannot be loaded: ") + e.what();
    }
    return m;
  }();
  return module;
}

// The meta header, read without GDCM: the 128-byte preamble, the "DICM" marker and the group 0002
// elements, which are always explicit VR little endian.
struct MetaHeader {
  std::string syntax_uid;  // empty: not DICOM, `failure` says why
  DicomFailure failure;
};

bool has_long_length(const std::uint8_t* vr) {
  static const char* const kLong[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ",
                                      "SV", "UC", "UN", "UR", "UT", "UV"};
  return std::any_of(std::begin(kLong), std::end(kLong), [&](const char* name) {
    return vr[0] == std::uint8_t(name[0]) && vr[1] == std::uint8_t(name[1]);
  });
}

// Up to `bytes.size()` bytes from the start of the file; the vector is cut to what was read.
void read_start(const std::filesystem::path& path, std::vector<std::uint8_t>& bytes) {
  std::error_code error;
  const core::platform::FileReader file(path, error);
  if (error) throw DicomFailure{"cannot open " + path.string() + ": " + error.message(), true};
  const std::size_t got = file.read_at(0, bytes.data(), bytes.size(), error);
  if (error) throw DicomFailure{std::string("cannot read the file: ") + error.message(), true};
  bytes.resize(got);
}

MetaHeader read_meta_header(const std::filesystem::path& path) {
  constexpr std::size_t kMetaBytes = 64 * 1024;
  MetaHeader meta;
  std::vector<std::uint8_t> bytes(kMetaBytes);
  try {
    read_start(path, bytes);
  } catch (const DicomFailure& failure) {
    meta.failure = failure;
    return meta;
  }
  if (bytes.size() < 132 || std::memcmp(bytes.data() + 128, "DICM", 4) != 0) {
    meta.failure = {"file is not DICOM: no DICM marker after the 128-byte preamble"};
    return meta;
  }
  std::size_t at = 132;
  std::string uid;
  bool found = false;
  while (at + 8 <= bytes.size() && le16(&bytes[at]) == 0x0002) {
    const std::uint8_t* element = &bytes[at];
    const bool vr_letters = std::isupper(element[4]) && std::isupper(element[5]);
    std::uint64_t length;
    std::size_t header;
    if (!vr_letters) {  // some writers put the meta header in implicit VR
      length = le32(element + 4);
      header = 8;
    } else if (has_long_length(element + 4)) {
      if (at + 12 > bytes.size()) break;
      length = le32(element + 8);
      header = 12;
    } else {
      length = le16(element + 6);
      header = 8;
    }
    if (length == 0xFFFFFFFF || at + header + length > bytes.size()) {
      meta.failure = {"file is not DICOM: its meta header is unreadable"};
      return meta;
    }
    if (le16(element + 2) == 0x0010) {
      uid.assign(reinterpret_cast<const char*>(element + header), std::size_t(length));
      while (!uid.empty() && (uid.back() == '\0' || uid.back() == ' ')) uid.pop_back();
      found = true;
    }
    at += header + std::size_t(length);
  }
  const bool valid_uid =
      !uid.empty() && uid.size() <= 64 && uid.find_first_not_of("0123456789.") == std::string::npos;
  if (!found || !valid_uid) {
    meta.failure = {"file is not DICOM: its meta header names no transfer syntax"};
    return meta;
  }
  meta.syntax_uid = uid;
  return meta;
}

IntegrityOutcome failure_outcome(const DicomFailure& failure, const std::filesystem::path& path) {
  std::string detail = clean_error_detail(failure.text, path);
  if (names_unsupported_decoder(detail)) {
    return {IntegrityStatus::UNKNOWN, "dicom_decoder_unsupported", std::move(detail)};
  }
  if (failure.os_error) return {IntegrityStatus::UNKNOWN, "dicom_read_failed", std::move(detail)};
  return {IntegrityStatus::CORRUPTED, "dicom_decode_failed", std::move(detail)};
}

// The module's answer (see corvane_dicom_check) as a verdict; nullopt for an answer it cannot give.
std::optional<IntegrityOutcome> outcome_of(const std::string& answer, const std::filesystem::path& path) {
  if (answer == "N") return IntegrityOutcome::normal();
  if (answer == "M")
    return IntegrityOutcome{IntegrityStatus::UNKNOWN, "dicom_pixel_data_missing",
                            "DICOM file has no image Pixel Data"};
  if (answer.size() >= 1 && answer[0] == 'L') {
    return IntegrityOutcome{IntegrityStatus::UNKNOWN, "dicom_resource_limit",
                            clean_error_detail(answer.substr(1), path)};
  }
  if (answer.size() >= 2 && answer[0] == 'F' && (answer[1] == '0' || answer[1] == '1')) {
    return failure_outcome(DicomFailure{answer.substr(2), answer[1] == '1'}, path);
  }
  return std::nullopt;
}

// What the checking child may allocate: the raw and the decoded pixel data, and some room for GDCM.
constexpr std::uint64_t kChildMemoryBudget = 2 * kDicomMaxDecodedBytes + (std::uint64_t(256) << 20);
// The header reading child skips every value.
constexpr std::uint64_t kHeaderMemoryBudget = std::uint64_t(256) << 20;

// The work of the children, on the file's path. The module is loaded before the first child
// starts: a forked child has it already.
std::string header_kind_work(const std::string& path) {
  return std::string(1, char('0' + dicom_module().header_kind(path.c_str())));
}

std::string check_work(const std::string& path) {
  std::size_t length = 0;
  char* answer = dicom_module().check(path.c_str(), &length);
  if (answer == nullptr) return std::string("Lout of memory");
  std::string text(answer, length);
  std::free(answer);
  return text;
}

const core::platform::IsolatedWork kHeaderKindWork{"dicom-header-kind", header_kind_work};
const core::platform::IsolatedWork kCheckWork{"dicom-check", check_work};

}  // namespace

DicomHeaderRead read_dicom_header(const std::filesystem::path& path, std::chrono::seconds timeout,
                                  const std::function<void()>& cancel) {
  if (read_meta_header(path).syntax_uid.empty()) return {};
  const DicomModule& module = dicom_module();
  if (!module.error.empty())
    return {DicomHeader::UNREADABLE, "media_probe_failed", clean_error_detail(module.error, path)};
  // GDCM may abort on a malformed data set: it parses in a child process.
  const auto seconds = timeout.count();
  const ForkedOutcome forked =
      run_forked(kHeaderKindWork, path.string(), cancel, kHeaderMemoryBudget, timeout);
  if (!forked.started) {
    return {DicomHeader::UNREADABLE, "media_probe_failed", clean_error_detail(forked.failure, path)};
  }
  if (forked.timed_out) {
    return {DicomHeader::UNREADABLE, "media_probe_timeout",
            "format probe exceeded " + std::to_string(seconds) + " seconds"};
  }
  // The meta header makes the file DICOM; a data set GDCM cannot parse or that makes it crash is
  // the integrity check's to report.
  if (forked.answer && forked.answer->size() == 1 &&
      (*forked.answer)[0] == '0' + int(DicomHeader::NO_PIXEL_DATA)) {
    return {DicomHeader::NO_PIXEL_DATA, {}, {}};
  }
  return {DicomHeader::PIXEL_DATA, {}, {}};
}

IntegrityOutcome check_dicom_integrity(const std::filesystem::path& path, std::chrono::seconds timeout,
                                       const std::function<void()>& cancel) {
  if (cancel) cancel();
  if (const MetaHeader meta = read_meta_header(path); meta.syntax_uid.empty())
    return failure_outcome(meta.failure, path);
  const DicomModule& module = dicom_module();
  if (!module.error.empty())
    return {IntegrityStatus::UNKNOWN, "dicom_read_failed", clean_error_detail(module.error, path)};
  // GDCM may abort or crash on a damaged file: it reads and decodes in a child process, and
  // nowhere else.
  const ForkedOutcome forked = run_forked(kCheckWork, path.string(), cancel, kChildMemoryBudget, timeout);
  IntegrityOutcome outcome;
  if (!forked.started) {
    outcome = {IntegrityStatus::UNKNOWN, "dicom_read_failed", clean_error_detail(forked.failure, path)};
  } else if (forked.killed) {
    outcome = {IntegrityStatus::UNKNOWN, "dicom_resource_limit", clean_error_detail(forked.failure, path)};
  } else if (!forked.answer) {
    outcome = failure_outcome(DicomFailure{forked.failure}, path);
  } else if (auto decoded = outcome_of(*forked.answer, path)) {
    outcome = std::move(*decoded);
  } else {
    outcome = failure_outcome(DicomFailure{"unreadable answer from the decoder"}, path);
  }
  if (cancel) cancel();
  return outcome;
}

}  // namespace corvane::media
