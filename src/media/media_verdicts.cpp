/*
 * Turns a media check record into compact JSON and back, and builds the fingerprint texts that say
 * when a kept record may be reused. media_verdict_fingerprint joins the linked codec library
 * versions, the size/mtime stamps of the program and its DICOM module, and the timeout and hwaccel
 * settings. media_tools_fingerprint adds ffprobe and ffmpeg, each by file identity and by the
 * version line the caller's lookup answers. Reading back uses `at` for every key, so any missing
 * key, wrong JSON type or unknown status name yields nullopt rather than a partial record.
 */
#include "media/media_verdicts.h"

#include <cstdio>  // jpeglib.h needs FILE
#include <gdcmConfigure.h>  // GDCM_VERSION: GDCM itself is loaded with the DICOM module
#include <gif_lib.h>
#include <jpeglib.h>
#include <libheif/heif_version.h>  // LIBHEIF_VERSION: libheif is loaded on the first HEIF file
#include <openjpeg.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include "core/json_writer.h"
#include "core/platform/platform.h"
#include "media/dicom_decoder.h"
#include "media/media_tools.h"

namespace corvane::media {
namespace {

using core::Json;

// One program for the tools' fingerprint: "ffprobe <version line> @ <identity>", or that it is missing.
std::string tool_text(const std::filesystem::path& tool_dir, std::string_view name,
                      const MediaToolVersionLookup& version_of) {
  // With no identity the lookup is not called, so a missing program costs no child process; the
  // test sees only ffprobe asked.
  const auto identity = media_tool_identity(tool_dir, name);
  if (!identity) return std::string(name) + " missing";
  const auto version = version_of(*identity);
  // Device, inode, size and both nanosecond times make a replaced or touched program change the
  // text even when its version line reads the same.
  return std::string(name) + " " + version.value_or("version unknown") + " @ " + identity->path.string() + " " +
         std::to_string(identity->device) + ":" + std::to_string(identity->inode) + " " +
         std::to_string(identity->size) + " " + std::to_string(identity->mtime_ns) + "/" +
         std::to_string(identity->ctime_ns);
}

// A null pointer gives an empty string; text without a newline is kept whole, because `find`
// answers npos.
std::string first_line(const char* text) {
  const std::string s = text != nullptr ? text : "";
  return s.substr(0, s.find('\n'));
}

// A file whose build may make files be judged otherwise: "<what> <size>/<mtime>".
std::string file_identity(const char* what, const std::filesystem::path& path) {
  // A path whose stamp cannot be read still contributes "<what> unknown", so the text keeps its
  // shape.
  const auto stamp = core::platform::file_stamp(path);
  return std::string(what) + " " + stamp.value_or("unknown");
}

// The program's file and the DICOM module beside it (which carries GDCM).
std::string program_identity() {
  // Rebuilding either file changes the fingerprint even when no library version moves.
  return file_identity("program", core::platform::executable_path()) + "; " +
         file_identity("dicom module", core::platform::executable_dir() / kDicomModuleFile);
}

template <typename Enum>
std::optional<Enum> enum_named(std::string_view text, std::initializer_list<Enum> values) {
  // A text matching none of `values` gives nullopt, which media_verdict_from_text treats as a text
  // it did not write.
  for (const Enum value : values)
    if (to_text(value) == text) return value;
  return std::nullopt;
}

constexpr std::string_view kNoSignatureCode = "media_signature_unknown";

// A non-string value throws from `get`, which the caller's catch turns into nullopt.
std::optional<std::string> text_or_null(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return value.get<std::string>();
}

}  // namespace

std::string media_tools_fingerprint(const std::filesystem::path& tool_dir, const MediaToolVersionLookup& version_of) {
  return tool_text(tool_dir, "ffprobe", version_of) + "; " + tool_text(tool_dir, "ffmpeg", version_of);
}

std::string media_verdict_fingerprint(const MediaConfig& config) {
  std::string out = "libpng " + std::string(png_get_libpng_ver(nullptr));
  // TIFFGetVersion answers several lines; only the first is kept.
  out += "; " + first_line(TIFFGetVersion());
  out += "; webp " + std::to_string(WebPGetDecoderVersion()) + "/" + std::to_string(WebPGetDemuxVersion());
  out += "; giflib " + std::to_string(GIFLIB_MAJOR) + "." + std::to_string(GIFLIB_MINOR) + "." +
         std::to_string(GIFLIB_RELEASE);
#ifdef LIBJPEG_TURBO_VERSION_NUMBER
  // Which JPEG library the build was compiled against decides which version macro exists.
  out += "; libjpeg-turbo " + std::to_string(LIBJPEG_TURBO_VERSION_NUMBER);
#else
  out += "; libjpeg " + std::to_string(JPEG_LIB_VERSION);
#endif
  out += "; openjpeg " + std::string(opj_version()) + "; libheif " + std::string(LIBHEIF_VERSION);
  out += "; gdcm " + std::string(GDCM_VERSION);
  out += "; " + program_identity();
  // Timeouts and hwaccel are part of the context because a shorter timeout can turn a verdict into
  // "unknown".
  out += "; probe " + std::to_string(config.probe_timeout.count()) + "s, decode " +
         std::to_string(config.decode_timeout.count()) + "s, hwaccel " + config.video_hwaccel;
  return out;
}

bool verdict_uses_media_tools(const MediaCheckResult& result) {
  // Goes by modality(), the detected one first: an image saved as .mp4 has actual "image" and
  // answers false despite expected "video".
  if (result.modality() != "image") return true;  // decoded by ffmpeg
  // Only ffprobe fills stream_types, and "media_stream_missing" means ffprobe ran and found none.
  return !result.stream_types.empty() || result.format_issue_code == "media_stream_missing";
}

bool is_settled_verdict(const MediaCheckResult& result) {
  // A file without any media signature stays so while its bytes stay: its "unknown" is a verdict.
  const auto no_signature = [](const std::optional<std::string>& code) { return code == kNoSignatureCode; };
  // Example: format UNKNOWN with "media_signature_unknown" plus integrity UNKNOWN with the same
  // code is settled; an unset integrity_status never is.
  return (result.format_status != FormatStatus::UNKNOWN || no_signature(result.format_issue_code)) &&
         result.integrity_status &&
         (*result.integrity_status != IntegrityStatus::UNKNOWN || no_signature(result.integrity_issue_code));
}

std::string media_verdict_to_text(const MediaCheckResult& r) {
  Json doc = Json::object();
  doc["expected_modality"] = r.expected_modality;
  doc["actual_modality"] = core::optional_json(r.actual_modality);
  doc["actual_format"] = core::optional_json(r.actual_format);
  doc["format_status"] = to_text(r.format_status);
  doc["format_issue_code"] = core::optional_json(r.format_issue_code);
  doc["format_detail"] = core::optional_json(r.format_detail);
  // Null marks a record whose integrity was never checked, distinct from UNKNOWN.
  doc["integrity_status"] = r.integrity_status ? Json(to_text(*r.integrity_status)) : Json(nullptr);
  doc["integrity_issue_code"] = core::optional_json(r.integrity_issue_code);
  doc["integrity_detail"] = core::optional_json(r.integrity_detail);
  doc["stream_types"] = r.stream_types;
  doc["duration_seconds"] = r.duration_seconds ? Json(*r.duration_seconds) : Json(nullptr);
  return core::dump_json(doc);
}

std::optional<MediaCheckResult> media_verdict_from_text(std::string_view text, const std::filesystem::path& path) {
  try {
    // Malformed JSON throws here and ends in the catch below.
    const Json doc = Json::parse(text);
    MediaCheckResult r;
    r.path = path;
    r.expected_modality = doc.at("expected_modality").get<std::string>();
    r.actual_modality = text_or_null(doc.at("actual_modality"));
    r.actual_format = text_or_null(doc.at("actual_format"));
    const auto format = enum_named(doc.at("format_status").get<std::string>(),
                                   {FormatStatus::PASS, FormatStatus::MISMATCH, FormatStatus::UNSUPPORTED,
                                    FormatStatus::UNKNOWN});
    if (!format) return std::nullopt;
    r.format_status = *format;
    r.format_issue_code = text_or_null(doc.at("format_issue_code"));
    r.format_detail = text_or_null(doc.at("format_detail"));
    // A null status leaves integrity unset; a present one must name a known status, or the whole
    // text is refused.
    if (!doc.at("integrity_status").is_null()) {
      r.integrity_status = enum_named(doc.at("integrity_status").get<std::string>(),
                                      {IntegrityStatus::NORMAL, IntegrityStatus::CORRUPTED, IntegrityStatus::UNKNOWN});
      if (!r.integrity_status) return std::nullopt;
    }
    r.integrity_issue_code = text_or_null(doc.at("integrity_issue_code"));
    r.integrity_detail = text_or_null(doc.at("integrity_detail"));
    r.stream_types = doc.at("stream_types").get<std::vector<std::string>>();
    // A null duration leaves the optional empty, as it was when written.
    if (!doc.at("duration_seconds").is_null()) r.duration_seconds = doc.at("duration_seconds").get<double>();
    return r;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace corvane::media
