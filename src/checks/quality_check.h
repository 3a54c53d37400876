// The quality check: how many of the dataset's files are damaged, against the manifest's
// corruption tolerance. Text files are judged by the task's text inspection, image, DICOM, audio
// and video files by the media context's integrity phase, and files the scan could not read count
// as unknown. Unknown verdicts lower the rate's denominator instead of counting as damage. Every
// damaged or unknown file is a finding (the text inspection hands over those of the text files);
// the result's issues keep the first kMaxQualityIssues of them.
// Runs on the pipeline's thread.
#pragma once

#include "checks/check_types.h"
#include "model/check_vocabulary.h"
#include "model/finding.h"

namespace corvane::model {
struct PlatformConfig;
}
namespace corvane::inventory {
class FileInventory;
}
namespace corvane::text {
class TextInspectionContext;
}
namespace corvane::media {
class MediaInspectionContext;
}

namespace corvane::checks::quality {

inline constexpr const char* kCompletedMessage = "text and media file integrity check completed";
inline constexpr std::size_t kMaxQualityIssues = model::kMaxModuleIssues;

// `media_context` and `text_context` may be null: the check then makes its own over `files`. The
// task's text context hands `findings` every finding of its inspection (schema ones too) when
// this check is the one that runs it; a context of the check's own hands over its quality ones.
model::ModuleResultDTO run(const model::PlatformConfig& config, const inventory::FileInventory& files,
                           media::MediaInspectionContext* media_context, const ProgressCallback& progress,
                           text::TextInspectionContext* text_context, model::FindingSink& findings);

}  // namespace corvane::checks::quality
