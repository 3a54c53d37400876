// The vocabulary every check, the pipeline, the store, the report and the API speak: six
// enumerations (stored and written by their values, never their positions) and five plain value
// records with their JSON forms. Value types; no behaviour beyond conversion. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_writer.h"
#include "core/time_util.h"

namespace corvane::model {

using core::Json;

enum class CheckCode { SCALE, MODALITY, QUALITY, DUPLICATE, SCHEMA };
enum class ModuleStatus { NORMAL, SUSPICIOUS, ABNORMAL, UNKNOWN, SKIPPED, PASS };
enum class TaskStatus { PENDING, RUNNING, SUCCESS, FAILED };
// What an event of a task records. The pipeline writes them in this order; "task_failed" also ends
// a task failed by the lifecycle, and "task_cancelled" records a user's cancel request.
// "report_encrypt_skipped": a successful task whose encrypted report could not be written (an
// unusable public key, ...); its message says why, and the command line and the task detail show it
// as a warning.
enum class TaskEventType {
  TASK_STARTED,
  SCANNED,
  MODULE_STARTED,
  MODULE_PROGRESS,
  MODULE_FINISHED,
  TASK_PROGRESS,
  REPORT_BUILDING,
  REPORT_GENERATED,
  REPORT_ENCRYPTED,
  REPORT_ENCRYPT_SKIPPED,
  REPORT_READY,
  TASK_FINISHED,
  TASK_FAILED,
  TASK_CANCELLED,
};
enum class IssueSeverity { INFO, WARN, ERROR };
enum class DataTypeEnum : int { STRING = 1, INTEGER = 2, NUMBER = 3, BOOLEAN = 4, OBJECT = 5, ARRAY = 6 };

// The checks in the order the pipeline runs them.
inline constexpr std::array<CheckCode, 5> kAllCheckCodes = {CheckCode::SCALE, CheckCode::MODALITY, CheckCode::QUALITY,
                                                            CheckCode::DUPLICATE, CheckCode::SCHEMA};
// The task states, a task's way through them in order.
inline constexpr std::array<TaskStatus, 4> kAllTaskStatuses = {TaskStatus::PENDING, TaskStatus::RUNNING,
                                                               TaskStatus::SUCCESS, TaskStatus::FAILED};

// Text of a text-valued member.
std::string_view to_text(CheckCode value);
std::string_view to_text(ModuleStatus value);
std::string_view to_text(TaskStatus value);
std::string_view to_text(TaskEventType value);
std::string_view to_text(IssueSeverity value);

// Member for its exact value text; throws std::invalid_argument for any other text.
template <typename E>
E enum_from_text(std::string_view text);
// As above, nullopt instead of an error.
template <typename E>
std::optional<E> try_enum_from_text(std::string_view text);

// Member for an integer code; nullopt when no member has it.
std::optional<DataTypeEnum> data_type_from_int(std::int64_t code);

// "normal", "pass" and "skipped" count as passing in the final report.
bool is_passing_status(ModuleStatus status);
bool is_active_status(TaskStatus status);

struct IssueDetailDTO {
  IssueSeverity severity = IssueSeverity::ERROR;
  std::string issue_code;
  std::string detail;
  std::optional<std::string> file_path;
  std::optional<std::string> field_path;
};

struct ModuleResultDTO {
  CheckCode check_code = CheckCode::SCALE;
  ModuleStatus status = ModuleStatus::UNKNOWN;
  std::string message;
  Json metrics = Json::object();
  std::vector<IssueDetailDTO> issues;
};
// A check's result keeps its first issues up to this many; its counters are never capped.
inline constexpr std::size_t kMaxModuleIssues = 100;

struct ModuleProgressDTO {
  CheckCode check_code = CheckCode::SCALE;
  std::int64_t completed = 0;
  std::int64_t total = 0;
  double percent = 0.0;
  std::optional<std::string> phase;
  std::optional<std::int64_t> completed_video_files;
  std::optional<std::int64_t> remaining_video_files;
  std::optional<std::int64_t> total_video_files;
  std::optional<std::int64_t> active_video_files;
};

struct TaskResultDTO {
  std::string task_id;
  TaskStatus status = TaskStatus::PENDING;
  std::int64_t progress = 0;
  std::string summary;
  std::vector<ModuleResultDTO> modules;
  std::optional<ModuleProgressDTO> current_module;
};

struct TaskEventDTO {
  std::string event_type;  // as stored: a TaskEventType's text
  std::string event_message;
  std::int64_t progress_after = 0;
  core::Timestamp created_at{};
};

// JSON forms: one key per field in declared order, absent optionals as null.
Json to_json(const IssueDetailDTO& value);
Json to_json(const ModuleResultDTO& value);
Json to_json(const ModuleProgressDTO& value);
Json to_json(const TaskResultDTO& value);
Json to_json(const TaskEventDTO& value);

// Reading records back: undeclared keys are ignored, missing optional keys take their defaults;
// a missing required key or a value of the wrong kind makes the read fail (nullopt).
std::optional<IssueDetailDTO> issue_detail_from_json(const Json& value);
std::optional<ModuleResultDTO> module_result_from_json(const Json& value);
std::optional<ModuleProgressDTO> module_progress_from_json(const Json& value);

}  // namespace corvane::model
