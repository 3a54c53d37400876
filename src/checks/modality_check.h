// The modality check: whether every file's suffix is one the declared modality allows, and whether
// every media file's real content agrees with its suffix (read from the task's media inspection
// context, whose probe phase this check runs). Owns the suffix vocabulary of all modalities.
// Every anomaly and probe failure is a finding; the result's issues keep the first
// kMaxModalityIssues of them.
// Runs on the pipeline's thread.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "checks/check_types.h"
#include "model/check_vocabulary.h"
#include "model/finding.h"

namespace corvane::inventory {
class FileInventory;
}
namespace corvane::media {
class MediaInspectionContext;
}

namespace corvane::checks::modality {

inline constexpr const char* kCompletedMessage = "file modality and actual format check completed";
inline constexpr std::size_t kMaxModalityIssues = model::kMaxModuleIssues;

// Suffix → modality, in the vocabulary's order (43 entries; ".gif" has none).
const std::vector<std::pair<std::string_view, std::string_view>>& MODAL_BY_EXT();
// The keys of MODAL_BY_EXT: the suffixes the media context need not take in as possible media.
const std::set<std::string>& known_extensions();
// The suffixes the declared modality (trimmed, lower-cased) allows; empty for any other text.
std::set<std::string> resolve_allowed_exts(std::string_view declared_modal_type);

// `media_context` may be null: the check then inspects the files itself without cancellation.
model::ModuleResultDTO run(const inventory::FileInventory& files, const std::string& declared_modal_type,
                           media::MediaInspectionContext* media_context, const ProgressCallback& progress,
                           model::FindingSink& findings);

}  // namespace corvane::checks::modality
