/*
 * Decides what a file really contains and whether its suffix agrees, trying cheap checks before
 * costly ones. The first header bytes are matched against audio and image signatures; a DICM
 * marker hands the file to the DICOM header reader; next the image decoder tries to identify it;
 * only then is ffprobe run and its JSON read. Each step writes into one MediaCheckResult that
 * starts from the path's expected modality, and detail::set_detected_format turns a detected
 * modality, format and alias set into PASS or MISMATCH. A step that settles the file returns true
 * and ends the chain; unknown-suffix candidates skip the decoder and reach ffprobe only through a
 * container signature.
 */
#include "media/format_probe.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <system_error>

#include "core/platform/file_reader.h"
#include "core/text_util.h"
#include "media/dicom_codec.h"
#include "media/image_codec.h"
#include "media/media_tools.h"

namespace corvane::media {
namespace {

using core::Json;
namespace fs = std::filesystem;

// Maps ffprobe format names of still images to the names the signature checks use, so an image
// that only ffprobe recognises gets the same format name and extension check as one caught by its
// signature. The transparent comparator lets lookups take any string type.
const std::map<std::string, std::string, std::less<>>& ffprobe_image_formats() {
  static const std::map<std::string, std::string, std::less<>> table{
      {"bmp_pipe", "bmp"}, {"gif", "gif"},   {"jpeg_pipe", "jpeg"}, {"mjpeg", "jpeg"},
      {"png_pipe", "png"}, {"tiff_pipe", "tiff"}, {"webp_pipe", "webp"},
  };
  return table;
}

// Comparing a substr instead of indexing keeps short headers harmless: a header shorter than the
// prefix gives a shorter substring that just compares unequal.
bool starts_with(std::string_view header, std::string_view prefix) { return header.substr(0, prefix.size()) == prefix; }

// Used only in mismatch details; a path without a suffix reads as "extension <no_ext> does not
// match ...".
std::string suffix_text(const fs::path& path) {
  const std::string suffix = suffix_of(path);
  return suffix.empty() ? "<no_ext>" : suffix;
}

// Every probe starts from this record, so expected_modality comes from the path alone and every
// detected field stays empty until a step fills it.
MediaCheckResult fresh_result(const fs::path& path) {
  MediaCheckResult result;
  result.path = path;
  result.expected_modality = expected_modality_for_path(path);
  return result;
}

void set_verdict(MediaCheckResult& result, FormatStatus status, std::string code, std::string detail) {
  result.format_status = status;
  result.format_issue_code = std::move(code);
  result.format_detail = std::move(detail);
}

// Audio signatures give one alias, the signature name itself, and a single "audio" stream type,
// since no container was opened to list streams.
bool probe_fast_audio(MediaCheckResult& result, std::string_view header) {
  const auto name = detail::fast_audio_signature(header);
  if (!name) return false;
  detail::set_detected_format(result, "audio", *name, {*name}, {"audio"});
  return true;
}

// True when the DICOM reader settled the file: a meta header makes it DICOM whatever its transfer
// syntax; a header read that could not run ends the probe with its reason.
bool probe_dicom(MediaCheckResult& result, const MediaConfig& config, const core::CancellationCallback& cancel) {
  const DicomHeaderRead header = read_dicom_header(result.path, config.probe_timeout, cancel);
  if (header.kind == DicomHeader::NOT_DICOM) return false;
  if (header.kind == DicomHeader::PIXEL_DATA) {
    detail::set_detected_format(result, "image", "dicom", {"dicom"});
    return true;
  }
  // From here the file is known to be DICOM, so modality and format are set directly instead of
  // through set_detected_format, and the verdict is UNKNOWN or UNSUPPORTED, never PASS or
  // MISMATCH.
  result.actual_modality = "image";
  result.actual_format = "dicom";
  result.stream_types.clear();
  if (header.kind == DicomHeader::UNREADABLE) {
    set_verdict(result, FormatStatus::UNKNOWN, header.code, header.detail);
  } else {
    set_verdict(result, FormatStatus::UNSUPPORTED, "dicom_pixel_data_missing", "DICOM file has no image Pixel Data");
  }
  return true;
}

// True when a signature settled the file. The DICM marker hands the file to the DICOM reader; when
// the reader refuses it, the probe goes on.
bool probe_fast_image(MediaCheckResult& result, std::string_view header, const MediaConfig& config,
                      const core::CancellationCallback& cancel) {
  const auto name = detail::fast_image_signature(header);
  if (!name) return false;
  // Passing probe_dicom's answer back means a file with the marker that the reader calls NOT_DICOM
  // falls through to the image decoder and ffprobe.
  if (*name == "dicom") return probe_dicom(result, config, cancel);
  detail::set_detected_format(result, "image", *name, {*name});
  return true;
}

// Returns true when the decoder names a format and also when it hits a resource limit; that limit
// verdict is UNKNOWN and ends the chain, so ffprobe is not tried on such a file. Other exceptions
// propagate.
bool probe_image_decoder(MediaCheckResult& result) {
  std::optional<ImageIdentity> identity;
  try {
    identity = identify_image(result.path);
  } catch (const ImageResourceLimit& e) {
    set_verdict(result, FormatStatus::UNKNOWN, "image_resource_limit", clean_error_detail(e.what(), result.path));
    return true;
  }
  // A missing identity or an empty format name counts as not identified and leaves the file to
  // ffprobe.
  if (!identity || identity->format.empty()) return false;
  // Lowercased so the name compares with the lower-case names the other steps produce.
  const std::string format = core::ascii_lower(identity->format);
  detail::set_detected_format(result, "image", format, {format});
  return true;
}

void probe_ffprobe(MediaCheckResult& result, const MediaConfig& config, const core::CancellationCallback& cancel) {
  auto answer = detail::run_ffprobe(result.path, config, cancel);
  // run_ffprobe fills code and detail on every path that has no payload, so both dereferences
  // below have values.
  if (!answer.payload) {
    set_verdict(result, FormatStatus::UNKNOWN, *answer.code, *answer.detail);
    return;
  }
  const Json& payload = *answer.payload;
  result.duration_seconds = detail::duration_from_probe(payload);
  std::set<std::string> kinds;
  bool has_audio = false;
  bool has_video = false;
  // Any JSON shape is tolerated: non-objects, missing keys and wrong types are skipped rather than
  // thrown on.
  const Json* streams = payload.is_object() && payload.contains("streams") ? &payload["streams"] : nullptr;
  if (streams && streams->is_array()) {
    for (const Json& stream : *streams) {
      if (!stream.is_object()) continue;
      const auto type_it = stream.find("codec_type");
      const std::string type = type_it != stream.end() && type_it->is_string() ? type_it->get<std::string>() : "";
      // The set removes duplicates and sorts, so two audio streams and one video stream give
      // stream_types {"audio", "video"}.
      if (!type.empty()) kinds.insert(type);
      if (type == "audio") has_audio = true;
      if (type == "video") {
        bool attached_pic = false;
        if (const auto d = stream.find("disposition"); d != stream.end() && d->is_object()) {
          // A video stream whose disposition marks it attached_pic (a cover picture) does not
          // count as video, so audio with artwork stays audio; a missing or non-numeric value
          // counts as not attached.
          if (const auto pic = d->find("attached_pic"); pic != d->end() && pic->is_number())
            attached_pic = pic->get<double>() != 0;
        }
        if (!attached_pic) has_video = true;
      }
    }
  }
  std::vector<std::string> stream_types(kinds.begin(), kinds.end());
  std::string format_name;
  if (payload.is_object()) {
    if (const auto f = payload.find("format"); f != payload.end() && f->is_object()) {
      if (const auto n = f->find("format_name"); n != f->end() && n->is_string()) format_name = n->get<std::string>();
    }
  }
  std::set<std::string> aliases;
  // Splits on commas, trims and lowercases each part and drops empty parts; start <= size lets the
  // part after the last comma be read. Example: " MOV , mp4 ," gives "mov", "mp4" and "", so
  // aliases is {mov, mp4}. An empty name runs the loop once and adds nothing.
  for (std::size_t start = 0; start <= format_name.size();) {
    std::size_t comma = format_name.find(',', start);
    if (comma == std::string::npos) comma = format_name.size();
    const std::string part = core::ascii_lower(core::trim_unicode(std::string_view(format_name).substr(start, comma - start)));
    if (!part.empty()) aliases.insert(part);
    start = comma + 1;
  }
  // A known image alias makes the file an image whatever its streams; the set's sorted order
  // decides which alias wins if several match.
  for (const auto& alias : aliases) {
    const auto& images = ffprobe_image_formats();
    if (const auto it = images.find(alias); it != images.end()) {
      detail::set_detected_format(result, "image", it->second, {it->second}, stream_types);
      return;
    }
  }
  // A container with only subtitle or data streams ends here, keeping its stream types for the
  // report.
  if (!has_video && !has_audio) {
    result.stream_types = stream_types;
    set_verdict(result, FormatStatus::UNSUPPORTED, "media_stream_missing", "container has no audio or video stream");
    return;
  }
  // Video outranks audio, so a container with both is video.
  const std::string modality = has_video ? "video" : "audio";
  // Streams were found but no container name came back, so the modality is known while no
  // extension check is possible.
  if (aliases.empty()) {
    result.actual_modality = modality;
    result.stream_types = stream_types;
    set_verdict(result, FormatStatus::UNKNOWN, "media_format_missing", "ffprobe did not return a container format");
    return;
  }
  std::string joined;
  // Aliases are joined in sorted order, so {mov, mp4} is reported as "mov,mp4", and the whole set
  // goes to the extension check.
  for (const auto& alias : aliases) joined += (joined.empty() ? "" : ",") + alias;
  detail::set_detected_format(result, modality, joined, aliases, stream_types);
}

// Accepts a JSON number or a numeric string after trimming; the whole string must parse, so "N/A"
// or "2.5s" gives nullopt. The !(number > 0) test also rejects zero, negatives and NaN.
std::optional<double> positive_duration(const Json& value) {
  double number = 0;
  if (value.is_number()) {
    number = value.get<double>();
  } else if (value.is_string()) {
    const std::string text(core::trim_ascii(value.get_ref<const std::string&>()));
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    number = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!(number > 0)) return std::nullopt;
  return number;
}

}  // namespace

namespace detail {

// The buffer is sized to kMediaHeaderBytes and shrunk to the bytes read, so an empty file gives an
// empty string, not nullopt; only an open or read error gives nullopt.
std::optional<std::string> read_media_header(const fs::path& path) {
  std::error_code error;
  core::platform::FileReader file(path, error);
  if (error) return std::nullopt;
  std::string header(kMediaHeaderBytes, '\0');
  try {
    header.resize(file.read(header.data(), header.size()));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  return header;
}

// Checked in order, so an ID3 tag wins over any frame bytes behind it, and the narrower AAC mask
// is tried before the broader MP3 test on the same leading 0xFF byte.
std::optional<std::string> fast_audio_signature(std::string_view h) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(h[i]); };
  if (h.size() >= 12 &&
      (starts_with(h, "RIFF") || starts_with(h, "RIFX") || starts_with(h, "RF64") || starts_with(h, "BW64")) &&
      h.substr(8, 4) == "WAVE")
    return "wav";
  if (starts_with(h, "fLaC")) return "flac";
  if (starts_with(h, "ID3")) return "mp3";
  if (h.size() >= 2 && byte(0) == 0xFF && (byte(1) & 0xF6) == 0xF0) return "aac";
  // Example 0xFF 0xFB: 0xFB & 0xF6 is 0xF2, so not AAC; 0xFB & 0xE0 is 0xE0, (0xFB >> 3) & 3 is 3
  // and (0xFB >> 1) & 3 is 1, so it is MP3.
  if (h.size() >= 2 && byte(0) == 0xFF && (byte(1) & 0xE0) == 0xE0 && ((byte(1) >> 3) & 3) != 1 &&
      ((byte(1) >> 1) & 3) != 0)
    return "mp3";
  return std::nullopt;
}

// The DICM test needs 132 bytes and comes first, because the 128 bytes before the marker are not
// checked and could look like another signature.
std::optional<std::string> fast_image_signature(std::string_view h) {
  if (h.size() >= 132 && h.substr(128, 4) == "DICM") return "dicom";
  if (starts_with(h, "\xFF\xD8\xFF")) return "jpeg";
  if (starts_with(h, std::string_view("\x89PNG\r\n\x1A\n", 8))) return "png";
  if (starts_with(h, "GIF87a") || starts_with(h, "GIF89a")) return "gif";
  if (starts_with(h, "BM")) return "bmp";
  // Explicit lengths are needed because these literals hold NUL bytes, which would end a plain
  // string_view early.
  if (starts_with(h, std::string_view("II*\0", 4)) || starts_with(h, std::string_view("MM\0*", 4))) return "tiff";
  if (h.size() >= 12 && starts_with(h, "RIFF") && h.substr(8, 4) == "WEBP") return "webp";
  // JPEG 2000 and HEIF/AVIF: HEIF files are ISO base media files, so this comes before the
  // container rule would send them to ffprobe as video.
  if (const auto name = container_image_signature(h)) return core::ascii_lower(*name);
  return std::nullopt;
}

// Only signatures: a match sends an unknown-suffix file to ffprobe, a miss ends it at
// media_signature_unknown. The candidate probe runs the image signatures first, so ISO files
// recognised as images never reach this test.
bool looks_like_av_container(std::string_view h) {
  if (h.empty()) return false;
  if (starts_with(h, "\x1A\x45\xDF\xA3") || starts_with(h, "OggS") || starts_with(h, "FLV") ||
      starts_with(h, std::string_view("\0\0\x01\xBA", 4)))
    return true;
  // Needs the same byte at offset 0 and at offset 188, so at least 189 bytes.
  if (h.size() >= 189 && h[0] == 0x47 && h[188] == 0x47) return true;
  if (h.size() >= 12 && starts_with(h, "RIFF") && h.substr(8, 4) == "AVI ") return true;
  // Any file with ftyp at offset 4 counts, whatever its brand.
  if (h.size() >= 12 && h.substr(4, 4) == "ftyp") return true;
  return starts_with(h, std::string_view("\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 16));
}

// A positive container duration wins; otherwise the longest positive stream duration. Example:
// format "N/A" with streams 2.5 and 3 gives 3.
std::optional<double> duration_from_probe(const Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  if (const auto f = payload.find("format"); f != payload.end() && f->is_object()) {
    if (const auto d = f->find("duration"); d != f->end())
      if (auto value = positive_duration(*d)) return value;
  }
  std::optional<double> best;
  if (const auto s = payload.find("streams"); s != payload.end() && s->is_array()) {
    for (const Json& stream : *s) {
      if (!stream.is_object()) continue;
      const auto d = stream.find("duration");
      if (d == stream.end()) continue;
      if (const auto value = positive_duration(*d); value && (!best || *value > *best)) best = value;
    }
  }
  return best;
}

// Only MediaToolUnavailable, std::system_error and JSON parse errors become (nullopt, code,
// detail) answers, as do a timeout and a failed exit; other exceptions propagate.
FfprobeAnswer run_ffprobe(const fs::path& path, const MediaConfig& config, const core::CancellationCallback& cancel) {
  fs::path tool;
  try {
    tool = resolve_media_tool(config.ffmpeg_bin_dir, "ffprobe");
  } catch (const MediaToolUnavailable& e) {
    return {std::nullopt, "media_tool_missing", e.what()};
  }
  // Whole seconds of the timeout, used only in the timeout message, e.g. "format probe exceeded 1
  // seconds".
  const auto seconds = config.probe_timeout.count();
  core::ProcessLimits limits;
  limits.timeout = config.probe_timeout;
  limits.cancel = cancel;
  core::ProcessOutcome outcome;
  try {
    outcome = core::run_process(
        media_process_command(tool, {"-v", "error", "-print_format", "json", "-show_format", "-show_streams", path.string()}),
        limits);
  } catch (const std::system_error& e) {
    return {std::nullopt, "media_probe_failed", clean_error_detail(e.what(), path)};
  }
  if (outcome.timed_out)
    return {std::nullopt, "media_probe_timeout", "format probe exceeded " + std::to_string(seconds) + " seconds"};
  if (!outcome.succeeded()) {
    // Stderr is decoded with replacement characters and passed through clean_error_detail with the
    // path; an empty result falls back to "ffprobe failed".
    const std::string err = clean_error_detail(core::utf8_with_replacement(outcome.err), path);
    return {std::nullopt, "media_probe_failed", err.empty() ? "ffprobe failed" : err};
  }
  try {
    return {Json::parse(core::utf8_with_replacement(outcome.out)), std::nullopt, std::nullopt};
  } catch (const Json::parse_error& e) {
    return {std::nullopt, "media_probe_invalid_output", e.what()};
  }
}

// PASS needs both the detected modality equal to the one expected from the path and the suffix
// accepted by format_matches_extension for the alias set. Example: a WAV named .mp4 gives
// "extension .mp4 does not match detected audio format wav". PASS clears code and detail.
void set_detected_format(MediaCheckResult& result, const std::string& modality, const std::string& format,
                         const std::set<std::string>& aliases, std::vector<std::string> stream_types) {
  result.actual_modality = modality;
  result.actual_format = format;
  result.stream_types = std::move(stream_types);
  if (modality != result.expected_modality || !format_matches_extension(result.path, aliases)) {
    set_verdict(result, FormatStatus::MISMATCH, "media_format_mismatch",
                "extension " + suffix_text(result.path) + " does not match detected " + modality + " format " + format);
    return;
  }
  result.format_status = FormatStatus::PASS;
  result.format_issue_code.reset();
  result.format_detail.reset();
}

}  // namespace detail

MediaCheckResult probe_media_format(const fs::path& path, const MediaConfig& config,
                                    const core::CancellationCallback& cancel) {
  MediaCheckResult result = fresh_result(path);
  // The DICOM reader is strict: it refuses a file without the "DICM" marker at offset 128, and the
  // signature step has already asked it about every file with the marker, so it is not asked again.
  if (const auto header = detail::read_media_header(path)) {
    if (probe_fast_audio(result, *header)) return result;
    if (probe_fast_image(result, *header, config, cancel)) return result;
  }
  // Reached also when the header could not be read, so such a file still goes to the decoder and
  // ffprobe, which report their own failure.
  if (probe_image_decoder(result)) return result;
  probe_ffprobe(result, config, cancel);
  return result;
}

MediaCheckResult probe_unknown_media_candidate(const fs::path& path, const MediaConfig& config,
                                               const core::CancellationCallback& cancel) {
  // Stricter than probe_media_format: no image decoder step, and ffprobe runs only for a
  // recognised container signature; an unreadable header ends at media_signature_unknown.
  MediaCheckResult result = fresh_result(path);
  const auto header = detail::read_media_header(path);
  if (header) {
    if (probe_fast_audio(result, *header)) return result;
    if (probe_fast_image(result, *header, config, cancel)) return result;
    if (detail::looks_like_av_container(*header)) {
      probe_ffprobe(result, config, cancel);
      return result;
    }
  }
  set_verdict(result, FormatStatus::UNKNOWN, "media_signature_unknown", "file has no recognized media signature");
  return result;
}

}  // namespace corvane::media
