// corvane check MANIFEST DATASET [--crypto] [--json]: one task through the task store and the
// pipeline in this process, progress on standard error. Exit 0 pass, 1 not pass, 2 failed task or
// bad input.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>

#include "cli/commands.h"
#include "core/cancellation.h"
#include "core/json_writer.h"
#include "core/logging.h"
#include "core/platform/platform.h"
#include "core/platform/standard_error_output.h"
#include "engine/progress_timing.h"
#include "engine/task_pipeline.h"
#include "engine/task_service.h"
#include "host/application_host.h"
#include "model/check_vocabulary.h"
#include "model/progress_detail.h"
#include "store/task_store.h"

namespace corvane::cli {
namespace {

namespace fs = std::filesystem;
using core::Json;

// The parsed arguments of check, filled by the CLI parser through a shared pointer and read by
// run_check.
struct CheckOptions {
  std::string manifest;
  std::string dataset;
  bool crypto = false;
  bool json = false;
  bool no_cache = false;
};

// The running check's cancellation state, for the signal handler (set before it is installed).
core::Cancellations* g_interruptible = nullptr;

// Only forwards a shutdown request to the state an InterruptTarget set; with no target alive, the
// signal does nothing.
extern "C" void on_interrupt(int) {
  if (g_interruptible != nullptr) g_interruptible->request_shutdown();
}

// While alive, an interrupt stops the check whose state it was given.
class InterruptTarget {
 public:
  // Setting the global here and clearing it in the destructor limits the handler's reach to this
  // object's lifetime; copies are deleted so that no second object can clear it early.
  explicit InterruptTarget(core::Cancellations& target) { g_interruptible = &target; }
  ~InterruptTarget() { g_interruptible = nullptr; }
  InterruptTarget(const InterruptTarget&) = delete;
  InterruptTarget& operator=(const InterruptTarget&) = delete;
};

// Shows the run's phase, its percent and counts, the elapsed time, the phase's rate and the time
// left in it: a rewritten line on a terminal, plain lines otherwise. Fed with the run's events on
// the pipeline's thread; ends at 100 % with the run.
class ProgressDisplay {
 public:
  // Whether standard error is a terminal is read once, and it chooses between the rewritten line
  // and plain lines for the whole run.
  ProgressDisplay() : tty_(core::platform::standard_error_is_terminal()) {}
  // Ends an open terminal line so that later output starts on a fresh line.
  ~ProgressDisplay() { end_line(); }

  void on_event(const store::CheckerTaskEvent& event) {
    using model::TaskEventType;
    const auto type = event.type();
    // Events whose type does not parse are ignored.
    if (!type) return;
    if (type == TaskEventType::TASK_STARTED) started_at_ = event.created_at;
    // A phase-opening event resets the phase start that the phase's rate and time left are
    // measured from.
    if (engine::opens_phase(*type)) {
      opening_type_ = type;
      opening_at_ = event.created_at;
    }
    if (type == TaskEventType::MODULE_STARTED || type == TaskEventType::MODULE_PROGRESS ||
        type == TaskEventType::TASK_PROGRESS) {
      const auto doc = model::progress_detail_from_text(event.event_message);
      // A progress event whose message does not parse as a progress detail shows nothing.
      if (!doc) return;
      const auto phase = engine::phase_of(doc, opening_type_);
      const auto timing = engine::progress_timing(timing_input(phase));
      const double percent = phase.percent.value_or(0.0);
      std::string text = timing.phase.value_or("") + " " + std::to_string(timing.completed.value_or(0)) + "/" +
                         std::to_string(timing.total.value_or(0)) + " " + percent_text(percent);
      // A check's own phase (the quality check's "text", "image", "audio", "video") and, while
      // videos decode, how many are done, decoding and waiting.
      if (doc->check_code && doc->phase) text += " [" + *doc->phase + "]";
      const auto videos = doc->total_video_files.value_or(0);
      if (videos > 0) {
        text += " videos " + std::to_string(doc->completed_video_files.value_or(0)) + " done, " +
                std::to_string(doc->active_video_files.value_or(0)) + " decoding, " +
                std::to_string(doc->remaining_video_files.value_or(0)) + " waiting of " +
                std::to_string(videos);
      }
      text += timing_text(timing);
      // In plain mode, a line is written for a module start or when the integer part of the
      // percent is a multiple of ten, e.g. 30.4 % but not 31.9 %; show still drops a line that
      // repeats the last one.
      show(event.progress_after, text, type == TaskEventType::MODULE_STARTED || static_cast<int>(percent) % 10 == 0);
    } else if (type != TaskEventType::TASK_STARTED && type != TaskEventType::TASK_CANCELLED) {
      // Every other step of the run: its message.
      const auto timing = engine::progress_timing(timing_input({}));
      show(event.progress_after, event.event_message + timing_text(timing), true);
    }
  }

