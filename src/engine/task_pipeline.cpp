#include "engine/task_pipeline.h"

#include <cxxabi.h>

#include <chrono>
#include <thread>
#include <typeinfo>

#include "checks/duplicate_check.h"
#include "checks/schema_check.h"
#include "checks/scale_check.h"
#include "core/cancellation.h"
#include "core/logging.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "engine/final_report.h"
#include "engine/progress_reporter.h"
#include "inventory/dataset_hash.h"
#include "inventory/file_inventory.h"
#include "text/text_inspection.h"
#include "model/platform_manifest.h"
#include "store/task_store.h"

namespace corvane::engine {
namespace {

namespace fs = std::filesystem;
using core::Json;
using model::CheckCode;
using model::ModuleResultDTO;

std::shared_ptr<spdlog::logger> log() { return core::get_logger("corvane.engine.task_pipeline"); }

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double per_second(std::int64_t count, double seconds) {
  return seconds > 0 ? static_cast<double>(count) / seconds : 0.0;
}

// The first `n` characters (code points) of `text`.
std::string kind_of(const std::exception& e) {
  int status = 0;
  const char* mangled = typeid(e).name();
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
  std::free(demangled);
  return name;
}

bool is_locked_error(const std::exception& e) {
  return core::ascii_lower(e.what()).find("database is locked") != std::string::npos;
}

// Everything a check may need; built once per task.
struct RunInputs {
  const model::PlatformConfig& config;
  const inventory::FileInventory& inventory;
  inventory::DatasetHashContext& hash;
  text::TextInspectionContext& text;
};

using CheckRunner = std::function<ModuleResultDTO(RunInputs&, const checks::ProgressCallback&)>;

// One row of the plan. A row without a runner is a check this build does not have: it is left out
// of the run and leaves no result.
struct PlanRow {
  CheckCode code;
  std::int64_t range_start;
  std::int64_t range_end;
  std::function<std::int64_t(const RunInputs&)> total_hint;
  CheckRunner runner;
  const char* finished_message;
};

std::vector<PlanRow> the_plan() {
  auto inventory_size = [](const RunInputs& in) { return static_cast<std::int64_t>(in.inventory.size()); };
  return {
      {CheckCode::SCALE, 1, 20, [](const RunInputs&) -> std::int64_t { return 1; },
       [](RunInputs& in, const checks::ProgressCallback&) {
         return checks::scale::run(in.config, in.inventory);
       },
       "scale done"},
      {CheckCode::MODALITY, 20, 40, inventory_size, nullptr, "modality done"},
      {CheckCode::QUALITY, 40, 60, inventory_size, nullptr, "quality done"},
      {CheckCode::DUPLICATE, 60, 80, inventory_size,
       [](RunInputs& in, const checks::ProgressCallback& progress) {
         return checks::duplicate::run(in.config, in.inventory, progress, in.hash);
       },
       "duplicate done"},
      {CheckCode::SCHEMA, 80, 90,
       [](const RunInputs& in) { return static_cast<std::int64_t>(in.text.json_files().size()); },
       [](RunInputs& in, const checks::ProgressCallback& progress) {
         return checks::schema::run(in.config, in.inventory, progress, &in.text);
       },
       "schema done"},
  };
}

class TaskRun {
 public:
  TaskRun(store::Session& session, store::CheckerTask task, const RunObserver& observer)
      : session_(session),
        task_(std::move(task)),
        recorder_(session, task_.id, observer),
        cancel_(core::make_cancellation_callback(task_.id)),
        interval_(core::settings().TASK_PROGRESS_MIN_INTERVAL_MS) {}

  model::TaskResultDTO run(const std::string& config_path, const std::string& dataset_path) {
    try {
      execute(config_path, dataset_path);
    } catch (const core::TaskCancellationRequested&) {
      try {
        finish_failed(kShutdownReason);
      } catch (const std::exception& e) {
        log()->error("task={} cancellation status could not be persisted: {}", task_.id, e.what());
      }
    } catch (const std::exception& e) {
      try {
        finish_failed(std::string("task execution failed: ") + e.what());
      } catch (const std::exception& persist_error) {
        log()->error("task={} failed status could not be persisted: {}", task_.id, persist_error.what());
      }
    }
    core::clear_task_cancellation(task_.id);
    return result();
  }

 private:
  // The text files are inspected (read, hashed, parsed, validated) in the quality check's slot,
  // before the duplicate check, so that the digests are cached and no text file is read twice.
  // This build has no quality check to own that step; it runs here as a task phase instead, and
  // the schema check reads the cached summary. A failure here is left for the schema check,
  // which repeats the inspection inside its own error handling.
  void inspect_text_files(RunInputs& in, const PlanRow& row) {
    if (in.text.files().empty()) return;
    TaskProgressReporter reporter(recorder_, cancel_, "text_inspection", row.range_start, row.range_end, interval_);
    try {
      in.text.inspect(in.config, [&](std::int64_t done, std::int64_t total) { reporter.report(done, total); });
    } catch (const core::TaskCancellationRequested&) {
      throw;
    } catch (const std::exception& e) {
      log()->warn("task={} text inspection failed: {}", task_.id, e.what());
    }
  }

