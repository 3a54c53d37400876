/*
 * Runs one checker task end to end. run_task returns a task that already ended as it is, and
 * otherwise hands it to a TaskRun. execute then marks the task running and loads the manifest. It
 * builds the file inventory and the shared hash, media, text and cache contexts, then runs every
 * check in check_list order while writing progress and events. After the checks it hashes the
 * dataset and exports the report, encrypted as well when the task asks for it. It marks success
 * only if the row is still running. Any exception ends in finish_failed, which rolls back and
 * fails the task through mark_task_failed.
 */
#include "engine/task_pipeline.h"

#include <chrono>
#include <set>

#include "checks/check.h"
#include "core/cancellation.h"
#include "core/logging.h"
#include "core/platform/demangle.h"
#include "core/stopwatch.h"
#include "core/text_util.h"
#include "engine/final_report.h"
#include "engine/finding_recorder.h"
#include "engine/progress_reporter.h"
#include "engine/task_actions.h"
#include "engine/task_cache.h"
#include "engine/task_failure.h"
#include "engine/task_info.h"
#include "engine/task_plan.h"
#include "engine/text_verdicts.h"
#include "inventory/dataset_hash.h"
#include "inventory/file_inventory.h"
#include "media/media_context.h"
#include "text/text_inspection.h"
#include "model/platform_manifest.h"
#include "store/lock_retry.h"
#include "store/task_store.h"

namespace corvane::engine {
namespace {

namespace fs = std::filesystem;
using core::Json;
using model::CheckCode;
using model::ModuleResultDTO;

std::shared_ptr<spdlog::logger> log() { return core::get_logger("corvane.engine.task_pipeline"); }

// The demangled dynamic type of the exception, used in the issue detail _safe_run writes.
std::string kind_of(const std::exception& e) { return core::platform::readable_type_name(typeid(e)); }

class TaskRun {
 public:
  // recorder_ and cancel_ read task_.id during construction. This works only because task_ is
  // declared before both members.
  TaskRun(const EngineConfig& config, store::Session& session, store::CheckerTask task, const RunObserver& observer,
          bool use_cache)
      : config_(config),
        use_cache_(use_cache),
        session_(session),
        task_(std::move(task)),
        recorder_(session, task_.id, observer),
        cancel_(config.cancellations->callback(task_.id)),
        interval_(config.progress_interval) {}

  // Every exception from execute is caught here, so a failed or cancelled run still returns a
  // result built from the task's final row.
  model::TaskResultDTO run(const std::string& config_path, const std::string& dataset_path) {
    try {
      execute(config_path, dataset_path);
    } catch (const core::TaskCancellationRequested&) {
      try {
        // Without a shutdown, only the user's cancel request stops a run.
        finish_failed(config_.cancellations->shutdown_requested() ? kShutdownReason : kUserCancelledReason);
      } catch (const std::exception& e) {
        log()->error("task={} cancellation status could not be persisted: {}", task_.id, e.what());
      }
    } catch (const std::exception& e) {
      fail_or_log(std::string("task execution failed: ") + e.what());
    } catch (...) {
      // Whatever escaped (not an exception type of ours or the library's) still ends the task.
      fail_or_log("task execution failed: unknown error");
    }
    // Runs on every path, after success, failure or cancellation.
    config_.cancellations->clear(task_.id);
    return result();
  }

 private:
  // A shared inspection runs once, before the first check that needs it, as a phase of its own:
  // the task's progress stays at that check's range start while the phase document shows how far
  // it got. A failure is logged and left to the checks, which meet it again inside their own
  // error handling.
  void run_stage(checks::SharedStage stage, checks::CheckInputs& in, std::int64_t at) {
    // The stage is marked done before it runs. A stage listed by several checks therefore runs
    // once, and a failed or skipped stage is not tried again.
    if (!stages_done_.insert(stage).second) return;
    // Start and end are both at, so the task's progress does not move during the stage.
    TaskProgressReporter reporter(recorder_, cancel_, std::string(checks::stage_name(stage)), at, at, interval_);
    try {
      switch (stage) {
        case checks::SharedStage::TEXT_INSPECTION:
          // Nothing to inspect, or an earlier check already inspected the text.
          if (in.text.files().empty() || in.text.inspected()) return;
          in.text.inspect(
              in.config, [&](std::int64_t done, std::int64_t total) { reporter.report(done, total); }, &in.findings);
          break;
      }
    } catch (const core::TaskCancellationRequested&) {
      // Cancellation must still stop the run; any other stage error only logs a warning.
      throw;
    } catch (const std::exception& e) {
      log()->warn("task={} stage {} failed: {}", task_.id, checks::stage_name(stage), e.what());
    }
  }

