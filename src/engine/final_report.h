// The final report: the manifest, the five check results and the dataset hash condensed into one
// JSON document with a verdict per check, written to OUTPUT_DIR as "{task_id}.result.json" and,
// in the encrypted flow, encrypted to the platform's key as "{task_id}.result.enc".
// Pure functions apart from the two exports, which write one file each. Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json_writer.h"
#include "core/time_util.h"
#include "model/check_vocabulary.h"
#include "model/platform_manifest.h"

namespace corvane::engine {

// At most this many entries in a section's error_details.
inline constexpr std::size_t kMaxErrorDetails = 10;

core::Json build_final_report(const model::PlatformConfig& config,
                              const std::vector<model::ModuleResultDTO>& modules,
                              const std::string& dataset_hash,
                              std::optional<core::Timestamp> verify_start_time,
                              std::optional<core::Timestamp> verify_end_time);

// The report's text: indented by 2, non-ASCII as itself, LF line ends.
std::string report_text(const core::Json& report);

// Writes "{task_id}.result.json" in `output_dir` (OUTPUT_DIR; platform text line ends) and returns
// its path.
std::filesystem::path export_result(const std::filesystem::path& output_dir, const core::Json& report,
                                    const std::string& task_id);
// Encrypts the LF text to `public_key_pem` and writes "{task_id}.result.enc" in `output_dir`;
// returns its path.
std::filesystem::path export_encrypted_result(const std::filesystem::path& output_dir, const core::Json& report,
                                              const std::string& task_id, const std::string& public_key_pem);

}  // namespace corvane::engine