  void execute(const std::string& config_path, const std::string& dataset_path) {
    cancel_();
    task_.status = "running";
    task_.progress = 1;
    task_.progress_detail_json.reset();
    task_.started_at = core::utc_now();
    session_.update_task(task_);
    recorder_.set_progress(1, std::nullopt);
    recorder_.write_event("task_started", "task started", 1);

    const auto config = model::load_platform_config(config_path, task_.use_crypto);
    task_.dataset_id = config.dataset.base_info.dataset_id;
    task_.dataset_name = config.dataset.base_info.dataset_name;
    session_.update_task_dataset(task_.id, task_.dataset_id, task_.dataset_name);
    session_.commit();

    const auto scan_start = std::chrono::steady_clock::now();
    const auto inventory = inventory::build_file_inventory(dataset_path, cancel_);
    const double scan_seconds = seconds_since(scan_start);
    inventory::DatasetHashContext hash(inventory, dataset_path, cancel_);
    text::TextInspectionContext text(inventory, &hash, cancel_);
    RunInputs inputs{config, inventory, hash, text};
    const auto files = static_cast<std::int64_t>(inventory.size());
    log()->info(
        "task={} stage=scan files={} scan_issues={} bytes={} elapsed_seconds={:.3f} files_per_second={:.1f}",
        task_.id, files, inventory.scan_issues().size(), inventory.total_size_bytes(), scan_seconds,
        per_second(files, scan_seconds));
    recorder_.write_event("scanned", "scanned files: all=" + std::to_string(files), 1);

    for (const auto& row : the_plan()) {
      if (!row.runner) {
        if (row.code == CheckCode::QUALITY) inspect_text_files(inputs, row);
        continue;
      }
      cancel_();
      const std::int64_t hint = row.total_hint(inputs);
      const std::string start_doc = core::dump_json(check_start_document(row.code, hint));
      recorder_.set_progress(row.range_start, start_doc);
      recorder_.write_event("module_started", start_doc, row.range_start);

      CheckProgressReporter reporter(recorder_, cancel_, row.code, row.range_start, row.range_end, interval_);
      reporter.report(0, hint);
      const checks::ProgressCallback callback = [&reporter](std::int64_t done, std::int64_t total,
                                                            const Json* detail) {
        reporter.report(done, total, detail);
      };
      const auto check_start = std::chrono::steady_clock::now();
      auto result = _safe_run(row.code, [&] { return row.runner(inputs, callback); });
      const double check_seconds = seconds_since(check_start);
      log()->info("task={} stage={} files={} elapsed_seconds={:.3f} files_per_second={:.1f}", task_.id,
                  model::to_text(row.code), hint, check_seconds, per_second(hint, check_seconds));
      reporter.report(hint, hint);

      _normalize_issue_paths(result.issues, dataset_path);
      modules_.push_back(result);
      save_module(result);
      recorder_.set_progress(row.range_end, std::nullopt);
      recorder_.write_event("module_finished", row.finished_message, row.range_end);
    }

    TaskProgressReporter hash_reporter(recorder_, cancel_, "dataset_hash", 90, 96, interval_);
    const std::string dataset_hash = hash.compute_dataset_hash(
        [&](std::int64_t done, std::int64_t total) { hash_reporter.report(done, total); });

    cancel_();
    recorder_.set_progress(97, std::nullopt);
    recorder_.write_event("report_building", "building final report", 97);
    const auto report = build_final_report(config, modules_, dataset_hash, task_.started_at, core::utc_now());
    const auto report_path = export_result(report, task_.id);

    cancel_();
    recorder_.set_progress(98, std::nullopt);
    recorder_.write_event("report_generated", "final report generated", 98);
    std::optional<std::string> encrypted_path;
    if (task_.use_crypto) {
      try {
        encrypted_path = export_encrypted_result(report, task_.id, config.security.public_key).string();
        recorder_.write_event("report_encrypted", "encrypted report generated", 98);
      } catch (const core::TaskCancellationRequested&) {
        throw;
      } catch (const std::exception& e) {
        recorder_.write_event("report_encrypt_skipped", std::string("encrypt report skipped: ") + e.what(),
                              98);
      }
    }
    recorder_.set_progress(99, std::nullopt);
    recorder_.write_event("report_ready", "report ready", 99);

    const auto fresh = session_.get_task(task_.id);
    if (!fresh || fresh->status != "running")
      throw core::TaskCancellationRequested("task is no longer running");
    cancel_();

    const bool pass = report.at("overall_verify_pass").get<bool>();
    task_ = *fresh;
    task_.status = "success";
    task_.progress = 100;
    task_.progress_detail_json.reset();
    task_.summary = pass ? kPassSummary : kFailSummary;
    task_.result_file_path = report_path.string();
    task_.encrypted_file_path = encrypted_path;
    task_.finished_at = core::utc_now();
    session_.update_task(task_);
    recorder_.set_progress(100, std::nullopt);
    recorder_.write_event("task_finished", task_.summary, 100);
  }

