// Every finding of a task over HTTP, under "/api/v1/checkers/tasks/{task_id}": one page at a
// time, filtered and sorted ("/findings"), as a streamed CSV or JSON-lines download
// ("/findings.csv", "/findings.jsonl"), and summarised by check, issue and field and by duplicate
// group ("/findings/summary"). The exports are written as the rows are read, so their memory does
// not grow with the number of findings; the command line's `findings` writes the same bytes
// through export_findings(). Thread-safe: each request (and each call) uses its own session.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "api/http_app.h"
#include "store/finding_store.h"

namespace corvane::api {

// The routes read the task store at `database_path`.
void register_finding_routes(HttpApp& app, const std::filesystem::path& database_path);

enum class FindingExportFormat { CSV, JSONL };

// The file name of a task's export ("<task_id>.findings.csv") and its media type.
std::string finding_export_name(const std::string& task_id, FindingExportFormat format);
const char* finding_export_media_type(FindingExportFormat format);

// A finding as the API answers it.
Json finding_json(const store::StoredFinding& row);

// Writes the matching findings of the task in `format`, in pieces of about 64 KiB, to `write`:
// CSV with a UTF-8 byte order mark, a header row and one CR LF ended record per finding; JSON
// lines with one finding object per line. Stops and answers false when `write` answers false.
bool export_findings(store::Session& session, const std::string& task_id, const store::FindingFilter& filter,
                     const store::FindingOrder& order, FindingExportFormat format,
                     const std::function<bool(std::string_view piece)>& write);

}  // namespace corvane::api
