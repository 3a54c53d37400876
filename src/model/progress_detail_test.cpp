/*
 * Pins the progress document's exact stored text through read-then-write round trips, the writer's
 * member order, and which malformed documents are refused. It also checks that each task status
 * and event type maps to one text and back, and that unknown event texts are refused.
 */
#include "model/progress_detail.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace corvane::model {
namespace {

// Every shape of progress document the task run stores, read back and written again unchanged.
TEST(ProgressDetail, StoredDocumentsReadBackAndWriteTheSameText) {
  // Round trips must match byte for byte. The list therefore fixes 0 against 0.0 in percent, the
  // ", " and ": " separators, check_code leading a check's document and phase leading a stage's,
  // and that a non-ASCII phase is written back unescaped.
  const char* const documents[] = {
      // a check's start document: the percent an integer
      R"({"check_code": "scale", "completed": 0, "total": 1, "percent": 0})",
      R"({"check_code": "schema", "completed": 0, "total": 0, "percent": 100})",
      // the check reporter's documents
      R"({"check_code": "modality", "completed": 3, "total": 8, "percent": 37.5})",
      R"({"check_code": "duplicate", "completed": 0, "total": 4, "percent": 0.0})",
      R"({"check_code": "scale", "completed": 1, "total": 1, "percent": 100.0})",
      R"({"check_code": "quality", "completed": 12, "total": 40, "percent": 31.25, "phase": "video", )"
      R"("completed_video_files": 2, "remaining_video_files": 3, "total_video_files": 5, "active_video_files": 1})",
      R"({"check_code": "quality", "completed": 12, "total": 40, "percent": 31.25, "phase": "video", )"
      R"("total_video_files": 5, "active_video_files": 1})",
      R"({"check_code": "quality", "completed": 1, "total": 2, "percent": 50.0, "phase": "文本"})",
      // a stage's documents
      R"({"phase": "dataset_hash", "completed": 3, "total": 9, "percent": 33.33})",
      R"({"phase": "text_inspection", "completed": 0, "total": 0, "percent": 100.0})",
  };
  for (const char* text : documents) {
    const auto detail = progress_detail_from_text(text);
    ASSERT_TRUE(detail) << text;
    EXPECT_EQ(progress_document(*detail), text);
    // module_progress_of must give a value exactly when the document names a check.
    EXPECT_EQ(module_progress_of(*detail).has_value(), detail->check_code.has_value()) << text;
  }
}

TEST(ProgressDetail, WritesTheMembersOfItsShapeInOrder) {
  ProgressDetail check;
  check.check_code = CheckCode::QUALITY;
  check.completed = 2;
  check.total = 3;
  check.percent = 66.67;
  check.active_video_files = 1;
  // phase is set after active_video_files yet written before it: to_json fixes the order, not the
  // order of assignment.
  check.phase = "video";
  EXPECT_EQ(progress_document(check),
            R"({"check_code": "quality", "completed": 2, "total": 3, "percent": 66.67, "phase": "video", )"
            R"("active_video_files": 1})");
  ProgressDetail stage;
  stage.phase = "dataset_hash";
  stage.total = 7;
  // completed is left at its default of 0 yet is still written. percent 0.0 was never read as an
  // integer, so whole_percent stays false and it prints as 0.0.
  stage.percent = 0.0;
  EXPECT_EQ(progress_document(stage), R"({"phase": "dataset_hash", "completed": 0, "total": 7, "percent": 0.0})");
}

TEST(ProgressDetail, UnusableDocumentsDoNotRead) {
  // Each text paired with whether it should read. check_code null and percent null fail because
  // those members, when present, must be a code or a number. completed 2.5 fails while 2.0 reads,
  // so whole-valued floats count as integers. phase null reads as no phase.
  const std::pair<const char*, bool> cases[] = {
      {"", false},
      {"{not json", false},
      {"[1, 2]", false},
      {R"({"check_code": "speed"})", false},
      {R"({"check_code": null})", false},
      {R"({"phase": 5})", false},
      {R"({"check_code": "scale", "completed": "two"})", false},
      {R"({"check_code": "scale", "completed": 2.5})", false},
      {R"({"check_code": "scale", "percent": null})", false},
      {R"({"phase": "dataset_hash", "percent": "lots"})", false},
      {R"({"check_code": "scale", "total_video_files": -1.5})", false},
      // what may be missing or extra
      {R"({})", true},
      {R"({"check_code": "scale", "completed": 2.0, "phase": null, "extra": [1]})", true},
  };
  for (const auto& [text, reads] : cases) EXPECT_EQ(progress_detail_from_text(text).has_value(), reads) << text;

  // A check document with no counts or percent: nothing absent is written, but the DTO turns the
  // missing percent into 0.0 and writes every optional member as null.
  const auto sparse = progress_detail_from_text(R"({"check_code": "scale", "extra": true})");
  ASSERT_TRUE(sparse);
  EXPECT_FALSE(sparse->percent);
  EXPECT_EQ(progress_document(*sparse), R"({"check_code": "scale", "completed": 0, "total": 0})");
  const auto current = module_progress_of(*sparse);
  ASSERT_TRUE(current);
  EXPECT_EQ(core::dump_json(to_json(*current)),
            R"({"check_code": "scale", "completed": 0, "total": 0, "percent": 0.0, "phase": null, )"
            R"("completed_video_files": null, "remaining_video_files": null, "total_video_files": null, )"
            R"("active_video_files": null})");
}

// The texts stored in the task table and its events, each naming exactly one member.
TEST(TaskVocabulary, StatusAndEventTextsRoundTrip) {
  // The table order must match kAllTaskStatuses index by index, not just as a set.
  const std::vector<std::pair<TaskStatus, const char*>> statuses = {
      {TaskStatus::PENDING, "pending"},
      {TaskStatus::RUNNING, "running"},
      {TaskStatus::SUCCESS, "success"},
      {TaskStatus::FAILED, "failed"},
  };
  ASSERT_EQ(statuses.size(), kAllTaskStatuses.size());
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    const auto& [status, text] = statuses[i];
    EXPECT_EQ(kAllTaskStatuses[i], status) << text;
    EXPECT_EQ(to_text(status), text);
    EXPECT_EQ(enum_from_text<TaskStatus>(text), status);
  }
  // Only pending and running count as active.
  EXPECT_TRUE(is_active_status(TaskStatus::PENDING));
  EXPECT_TRUE(is_active_status(TaskStatus::RUNNING));
  EXPECT_FALSE(is_active_status(TaskStatus::SUCCESS));
  EXPECT_FALSE(is_active_status(TaskStatus::FAILED));

  const std::vector<std::pair<TaskEventType, const char*>> events = {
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
  };
  for (const auto& [type, text] : events) {
    EXPECT_EQ(to_text(type), text);
    EXPECT_EQ(enum_from_text<TaskEventType>(text), type);
  }
  // Unknown, upper-case and space-separated texts are refused. The try_ form gives none, and
  // enum_from_text throws std::invalid_argument.
  for (const char* text : {"", "task_created", "TASK_STARTED", "module progress"}) {
    EXPECT_FALSE(try_enum_from_text<TaskEventType>(text)) << text;
    EXPECT_THROW(enum_from_text<TaskEventType>(text), std::invalid_argument) << text;
  }
}

}  // namespace
}  // namespace corvane::model