  void run_check(const checks::CheckDefinition& check, checks::CheckInputs& in, const std::string& dataset_path) {
    for (const auto stage : check.stages) run_stage(stage, in, check.range_start);
    // Checks for a cancel request before this check writes any state.
    cancel_();
    // The expected amount of work. It is the progress total, and it is the files count in the
    // timing log.
    const std::int64_t hint = check.total_hint(in);
    recorder_.set_progress(check.range_start, check_start_document(check.code, hint));
    recorder_.write_event(model::TaskEventType::MODULE_STARTED, *recorder_.progress_document(), check.range_start);

    CheckProgressReporter reporter(recorder_, cancel_, check.code, check.range_start, check.range_end, interval_);
    // Shows 0 of hint at the start. The report(hint, hint) below forces the bar to completion even
    // if the check reported less.
    reporter.report(0, hint);
    const checks::ProgressCallback callback = [&reporter](std::int64_t done, std::int64_t total, const Json* detail) {
      reporter.report(done, total, detail);
    };
    const core::Stopwatch stopwatch;
    // A check that throws becomes an UNKNOWN result instead of ending the task, so later checks
    // still run. Cancellation passes through.
    auto result = _safe_run(check.code, [&] { return check.run(in, callback); }, &in.findings);
    const double seconds = stopwatch.seconds();
    log()->info("task={} stage={} files={} elapsed_seconds={:.3f} files_per_second={:.1f}", task_.id,
                model::to_text(check.code), hint, seconds, core::Stopwatch::rate(hint, seconds));
    reporter.report(hint, hint);

    // Issue paths are normalised against the dataset path before they are stored and compared.
    _normalize_issue_paths(result.issues, dataset_path);
    // modules_ feeds both the final report and result(), in check order.
    modules_.push_back(result);
    save_module(result);
    findings_->flush();
    // The check's progress detail is cleared once progress reaches its range end.
    recorder_.set_progress(check.range_end, std::nullopt);
    recorder_.write_event(model::TaskEventType::MODULE_FINISHED, check.finished_message, check.range_end);
  }

