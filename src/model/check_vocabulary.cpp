/*
 * Maps each text-valued enumeration to and from its wire text through per-type constant tables,
 * and converts the record types to and from JSON. Each Values<E> specialisation holds a type name
 * and its member/text pairs. text_of and try_enum_from_text scan those pairs linearly;
 * enum_from_text wraps the latter with an exception, and explicit instantiations make the header's
 * templates usable for the five enums. The to_json functions nest, so a task writes its modules
 * and each module writes its issues. The readers go the other way through the json_fields readers,
 * and progress reading is handed to the progress_detail conversions.
 */
#include "model/check_vocabulary.h"

#include "model/json_fields.h"
#include "model/progress_detail.h"

namespace corvane::model {
namespace {

using namespace json_fields;

// The primary template is declared but never defined, so using text_of or the readers with a type
// that has no specialisation fails to compile.
template <typename E>
struct Values;

template <>
struct Values<CheckCode> {
  // kName only feeds enum_from_text's error message, for example "'hash' is not a valid
  // CheckCode".
  static constexpr std::string_view kName = "CheckCode";
  // Each text is what to_text writes and enum_from_text accepts, so changing one makes text
  // written earlier no longer read back. The array size must match the number of pairs listed.
  static constexpr std::array<std::pair<CheckCode, std::string_view>, 5> kItems = {{
      {CheckCode::SCALE, "scale"},
      {CheckCode::MODALITY, "modality"},
      {CheckCode::QUALITY, "quality"},
      {CheckCode::DUPLICATE, "duplicate"},
      {CheckCode::SCHEMA, "schema"},
  }};
};

template <>
struct Values<ModuleStatus> {
  static constexpr std::string_view kName = "ModuleStatus";
  static constexpr std::array<std::pair<ModuleStatus, std::string_view>, 6> kItems = {{
      {ModuleStatus::NORMAL, "normal"},
      {ModuleStatus::SUSPICIOUS, "suspicious"},
      {ModuleStatus::ABNORMAL, "abnormal"},
      {ModuleStatus::UNKNOWN, "unknown"},
      {ModuleStatus::SKIPPED, "skipped"},
      {ModuleStatus::PASS, "pass"},
  }};
};

template <>
struct Values<TaskStatus> {
  static constexpr std::string_view kName = "TaskStatus";
  static constexpr std::array<std::pair<TaskStatus, std::string_view>, 4> kItems = {{
      {TaskStatus::PENDING, "pending"},
      {TaskStatus::RUNNING, "running"},
      {TaskStatus::SUCCESS, "success"},
      {TaskStatus::FAILED, "failed"},
  }};
};

template <>
struct Values<TaskEventType> {
  static constexpr std::string_view kName = "TaskEventType";
  // One pair for each of the fourteen TaskEventType enumerators, in declaration order.
  static constexpr std::array<std::pair<TaskEventType, std::string_view>, 14> kItems = {{
      {TaskEventType::TASK_STARTED, "task_started"},
      {TaskEventType::SCANNED, "scanned"},
      {TaskEventType::MODULE_STARTED, "module_started"},
      {TaskEventType::MODULE_PROGRESS, "module_progress"},
      {TaskEventType::MODULE_FINISHED, "module_finished"},
      {TaskEventType::TASK_PROGRESS, "task_progress"},
      {TaskEventType::REPORT_BUILDING, "report_building"},
      {TaskEventType::REPORT_GENERATED, "report_generated"},
      {TaskEventType::REPORT_ENCRYPTED, "report_encrypted"},
      {TaskEventType::REPORT_ENCRYPT_SKIPPED, "report_encrypt_skipped"},
      {TaskEventType::REPORT_READY, "report_ready"},
      {TaskEventType::TASK_FINISHED, "task_finished"},
      {TaskEventType::TASK_FAILED, "task_failed"},
      {TaskEventType::TASK_CANCELLED, "task_cancelled"},
  }};
};

template <>
struct Values<IssueSeverity> {
  static constexpr std::string_view kName = "IssueSeverity";
  static constexpr std::array<std::pair<IssueSeverity, std::string_view>, 3> kItems = {{
      {IssueSeverity::INFO, "info"},
      {IssueSeverity::WARN, "warn"},
      {IssueSeverity::ERROR, "error"},
  }};
};

// Linear scan over at most fourteen pairs. A value missing from the table, such as an integer cast
// to the enum, yields an empty view, which to_json then writes as "".
template <typename E>
std::string_view text_of(E value) {
  for (const auto& [member, text] : Values<E>::kItems)
    if (member == value) return text;
  return {};
}

}  // namespace

// The returned views point into string literals, so they stay valid after the call.
std::string_view to_text(CheckCode value) { return text_of(value); }
std::string_view to_text(ModuleStatus value) { return text_of(value); }
std::string_view to_text(TaskStatus value) { return text_of(value); }
std::string_view to_text(TaskEventType value) { return text_of(value); }
std::string_view to_text(IssueSeverity value) { return text_of(value); }

// Exact, case-sensitive comparison, so "Failed" and "SCALE" give nullopt. With distinct texts at
// most one pair can match.
template <typename E>
std::optional<E> try_enum_from_text(std::string_view text) {
  for (const auto& [member, value] : Values<E>::kItems)
    if (value == text) return member;
  return std::nullopt;
}

template <typename E>
E enum_from_text(std::string_view text) {
  if (auto member = try_enum_from_text<E>(text)) return *member;
  // Example: enum_from_text<TaskStatus>("Failed") throws with "'Failed' is not a valid
  // TaskStatus".
  throw std::invalid_argument("'" + std::string(text) + "' is not a valid " + std::string(Values<E>::kName));
}

// The templates are declared in the header but defined only here, so these explicit instantiations
// are the only types that link; read_enum in json_fields.h depends on them.
template std::optional<CheckCode> try_enum_from_text<CheckCode>(std::string_view);
template std::optional<ModuleStatus> try_enum_from_text<ModuleStatus>(std::string_view);
template std::optional<TaskStatus> try_enum_from_text<TaskStatus>(std::string_view);
template std::optional<TaskEventType> try_enum_from_text<TaskEventType>(std::string_view);
template std::optional<IssueSeverity> try_enum_from_text<IssueSeverity>(std::string_view);
template CheckCode enum_from_text<CheckCode>(std::string_view);
template ModuleStatus enum_from_text<ModuleStatus>(std::string_view);
template TaskStatus enum_from_text<TaskStatus>(std::string_view);
template TaskEventType enum_from_text<TaskEventType>(std::string_view);
template IssueSeverity enum_from_text<IssueSeverity>(std::string_view);

std::optional<DataTypeEnum> data_type_from_int(std::int64_t code) {
  // The range 1..6 is exactly the enumerators' values, so 5 gives OBJECT while 0, 7 and negatives
  // give nullopt.
  if (code < 1 || code > 6) return std::nullopt;
  return static_cast<DataTypeEnum>(code);
}

bool is_passing_status(ModuleStatus status) {
  // SUSPICIOUS, ABNORMAL and UNKNOWN are the non-passing statuses.
  return status == ModuleStatus::NORMAL || status == ModuleStatus::PASS || status == ModuleStatus::SKIPPED;
}

// SUCCESS and FAILED are the states that count as not active.
bool is_active_status(TaskStatus status) { return status == TaskStatus::PENDING || status == TaskStatus::RUNNING; }

Json to_json(const IssueDetailDTO& value) {
  Json out = Json::object();
  // Keys are inserted in declared order, and the tests show dump_json keeping that order. An
  // absent optional is written as null through core::optional_json.
  out["severity"] = to_text(value.severity);
  out["issue_code"] = value.issue_code;
  out["detail"] = value.detail;
  out["file_path"] = core::optional_json(value.file_path);
  out["field_path"] = core::optional_json(value.field_path);
  return out;
}

Json to_json(const ModuleResultDTO& value) {
  Json out = Json::object();
  out["check_code"] = to_text(value.check_code);
  out["status"] = to_text(value.status);
  out["message"] = value.message;
  // A metrics value that is not an object is written as {}, so readers always find an object under
  // this key.
  out["metrics"] = value.metrics.is_object() ? value.metrics : Json::object();
  Json issues = Json::array();
  // Issues are written in stored order, all of them; nothing here applies kMaxModuleIssues.
  for (const auto& issue : value.issues) issues.push_back(to_json(issue));
  out["issues"] = std::move(issues);
  return out;
}

Json to_json(const ModuleProgressDTO& value) {
  Json out = Json::object();
  out["check_code"] = to_text(value.check_code);
  out["completed"] = value.completed;
  out["total"] = value.total;
  out["percent"] = value.percent;
  out["phase"] = core::optional_json(value.phase);
  out["completed_video_files"] = core::optional_json(value.completed_video_files);
  out["remaining_video_files"] = core::optional_json(value.remaining_video_files);
  out["total_video_files"] = core::optional_json(value.total_video_files);
  out["active_video_files"] = core::optional_json(value.active_video_files);
  return out;
}

Json to_json(const TaskResultDTO& value) {
  Json out = Json::object();
  out["task_id"] = value.task_id;
  out["status"] = to_text(value.status);
  out["progress"] = value.progress;
  out["summary"] = value.summary;
  Json modules = Json::array();
  for (const auto& module : value.modules) modules.push_back(to_json(module));
  out["modules"] = std::move(modules);
  // An absent current module is written as JSON null rather than omitted.
  out["current_module"] = value.current_module ? to_json(*value.current_module) : Json(nullptr);
  return out;
}

Json to_json(const TaskEventDTO& value) {
  Json out = Json::object();
  // The event type is copied as stored text and not checked against TaskEventType.
  out["event_type"] = value.event_type;
  out["event_message"] = value.event_message;
  out["progress_after"] = value.progress_after;
  // The tests show a zero sub-second part omitted and otherwise six fraction digits.
  out["created_at"] = core::iso_timestamp(value.created_at);
  return out;
}

std::optional<IssueDetailDTO> issue_detail_from_json(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  IssueDetailDTO out;
  // Severity, issue_code and detail are required, and null is accepted only for the two paths. The
  // || chain stops at the first failing field and the whole record is refused.
  if (!read_enum(value, "severity", out.severity, true) || !read_text(value, "issue_code", out.issue_code, true) ||
      !read_text(value, "detail", out.detail, true) || !read_optional_text(value, "file_path", out.file_path) ||
      !read_optional_text(value, "field_path", out.field_path))
    return std::nullopt;
  return out;
}

std::optional<ModuleResultDTO> module_result_from_json(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  ModuleResultDTO out;
  // check_code and status are required; a missing message leaves it empty.
  if (!read_enum(value, "check_code", out.check_code, true) || !read_enum(value, "status", out.status, true) ||
      !read_text(value, "message", out.message, false))
    return std::nullopt;
  // An absent metrics key keeps the default empty object, but a present non-object value refuses
  // the whole record.
  if (const auto it = value.find("metrics"); it != value.end()) {
    if (!it->is_object()) return std::nullopt;
    out.metrics = *it;
  }
  if (const auto it = value.find("issues"); it != value.end()) {
    if (!it->is_array()) return std::nullopt;
    // All or nothing: one unreadable issue refuses the module result rather than being skipped.
    for (const auto& item : *it) {
      auto issue = issue_detail_from_json(item);
      if (!issue) return std::nullopt;
      out.issues.push_back(std::move(*issue));
    }
  }
  return out;
}

std::optional<ModuleProgressDTO> module_progress_from_json(const Json& value) {
  // Two steps, parsing into a progress detail and then converting it. The ternary makes
  // module_progress_of's result an optional too, so either step can yield nullopt.
  const auto detail = progress_detail_from_json(value);
  return detail ? module_progress_of(*detail) : std::nullopt;
}

}  // namespace corvane::model