 private:
  // Fills the timing input from the recorded task start and phase start, with the current time.
  engine::TimingInput timing_input(engine::PhaseState phase) const {
    engine::TimingInput in;
    in.now = core::utc_now();
    in.started_at = started_at_;
    in.phase = std::move(phase);
    in.phase_started_at = opening_at_;
    return in;
  }
  static std::string percent_text(double percent) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.1f%%", percent);
    return buf;
  }
  static std::string timing_text(const engine::ProgressTiming& timing) {
    std::string text = " | elapsed " + engine::format_duration(timing.elapsed_seconds);
    if (timing.rate_per_second) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.1f/s", *timing.rate_per_second);
      text += std::string(", ") + buf;
    }
    if (timing.eta_seconds)
      text += ", ETA " + engine::format_duration(static_cast<double>(*timing.eta_seconds));
    return text;
  }
  // progress is the event's percent after the step. On a terminal it draws a 20-slot bar at 5 %
  // per slot, clamped to 0..100 (e.g. 47 gives 9 '#' and 11 '.'), and rewrites the line with a
  // carriage return and erase-to-end. Otherwise plain_worthy and a change of text decide whether a
  // new line is printed.
  void show(std::int64_t progress, const std::string& text, bool plain_worthy) {
    char head[16];
    // The width of 3 right-aligns the percent so the bracket stays fixed, e.g. '[ 47%] '.
    std::snprintf(head, sizeof head, "[%3lld%%] ", static_cast<long long>(progress));
    if (tty_) {
      const int filled = static_cast<int>(std::clamp<std::int64_t>(progress, 0, 100) / 5);
      std::string bar = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                        std::string(static_cast<std::size_t>(20 - filled), '.') + "] ";
      std::cerr << "\r\033[K" << bar << head << text << std::flush;
      open_line_ = true;
    } else if (plain_worthy && text != last_plain_) {
      std::cerr << head << text << '\n';
      last_plain_ = text;
    }
  }
  void end_line() {
    if (open_line_) std::cerr << '\n';
    open_line_ = false;
  }
  bool tty_;
  bool open_line_ = false;
  std::optional<core::Timestamp> started_at_;
  std::optional<model::TaskEventType> opening_type_;
  std::optional<core::Timestamp> opening_at_;
  std::string last_plain_;
};

// The report section of each check, in the plan's order.
constexpr std::pair<const char*, const char*> kSections[] = {{"scale", "data_scale"},
                                                            {"modality", "data_modal"},
                                                            {"quality", "file_corruption"},
                                                            {"duplicate", "data_duplication"},
                                                            {"schema", "metadata_verify"}};
// How many findings of a failing check print_check_summary lists before '... N more'.
constexpr std::size_t kFindingsShown = 3;

// Joins an object's entries as key=value with single spaces, strings unquoted and other values as
// JSON text, e.g. {"a":1,"b":"x"} gives a=1 b=x. Anything but an object gives an empty string.
std::string figures_text(const Json& figures) {
  std::string text;
  if (!figures.is_object()) return text;
  for (const auto& [key, value] : figures.items()) {
    if (!text.empty()) text += ' ';
    text += key + "=" + (value.is_string() ? value.get<std::string>() : value.dump());
  }
  return text;
}