  void execute(const std::string& config_path, const std::string& dataset_path) {
    cancel_();
    task_.status = model::TaskStatus::RUNNING;
    task_.progress = kTaskPlan.started.range_start;
    task_.progress_detail_json.reset();
    task_.started_at = core::utc_now();
    // Starting is persisted with lock retries before any other work, so even a manifest that fails
    // to load leaves a running row for finish_failed to fail.
    persist(model::to_text(model::TaskEventType::TASK_STARTED), [&] {
      session_.update_task(task_);
      recorder_.set_progress(kTaskPlan.started.range_start, std::nullopt);
      recorder_.write_event(model::TaskEventType::TASK_STARTED, "task started", kTaskPlan.started.range_start, false);
    });

    // The finding recorder opens its own store at the database path and starts empty for this
    // task.
    findings_.emplace(config_.database_path, task_.id, dataset_path);
    findings_->clear();

    const auto config = model::load_platform_config(config_path, task_.use_crypto, config_.sm4);
    task_.dataset_id = config.dataset.base_info.dataset_id;
    task_.dataset_name = config.dataset.base_info.dataset_name;
    // Dataset names and manifest figures are committed right away, so task views show them while
    // the run goes on.
    persist("dataset", [&] {
      session_.update_task_dataset(task_.id, task_.dataset_id, task_.dataset_name);
      session_.update_task_manifest(task_.id, core::dump_json(manifest_figures(config)));
      session_.commit();
    });

    // The cache decides whether the inventory may reuse cached entries. It is seeded with the
    // contexts before any check runs, and kept after hashing.
    TaskCache cache(config_.check_cache, config_.media, use_cache_, task_.id);
    const core::Stopwatch scan_clock;
    const auto inventory = inventory::build_file_inventory(dataset_path, cancel_, cache.active());
    const double scan_seconds = scan_clock.seconds();
    media::MediaInspectionContext media(inventory, config.dataset.base_info.modal_type,
                                        checks::known_suffixes(), cancel_);
    media.set_config(config_.media);
    inventory::DatasetHashContext hash(inventory, dataset_path, cancel_);
    hash.set_pool(config_.hash);
    cache.seed(inventory, hash, media);
    text::TextInspectionContext text(inventory, &hash, cancel_);
    text.set_workers(config_.text_workers);
    std::optional<TextVerdicts> text_verdicts;
    // A text verdict store is attached only when the cache is active.
    if (cache.active())
      text.set_verdict_store(
          &text_verdicts.emplace(config_.check_cache.file, inventory, config, cache.learnt_ns(), task_.id));
    // One set of inputs is shared by every check, so work done by one stage or check is there for
    // the next.
    checks::CheckInputs inputs{config, inventory, hash, text, media, *findings_};
    const auto files = static_cast<std::int64_t>(inventory.size());
    log()->info(
        "task={} stage=scan files={} scan_issues={} bytes={} elapsed_seconds={:.3f} files_per_second={:.1f}",
        task_.id, files, inventory.scan_issues().size(), inventory.total_size_bytes(), scan_seconds,
        core::Stopwatch::rate(files, scan_seconds));
    recorder_.write_event(model::TaskEventType::SCANNED, "scanned files: all=" + std::to_string(files),
                          kTaskPlan.started.range_end);

    for (const auto& check : checks::check_list()) run_check(check, inputs, dataset_path);

    const PlanStep& hashing = kTaskPlan.dataset_hash;
    TaskProgressReporter hash_reporter(recorder_, cancel_, std::string(hashing.name), hashing.range_start,
                                       hashing.range_end, interval_);
    // The dataset hash is computed after all checks, with its own progress range.
    const std::string dataset_hash = hash.compute_dataset_hash(
        [&](std::int64_t done, std::int64_t total) { hash_reporter.report(done, total); });
    cache.keep(inventory, hash, media);

    cancel_();
    const std::int64_t building = kTaskPlan.report_building.range_start;
    recorder_.set_progress(building, std::nullopt);
    recorder_.write_event(model::TaskEventType::REPORT_BUILDING, "building final report", building);
    const auto report = build_final_report(config, modules_, dataset_hash, task_.started_at, core::utc_now());
    const auto report_path = export_result(config_.output_dir, report, task_.id);

    cancel_();
    const std::int64_t generated = kTaskPlan.report_generated.range_start;
    recorder_.set_progress(generated, std::nullopt);
    recorder_.write_event(model::TaskEventType::REPORT_GENERATED, "final report generated", generated);
    std::optional<std::string> encrypted_path;
    // A failed encryption does not fail the task: a skipped event records the error and the
    // encrypted path stays null. Cancellation still propagates.
    if (task_.use_crypto) {
      try {
        encrypted_path =
            export_encrypted_result(config_.output_dir, report, task_.id, config.security.public_key).string();
        recorder_.write_event(model::TaskEventType::REPORT_ENCRYPTED, "encrypted report generated", generated);
      } catch (const core::TaskCancellationRequested&) {
        throw;
      } catch (const std::exception& e) {
        recorder_.write_event(model::TaskEventType::REPORT_ENCRYPT_SKIPPED,
                              std::string(kEncryptSkippedPrefix) + e.what(), generated);
      }
    }
    const std::int64_t ready = kTaskPlan.report_ready.range_start;
    recorder_.set_progress(ready, std::nullopt);
    recorder_.write_event(model::TaskEventType::REPORT_READY, "report ready", ready);

    // The row is re-read before success is written. If shutdown or anyone else has moved the task
    // out of running, or deleted it, the run takes the cancellation path instead of overwriting
    // that state.
    const auto fresh = session_.get_task(task_.id);
    if (!fresh || fresh->status != model::TaskStatus::RUNNING)
      throw core::TaskCancellationRequested("task is no longer running");
    cancel_();

    // The summary takes kPassSummary or kFailSummary from overall_verify_pass; task_verdict later
    // reads the verdict back from it.
    const bool pass = report.at("overall_verify_pass").get<bool>();
    // Starting from the fresh row keeps columns other sessions wrote, such as the queue entry id,
    // before the success fields are set over it.
    task_ = *fresh;
    task_.status = model::TaskStatus::SUCCESS;
    task_.progress = kTaskPlan.finished.range_start;
    task_.progress_detail_json.reset();
    task_.summary = pass ? kPassSummary : kFailSummary;
    task_.result_file_path = report_path.string();
    task_.encrypted_file_path = encrypted_path;
    task_.finished_at = core::utc_now();
    persist(model::to_text(model::TaskEventType::TASK_FINISHED), [&] {
      session_.update_task(task_);
      recorder_.set_progress(kTaskPlan.finished.range_start, std::nullopt);
      recorder_.write_event(model::TaskEventType::TASK_FINISHED, task_.summary, kTaskPlan.finished.range_start, false);
    });
  }

