// The shared vocabulary of media inspection: the format and integrity verdicts, the per-file result
// record that probes and integrity checks fill in, the media suffix tables with the formats each
// suffix may hold, and the small pure functions over them. No I/O; thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::media {

enum class FormatStatus { PASS, MISMATCH, UNSUPPORTED, UNKNOWN };
enum class IntegrityStatus { NORMAL, CORRUPTED, UNKNOWN };

std::string_view to_text(FormatStatus value);
std::string_view to_text(IntegrityStatus value);

// One record per inspected file. Probes create it, integrity checks complete it in place; one
// worker thread writes a record at a time.
struct MediaCheckResult {
  std::filesystem::path path;
  std::string expected_modality;
  std::optional<std::string> actual_modality;
  std::optional<std::string> actual_format;
  FormatStatus format_status = FormatStatus::UNKNOWN;
  std::optional<std::string> format_issue_code;
  std::optional<std::string> format_detail;
  std::optional<IntegrityStatus> integrity_status;
  std::optional<std::string> integrity_issue_code;
  std::optional<std::string> integrity_detail;
  std::vector<std::string> stream_types;
  std::optional<double> duration_seconds;

  // The detected modality, else the expected one.
  const std::string& modality() const { return actual_modality ? *actual_modality : expected_modality; }
};

// What an integrity check answers; the caller stores it in the record.
struct IntegrityOutcome {
  IntegrityStatus status = IntegrityStatus::UNKNOWN;
  std::optional<std::string> code;
  std::optional<std::string> detail;

  static IntegrityOutcome normal() { return {IntegrityStatus::NORMAL, std::nullopt, std::nullopt}; }
  bool operator==(const IntegrityOutcome&) const = default;
};
void store(MediaCheckResult& result, const IntegrityOutcome& outcome);

using FormatSet = std::set<std::string>;

// Suffix tables, in their documented order.
struct SuffixFormats {
  std::string_view suffix;
  FormatSet formats;
};
const std::vector<SuffixFormats>& IMAGE_FORMATS_BY_EXT();
const std::vector<SuffixFormats>& AUDIO_FORMATS_BY_EXT();
const std::vector<SuffixFormats>& VIDEO_FORMATS_BY_EXT();
const FormatSet& ISO_BMFF_FORMATS();
const FormatSet& MATROSKA_FORMATS();

const std::set<std::string>& IMAGE_EXTS();
const std::set<std::string>& AUDIO_EXTS();
const std::set<std::string>& VIDEO_EXTS();
const std::set<std::string>& MEDIA_EXTS();

// The suffix of a path: the last dot-suffix of its final component, dot included, lower-cased;
// empty for names without one (".hidden", "name.", "noext").
std::string suffix_of(const std::filesystem::path& path);

// "image", "audio", "video" by the path's suffix, else "other".
std::string expected_modality_for_path(const std::filesystem::path& path);
std::string expected_modality_for_suffix(std::string_view suffix);
// The formats the path's suffix may hold; empty for a suffix outside the tables.
const FormatSet& expected_formats_for_path(const std::filesystem::path& path);
// True when the path's expected formats share a member with `actual_formats` (compared in lower
// case); never for a suffix outside the tables.
bool format_matches_extension(const std::filesystem::path& path, const FormatSet& actual_formats);

// Most characters any detail text taken from a tool or library keeps.
inline constexpr std::size_t kMaxErrorDetail = 800;
// A tool's or library's message made fit for a report: every occurrence of the file's full path
// becomes its file name, FFmpeg's context names lose their addresses ("[mjpeg @ 0x55e6...]" becomes
// "[mjpeg]"), white space runs collapse to one blank, both ends are trimmed, and at most 800
// characters are kept.
std::string clean_error_detail(std::string_view text, const std::filesystem::path& path);
std::string clean_error_detail_many(std::string_view text, const std::vector<std::filesystem::path>& paths);

}  // namespace corvane::media