// After the outcome: each check's verdict and key figures, the first findings of each check that
// did not pass, and the command that exports them all.
void print_check_summary(store::Session& session, const store::CheckerTask& task, const Json& report) {
  // No module results means nothing is printed, not even the heading.
  const auto results = session.module_results(task.id);
  if (results.empty()) return;
  const auto issues = session.issues(task.id);
  std::cout << "\nchecks:\n";
  bool any_findings = false;
  for (const auto& [code, section_name] : kSections) {
    const auto result = std::find_if(results.begin(), results.end(),
                                     [&](const store::CheckerModuleResult& r) { return r.check_code == code; });
    // Checks the task has no result for are left out, and the printing order is that of kSections,
    // not the store's.
    if (result == results.end()) continue;
    const Json* section = nullptr;
    if (report.is_object() && report.contains("metric_details") && report["metric_details"].contains(section_name))
      section = &report["metric_details"][section_name];
    // A report section, when present, decides pass through its verify_pass, defaulting to false.
    // Without one, the stored status text is parsed, unknown text counts as UNKNOWN, and
    // is_passing_status decides.
    const bool pass = section != nullptr ? section->value("verify_pass", false)
                                         : model::is_passing_status(
                                               model::try_enum_from_text<model::ModuleStatus>(result->status)
                                                   .value_or(model::ModuleStatus::UNKNOWN));
    char head[64];
    std::snprintf(head, sizeof head, "  %-10s %-4s %-9s ", code, pass ? "pass" : "FAIL", result->status.c_str());
    std::cout << head;
    if (section != nullptr) std::cout << section->value("verify_desc", std::string()) << "  ";
    const Json figures = section != nullptr ? section->value("verify_detail", Json::object())
                                            : Json::parse(result->metrics_json, nullptr, false);
    std::cout << figures_text(figures) << '\n';
    std::size_t count = 0;
    // Every issue is scanned for every check; findings of a passing check still set any_findings
    // but are not listed.
    for (const auto& issue : issues) {
      if (issue.module_result_id != result->id) continue;
      any_findings = true;
      if (!pass && count < kFindingsShown) {
        std::cout << "      " << issue.severity << ' ' << issue.issue_code << "  "
                  << (issue.file_path ? *issue.file_path + ": " : std::string()) << issue.detail << '\n';
      }
      ++count;
    }
    // E.g. a failing check with five findings lists three, then '... 2 more'.
    if (!pass && count > kFindingsShown)
      std::cout << "      ... " << (count - kFindingsShown) << " more\n";
  }
  if (any_findings) std::cout << "all findings: corvane findings " << task.id << " --format csv\n";
}

// The task's report, or null when it has none that reads.
Json read_report(const std::optional<std::string>& report_path) {
  // No path, an unreadable or non-JSON file, or a JSON value that is not an object all give null.
  if (!report_path) return nullptr;
  std::ifstream in(*report_path, std::ios::binary);
  Json report = Json::parse(in, nullptr, false);
  if (report.is_discarded() || !report.is_object()) return nullptr;
  return report;
}

// Null unless the report is an object holding overall_verify_pass. The value is returned as found,
// and only a boolean true later makes the exit code 0.
Json report_flag(const Json& report) {
  if (!report.is_object() || !report.contains("overall_verify_pass")) return nullptr;
  return report["overall_verify_pass"];
}