  // A change of the task's own state, tried again while another connection holds the store.
  template <typename Write>
  void persist(std::string_view what, Write&& write) {
    // The write is run again whole on each lock error, logging the attempt number each time.
    store::retry_when_locked(session_, write, [&](int attempt, const store::DatabaseError&) {
      log()->warn("task={} {} write locked; retry={}", task_.id, what, attempt);
    });
  }

  void save_module(const ModuleResultDTO& result) {
    persist("module_result", [&] { save_module_once(result); });
  }

  // One module result row plus one issue row per issue, committed together. The result row's id
  // ties the issues to their check, which comparisons rely on.
  void save_module_once(const ModuleResultDTO& result) {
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

  void fail_or_log(const std::string& reason) {
    try {
      finish_failed(reason);
    } catch (const std::exception& persist_error) {
      log()->error("task={} failed status could not be persisted: {}", task_.id, persist_error.what());
    } catch (...) {
      log()->error("task={} failed status could not be persisted", task_.id);
    }
  }

  void finish_failed(const std::string& reason) {
    // Rolls back first, so uncommitted writes of the broken step are not committed together with
    // the failure.
    session_.rollback();
    store::retry_when_locked(
        session_,
        [&] {
          // A task deleted meanwhile is only logged; nothing is committed and task_ keeps its last
          // state.
          if (!mark_task_failed(session_, task_.id, reason)) {
            log()->error("failed task disappeared before status update: {}", task_.id);
            return;
          }
          session_.commit();
          // task_ is refreshed, so result() reports the failed status, progress and summary as
          // stored.
          if (auto fresh = session_.get_task(task_.id)) task_ = *fresh;
          recorder_.set_progress(kTaskPlan.finished.range_start, std::nullopt);
          // The announced text is cut the same way as the stored task_failed event.
          recorder_.announce(model::TaskEventType::TASK_FAILED, std::string(core::utf8_prefix(reason, kFailedEventMaxChars)),
                             kTaskPlan.finished.range_start);
        },
        [&](int attempt, const store::DatabaseError&) {
          log()->warn("task={} failed status write locked; retry={}", task_.id, attempt);
        });
  }

  // After a failure, modules holds only the checks that finished before it.
  model::TaskResultDTO result() const {
    model::TaskResultDTO out;
    out.task_id = task_.id;
    out.status = task_.status;
    out.progress = task_.progress;
    out.summary = task_.summary;
    out.modules = modules_;
    return out;
  }

  const EngineConfig& config_;
  bool use_cache_;
  store::Session& session_;
  store::CheckerTask task_;
  TaskRecorder recorder_;
  core::CancellationCallback cancel_;
  std::chrono::milliseconds interval_;
  std::vector<ModuleResultDTO> modules_;
  std::set<checks::SharedStage> stages_done_;
  std::optional<FindingRecorder> findings_;  // from the start of the run
};

}  // namespace

ModuleResultDTO _safe_run(CheckCode code, const std::function<ModuleResultDTO()>& runner,
                          model::FindingSink* findings) {
  // Cancellation is rethrown so it stops the whole run. Other errors become one ERROR issue whose
  // detail names the exception's type, its message and the check.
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
    // The same issue also goes to the finding sink when one is given, so findings and stored
    // issues agree; a null sink is allowed.
    if (findings != nullptr) findings->add(model::finding_of(code, result.issues.back()));
    return result;
  }
}

model::TaskResultDTO run_task(const EngineConfig& config, const std::string& task_id, const std::string& config_path,
                              const std::string& dataset_path, const RunObserver& observer, bool use_cache) {
  store::Session session(config.database_path);
  auto task = session.get_task(task_id);
  // A missing task throws, unlike a finished one, which is returned as it stands.
  if (!task) throw std::runtime_error("task not found: " + task_id);
  // A task that already ended is not run again; its result carries no modules.
  if (task->status == model::TaskStatus::SUCCESS || task->status == model::TaskStatus::FAILED) {
    model::TaskResultDTO out;
    out.task_id = task->id;
    out.status = task->status;
    out.progress = task->progress;
    out.summary = task->summary;
    return out;
  }
  // The session opened here outlives the run, which uses it by reference for every write.
  TaskRun run(config, session, std::move(*task), observer, use_cache);
  return run.run(config_path, dataset_path);
}

}  // namespace corvane::engine
