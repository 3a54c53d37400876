/*
 * Converts a task's progress document between the ProgressDetail struct, a JSON object and its
 * compact stored text, and derives the current check's DTO from it. to_json picks the member set
 * by whether check_code is set. progress_detail_from_json reverses it and records whether percent
 * was written as an integer, so a document read and written again gives back the same text.
 * module_progress_of yields a value only for a check's document.
 */
#include "model/progress_detail.h"

#include "model/json_fields.h"

namespace corvane::model {
namespace {

using namespace json_fields;

// An integer percent is written back as an integer, so a stored 100 stays 100 rather than becoming
// 100.0. The cast truncates, but whole_percent is only set when the percent was read as a JSON
// integer.
Json percent_json(const ProgressDetail& value) {
  if (!value.percent) return nullptr;
  return value.whole_percent ? Json(static_cast<std::int64_t>(*value.percent)) : Json(*value.percent);
}

void put_optional(Json& out, const char* key, const std::optional<std::int64_t>& value) {
  if (value) out[key] = *value;
}

}  // namespace

Json to_json(const ProgressDetail& value) {
  Json out = Json::object();
  // A check's shape: check_code first, then the counts, percent and phase, then each video-file
  // count only when present. The tests show the text keeps this insertion order.
  if (value.check_code) {
    out["check_code"] = to_text(*value.check_code);
    out["completed"] = value.completed;
    out["total"] = value.total;
    if (value.percent) out["percent"] = percent_json(value);
    if (value.phase) out["phase"] = *value.phase;
    put_optional(out, "completed_video_files", value.completed_video_files);
    put_optional(out, "remaining_video_files", value.remaining_video_files);
    put_optional(out, "total_video_files", value.total_video_files);
    put_optional(out, "active_video_files", value.active_video_files);
    return out;
  }
  // A stage's shape puts phase before the counts, unlike a check's. It never writes the video-file
  // counts, even if they are set.
  if (value.phase) out["phase"] = *value.phase;
  out["completed"] = value.completed;
  out["total"] = value.total;
  if (value.percent) out["percent"] = percent_json(value);
  return out;
}

std::string progress_document(const ProgressDetail& value) { return core::dump_json(to_json(value)); }

std::optional<ProgressDetail> progress_detail_from_json(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  ProgressDetail out;
  // The initial SCALE is only a starting value; read_enum must succeed or the whole document is
  // rejected. A present check_code that is null or unknown fails, while an absent one leaves a
  // stage's document.
  if (value.contains("check_code")) {
    CheckCode code = CheckCode::SCALE;
    if (!read_enum(value, "check_code", code, true)) return std::nullopt;
    out.check_code = code;
  }
  // Each reader returns false only for a present member of the wrong kind. Missing members keep
  // their defaults, so even {} reads.
  if (!read_optional_text(value, "phase", out.phase) || !read_integer(value, "completed", out.completed) ||
      !read_integer(value, "total", out.total) ||
      !read_optional_integer(value, "completed_video_files", out.completed_video_files) ||
      !read_optional_integer(value, "remaining_video_files", out.remaining_video_files) ||
      !read_optional_integer(value, "total_video_files", out.total_video_files) ||
      !read_optional_integer(value, "active_video_files", out.active_video_files))
    return std::nullopt;
  // Any JSON number is taken, and null or text is rejected. whole_percent remembers the integer
  // form, so "0" writes back as 0 and "0.0" as 0.0.
  if (const auto it = value.find("percent"); it != value.end()) {
    if (!it->is_number()) return std::nullopt;
    out.percent = it->get<double>();
    out.whole_percent = it->is_number_integer();
  }
  return out;
}

std::optional<ProgressDetail> progress_detail_from_text(std::string_view text) {
  // Parsing runs without exceptions. Bad or empty text yields a discarded value instead of
  // throwing.
  const Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  return progress_detail_from_json(doc);
}

std::optional<ModuleProgressDTO> module_progress_of(const ProgressDetail& value) {
  if (!value.check_code) return std::nullopt;
  ModuleProgressDTO out;
  out.check_code = *value.check_code;
  out.completed = value.completed;
  out.total = value.total;
  // A document without percent gives the DTO 0.0.
  out.percent = value.percent.value_or(0.0);
  out.phase = value.phase;
  out.completed_video_files = value.completed_video_files;
  out.remaining_video_files = value.remaining_video_files;
  out.total_video_files = value.total_video_files;
  out.active_video_files = value.active_video_files;
  return out;
}

}  // namespace corvane::model