// Both paths are checked first and every problem is printed before returning 2, so one run reports
// both. Next the host starts as a single instance without a queue consumer or HTTP server. The
// task is then created and run in this process, and its outcome is read back from the task store.
int run_check(const core::Settings& settings, const CheckOptions& options) {
  std::vector<std::string> problems;
  std::error_code ec;
  if (!fs::is_regular_file(options.manifest, ec))
    problems.emplace_back("config_path not found or not a file");
  if (!fs::is_directory(options.dataset, ec))
    problems.emplace_back("dataset_path not found or not a directory");
  if (!problems.empty()) {
    for (const auto& p : problems) std::cerr << p << '\n';
    return 2;
  }
  host::HostOptions host_options;
  host_options.settings = settings;
  host_options.logger = "corvane.cli.check";
  host_options.console_log = false;
  host_options.queue_consumer = false;
  host_options.http_server = false;
  host::ApplicationHost service(host_options);
  // If another instance holds the lock, the command ends with 2 before anything starts.
  if (!service.acquire_instance()) {
    std::cerr << host::kAlreadyRunning << '\n';
    return 2;
  }
  // Tasks a killed earlier run left active end here, under the lock, as they do when serve starts.
  service.start();
  const engine::EngineConfig& engine_config = service.engine_config();
  // The target is in place before the handlers are installed; once this function returns, the
  // handlers stay installed but find no target.
  const InterruptTarget interrupts(*engine_config.cancellations);
  std::signal(SIGINT, on_interrupt);
  std::signal(SIGTERM, on_interrupt);

  // The task stores absolute paths, as the desktop and the API hand them over, so that finding
  // paths come out relative to the dataset folder whatever the working directory.
  const std::string manifest = fs::absolute(options.manifest).lexically_normal().string();
  std::string dataset = fs::absolute(options.dataset).lexically_normal().string();
  // A trailing slash is dropped unless the path is the root '/' itself.
  if (dataset.size() > 1 && dataset.back() == '/') dataset.pop_back();
  // The task runs here, in this process, not through the queue.
  const std::string task_id =
      engine::TaskService::create(engine_config.database_path, {manifest, dataset, options.crypto}).id;
  {
    // Scoped so that the display's destructor ends its terminal line before the outcome is
    // printed.
    ProgressDisplay display;
    engine::run_task(engine_config, task_id, manifest, dataset,
                     [&display](const store::CheckerTaskEvent& event) { display.on_event(event); },
                     !options.no_cache);
  }
  core::get_logger("corvane.cli.check")
      ->info("task={} process_read_bytes={} peak_rss_kib={}", task_id,
             core::platform::process_bytes_read().value_or(-1), core::platform::process_peak_rss_kib().value_or(-1));
  store::Session session(engine_config.database_path);
  const auto task = session.get_task(task_id);
  // The task was created above, so a missing one is thrown as an error rather than mapped to an
  // exit code.
  if (!task) throw std::runtime_error("task not found: " + task_id);
  const Json report = read_report(task->result_file_path);
  const Json pass = report_flag(report);
  std::vector<std::string> warnings;
  // Each REPORT_ENCRYPT_SKIPPED event becomes a warning, with the known prefix stripped from its
  // message when present.
  for (const auto& event : session.events(task_id)) {
    if (event.type() != model::TaskEventType::REPORT_ENCRYPT_SKIPPED) continue;
    std::string_view why = event.event_message;
    if (why.starts_with(engine::kEncryptSkippedPrefix)) why.remove_prefix(engine::kEncryptSkippedPrefix.size());
    warnings.push_back("the encrypted report was not written: " + std::string(why));
  }
  for (const auto& warning : warnings) std::cerr << "warning: " << warning << '\n';
  if (options.json) {
    Json out = Json::object();
    out["task_id"] = task->id;
    out["status"] = model::to_text(task->status);
    out["summary"] = task->summary;
    out["overall_verify_pass"] = pass;
    // Absent report paths become JSON null, so both keys are always present.
    out["result_file_path"] = task->result_file_path ? Json(*task->result_file_path) : Json(nullptr);
    out["encrypted_file_path"] = task->encrypted_file_path ? Json(*task->encrypted_file_path) : Json(nullptr);
    out["warnings"] = warnings;
    std::cout << core::dump_json(out) << '\n';
  } else {
    std::cout << "task " << task->id << ": " << model::to_text(task->status) << '\n' << task->summary << '\n';
    if (task->result_file_path) std::cout << "report: " << *task->result_file_path << '\n';
    if (task->encrypted_file_path) std::cout << "encrypted report: " << *task->encrypted_file_path << '\n';
    engine::TimingInput in;
    in.now = core::utc_now();
    in.started_at = task->started_at;
    in.finished_at = task->finished_at;
    // Elapsed uses the task's stored start and finish, and no elapsed line is printed without a
    // start.
    if (task->started_at) std::cout << "elapsed: " << engine::format_duration(engine::progress_timing(in).elapsed_seconds) << '\n';
    print_check_summary(session, *task, report);
  }
  // A task status other than SUCCESS returns 2 whatever the report says. Otherwise the result is 0
  // only if overall_verify_pass is boolean true, and 1 in every other case, including a missing
  // report.
  if (task->status != model::TaskStatus::SUCCESS) return 2;
  return pass.is_boolean() && pass.get<bool>() ? 0 : 1;
}

}  // namespace

void register_check_command(CLI::App& app, CommandTable& table) {
  auto* sub = app.add_subcommand("check", "check a dataset folder against its manifest");
  // The options are shared with the table lambda, which runs after parsing has filled them.
  auto options = std::make_shared<CheckOptions>();
  sub->add_option("MANIFEST", options->manifest, "manifest file (.json, or .enc with --crypto)")->required();
  sub->add_option("DATASET", options->dataset, "dataset folder")->required();
  sub->add_flag("--crypto", options->crypto, "encrypted flow: .enc manifest, encrypted report");
  sub->add_flag("--json", options->json, "print the outcome as one JSON object");
  sub->add_flag("--no-cache", options->no_cache, "read every file: neither use nor fill the check cache");
  table[sub] = [options](const core::Settings& settings) -> int {
    return run_check(settings, *options);
  };
}

}  // namespace corvane::cli