  void save_module(const ModuleResultDTO& result) {
    const auto row = session_.add_module_result(task_.id, std::string(model::to_text(result.check_code)),
                                                std::string(model::to_text(result.status)), result.message,
                                                core::dump_json(result.metrics));
    for (const auto& issue : result.issues) {
      store::CheckerIssue stored;
      stored.task_id = task_.id;
      stored.module_result_id = row.id;
      stored.severity = model::to_text(issue.severity);
      stored.issue_code = issue.issue_code;
      stored.detail = issue.detail;
      stored.file_path = issue.file_path;
      stored.field_path = issue.field_path;
      session_.add_issue(std::move(stored));
    }
    session_.commit();
  }

  void finish_failed(const std::string& reason) {
    for (int attempt = 1;; ++attempt) {
      session_.rollback();
      auto fresh = session_.get_task(task_.id);
      if (!fresh) {
        log()->error("failed task disappeared before status update: {}", task_.id);
        return;
      }
      try {
        fresh->status = "failed";
        fresh->progress = 100;
        fresh->summary = std::string(core::utf8_prefix(reason, 1000));
        fresh->progress_detail_json.reset();
        fresh->finished_at = core::utc_now();
        session_.update_task(*fresh);
        task_ = *fresh;
        recorder_.set_progress(100, std::nullopt);
        recorder_.write_event("task_failed", std::string(core::utf8_prefix(reason, 300)), 100);
        return;
      } catch (const std::exception& e) {
        if (!is_locked_error(e) || attempt == 3) throw;
        session_.rollback();
        log()->warn("task={} failed status write locked; retry={}", task_.id, attempt);
        std::this_thread::sleep_for(std::chrono::milliseconds(200 * attempt));
      }
    }
  }

  model::TaskResultDTO result() const {
    model::TaskResultDTO out;
    out.task_id = task_.id;
    out.status =
        model::try_enum_from_text<model::TaskStatus>(task_.status).value_or(model::TaskStatus::FAILED);
    out.progress = task_.progress;
    out.summary = task_.summary;
    out.modules = modules_;
    return out;
  }

  store::Session& session_;
  store::CheckerTask task_;
  TaskRecorder recorder_;
  core::CancellationCallback cancel_;
  std::chrono::milliseconds interval_;
  std::vector<ModuleResultDTO> modules_;
};

}  // namespace

ModuleResultDTO _safe_run(CheckCode code, const std::function<ModuleResultDTO()>& runner) {
  try {
    return runner();
  } catch (const core::TaskCancellationRequested&) {
    throw;
  } catch (const std::exception& e) {
    ModuleResultDTO result;
    result.check_code = code;
    result.status = model::ModuleStatus::UNKNOWN;
    result.message = std::string("module execution failed: ") + e.what();
    result.issues.push_back(
        {model::IssueSeverity::ERROR, "module_execution_failed",
         kind_of(e) + ": " + e.what() + " (in the " + std::string(model::to_text(code)) + " check)",
         std::nullopt, std::nullopt});
    return result;
  }
}

void _normalize_issue_paths(std::vector<model::IssueDetailDTO>& issues, const std::string& dataset_root) {
  std::optional<fs::path> canonical_root;
  for (auto& issue : issues) {
    if (!issue.file_path || issue.file_path->empty()) continue;
    std::string path = *issue.file_path;
    const fs::path as_path(path);
    if (!as_path.is_absolute()) {
      std::replace(path.begin(), path.end(), '\\', '/');
      const auto start = path.find_first_not_of("./");
      issue.file_path = start == std::string::npos ? "" : path.substr(start);
      continue;
    }
    std::error_code ec;
    if (!canonical_root) canonical_root = fs::canonical(dataset_root, ec);
    // Record paths ("file.jsonl:3", "file.json#0") name no file: the existing part is resolved and
    // the rest kept as written.
    const auto canonical = fs::weakly_canonical(as_path, ec);
    if (ec || canonical_root->empty()) {
      issue.file_path = as_path.filename().string();
      continue;
    }
    const auto relative = canonical.lexically_relative(*canonical_root);
    if (relative.empty() || *relative.begin() == "..") {
      issue.file_path = as_path.filename().string();
    } else {
      issue.file_path = relative.generic_string();
    }
  }
}

model::TaskResultDTO run_task(const std::string& task_id, const std::string& config_path,
                              const std::string& dataset_path, const RunObserver& observer) {
  store::Session session;
  auto task = session.get_task(task_id);
  if (!task) throw std::runtime_error("task not found: " + task_id);
  if (task->status == "success" || task->status == "failed") {
    model::TaskResultDTO out;
    out.task_id = task->id;
    out.status = model::enum_from_text<model::TaskStatus>(task->status);
    out.progress = task->progress;
    out.summary = task->summary;
    return out;
  }
  TaskRun run(session, std::move(*task), observer);
  return run.run(config_path, dataset_path);
}

}  // namespace corvane::engine
