/*
 * Maps file suffixes to a modality and to the container format names expected for them, using
 * tables built once as function-local statics. format_matches_extension checks the format names a
 * file reports against the set for its suffix, with an empty set for unknown suffixes.
 * clean_error_detail_many rewrites decoder error text: full paths become bare file names, FFmpeg
 * context addresses are removed, and core::clean_detail then bounds the result to kMaxErrorDetail.
 */
#include "media/media_types.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "core/text_util.h"

namespace corvane::media {
namespace {

// Returned for unknown suffixes so callers always get a reference; it matches no format.
const FormatSet kNoFormats;

// One lookup table built from the image, audio and video tables, allocated once and never deleted.
// Its pointers refer to rows of those static tables, which are never changed after they are built.
// emplace keeps the first row for a repeated suffix, but no suffix appears twice in the shown
// tables.
const std::map<std::string, const FormatSet*, std::less<>>& formats_by_ext() {
  static const auto* table = [] {
    auto* out = new std::map<std::string, const FormatSet*, std::less<>>;
    for (const auto* list : {&IMAGE_FORMATS_BY_EXT(), &AUDIO_FORMATS_BY_EXT(), &VIDEO_FORMATS_BY_EXT()})
      for (const auto& row : *list) out->emplace(std::string(row.suffix), &row.formats);
    return out;
  }();
  return *table;
}

std::set<std::string> keys_of(const std::vector<SuffixFormats>& table) {
  std::set<std::string> out;
  for (const auto& row : table) out.emplace(row.suffix);
  return out;
}

// Searching resumes after the inserted text, so a replacement that contains `from` is not replaced
// again. An empty `from` would match at every position, hence the early return. Example: "x
// /d/a.wav y /d/a.wav" with from "/d/a.wav" and to "a.wav" gives "x a.wav y a.wav".
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// An empty string is not hex, so "0x" alone is not an address.
bool is_hex(std::string_view digits) {
  return !digits.empty() &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// An address as FFmpeg's "%p" prints it: "0x" and hex digits, or (Windows) 8 or 16 hex digits.
bool is_address(std::string_view text) {
  // A prefix form needs at least one digit after "0x": "0x55e631091800" is accepted, "0x" is not.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) return is_hex(text.substr(2));
  // Without a prefix, exactly 8 or 16 hex digits are needed; "deadbeef" qualifies, "beef" does
  // not.
  return (text.size() == 8 || text.size() == 16) && is_hex(text);
}

// FFmpeg names the source of each message with the address of its context, "[mjpeg @
// 0x55e631091800]", which differs from run to run; the name alone is kept: "[mjpeg]".
std::string drop_context_addresses(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // Each step copies the text up to and including one bracket group, or up to the point where the
  // search stops.
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t open = text.find('[', i);
    if (open == std::string::npos) {
      out.append(text, i, std::string::npos);
      break;
    }
    // A group counts only if its ']' comes before any newline or further '['. In "[a [b @ 0x1]"
    // the outer '[' stops at the inner one, so the text before it is copied and the scan restarts
    // at "[b @ 0x1]".
    const std::size_t close = text.find_first_of("[]\n", open + 1);
    if (close == std::string::npos || text[close] != ']') {  // no bracket pair on this line
      // Copying stops just before the stopping character, so a second '[' is looked at on the next
      // pass.
      const std::size_t end = close == std::string::npos ? text.size() : close;
      out.append(text, i, end - i);
      i = end;
      continue;
    }
    const std::string_view inside(text.data() + open + 1, close - open - 1);
    // The last " @ " is used, so a name that itself contains " @ " keeps everything but the final
    // address. at > 0 requires a non-empty name: "[ @ 0x1]" is kept whole.
    const std::size_t at = inside.rfind(" @ ");
    if (at != std::string_view::npos && at > 0 && is_address(inside.substr(at + 3))) {
      // Copies through the name, drops " @ address" and closes the bracket: "[mjpeg @ 0x55e6] bad"
      // becomes "[mjpeg] bad".
      out.append(text, i, open + 1 + at - i);
      out.push_back(']');
    } else {
      out.append(text, i, close + 1 - i);
    }
    i = close + 1;
  }
  return out;
}

}  // namespace

// The switch has no default: UNKNOWN, and any value outside the enumerators, falls through to
// "unknown".
std::string_view to_text(FormatStatus value) {
  switch (value) {
    case FormatStatus::PASS: return "pass";
    case FormatStatus::MISMATCH: return "mismatch";
    case FormatStatus::UNSUPPORTED: return "unsupported";
    case FormatStatus::UNKNOWN: break;
  }
  return "unknown";
}

std::string_view to_text(IntegrityStatus value) {
  switch (value) {
    case IntegrityStatus::NORMAL: return "normal";
    case IntegrityStatus::CORRUPTED: return "corrupted";
    case IntegrityStatus::UNKNOWN: break;
  }
  return "unknown";
}

// Copies the status, code and detail of one integrity outcome into the result.
void store(MediaCheckResult& result, const IntegrityOutcome& outcome) {
  result.integrity_status = outcome.status;
  result.integrity_issue_code = outcome.code;
  result.integrity_detail = outcome.detail;
}

// The same set is used for .m4a, .mp4 and .mov, so any of these names matches each of those
// suffixes; a .m4a file reported as "mp4" passes.
const FormatSet& ISO_BMFF_FORMATS() {
  static const FormatSet set{"mov", "mp4", "m4a", "3gp", "3g2", "mj2"};
  return set;
}

const FormatSet& MATROSKA_FORMATS() {
  static const FormatSet set{"matroska", "webm"};
  return set;
}

const std::vector<SuffixFormats>& IMAGE_FORMATS_BY_EXT() {
  static const std::vector<SuffixFormats> table{
      {".jpg", {"jpeg"}}, {".jpeg", {"jpeg"}}, {".png", {"png"}},  {".bmp", {"bmp"}},  {".webp", {"webp"}},
      {".tif", {"tiff"}}, {".tiff", {"tiff"}}, {".gif", {"gif"}},  {".dcm", {"dicom"}},
  };
  return table;
}

const std::vector<SuffixFormats>& AUDIO_FORMATS_BY_EXT() {
  static const std::vector<SuffixFormats> table{
      {".wav", {"wav"}}, {".mp3", {"mp3"}},           {".flac", {"flac"}},
      {".m4a", ISO_BMFF_FORMATS()}, {".aac", {"aac"}}, {".ogg", {"ogg"}},
  };
  return table;
}

const std::vector<SuffixFormats>& VIDEO_FORMATS_BY_EXT() {
  static const std::vector<SuffixFormats> table{
      {".mp4", ISO_BMFF_FORMATS()}, {".mov", ISO_BMFF_FORMATS()}, {".avi", {"avi"}},
      {".mkv", MATROSKA_FORMATS()}, {".wmv", {"asf"}},
  };
  return table;
}

const std::set<std::string>& IMAGE_EXTS() {
  static const auto set = keys_of(IMAGE_FORMATS_BY_EXT());
  return set;
}
const std::set<std::string>& AUDIO_EXTS() {
  static const auto set = keys_of(AUDIO_FORMATS_BY_EXT());
  return set;
}
const std::set<std::string>& VIDEO_EXTS() {
  static const auto set = keys_of(VIDEO_FORMATS_BY_EXT());
  return set;
}
// The union of all three suffix sets, built after each of them.
const std::set<std::string>& MEDIA_EXTS() {
  static const auto set = [] {
    std::set<std::string> out = IMAGE_EXTS();
    out.insert(AUDIO_EXTS().begin(), AUDIO_EXTS().end());
    out.insert(VIDEO_EXTS().begin(), VIDEO_EXTS().end());
    return out;
  }();
  return set;
}

// Only the file name's extension is taken, lowercased by ascii_lower, so upper-case names meet the
// lowercase table keys.
std::string suffix_of(const std::filesystem::path& path) {
  return core::ascii_lower(core::name_extension(path.filename().native()));
}

// Image, audio and video are tested in turn; no suffix is in two of the sets, so the order decides
// nothing. Anything else is "other".
std::string expected_modality_for_suffix(std::string_view suffix) {
  const std::string key(suffix);
  if (IMAGE_EXTS().contains(key)) return "image";
  if (AUDIO_EXTS().contains(key)) return "audio";
  if (VIDEO_EXTS().contains(key)) return "video";
  return "other";
}

std::string expected_modality_for_path(const std::filesystem::path& path) {
  return expected_modality_for_suffix(suffix_of(path));
}

// The returned reference points into static storage and stays valid for the life of the program.
const FormatSet& expected_formats_for_path(const std::filesystem::path& path) {
  const auto& table = formats_by_ext();
  const auto it = table.find(suffix_of(path));
  return it == table.end() ? kNoFormats : *it->second;
}

// Matches when any one reported name, once lowercased, is expected for the suffix. An empty list,
// or an unknown suffix with its empty set, gives false. Example: "clip.MKV" reported as
// {"matroska","webm"} gives true.
bool format_matches_extension(const std::filesystem::path& path, const FormatSet& actual_formats) {
  const FormatSet& expected = expected_formats_for_path(path);
  return std::any_of(actual_formats.begin(), actual_formats.end(),
                     [&](const std::string& format) { return expected.contains(core::ascii_lower(format)); });
}

std::string clean_error_detail(std::string_view text, const std::filesystem::path& path) {
  return clean_error_detail_many(text, {path});
}

// Paths are replaced in the order given, each by its file name, so "/data/a.wav: Invalid data"
// becomes "a.wav: Invalid data". Addresses are removed after that, and clean_detail applies the
// length limit last.
std::string clean_error_detail_many(std::string_view text, const std::vector<std::filesystem::path>& paths) {
  std::string out(text);
  for (const auto& path : paths) replace_all(out, path.string(), path.filename().string());
  return core::clean_detail(drop_context_addresses(out), kMaxErrorDetail);
}

}  // namespace corvane::media
