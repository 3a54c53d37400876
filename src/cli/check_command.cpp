// corvane check MANIFEST DATASET [--crypto] [--json]: one task through the task store and the
// pipeline in this process, progress on standard error. Exit 0 pass, 1 not pass, 2 failed task or
// bad input.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>

#include "cli/commands.h"
#include "core/cancellation.h"
#include "core/json_writer.h"
#include "core/logging.h"
#include "core/platform/platform.h"
#include "engine/task_pipeline.h"
#include "host/application_host.h"
#include "model/check_vocabulary.h"
#include "store/task_store.h"

namespace corvane::cli {
namespace {

namespace fs = std::filesystem;
using core::Json;

// How the pipeline's encrypt-skipped event message begins; the reason follows.
constexpr std::string_view kSkippedPrefix = "encrypt report skipped: ";

struct CheckOptions {
  std::string manifest;
  std::string dataset;
  bool crypto = false;
  bool json = false;
  bool no_cache = false;
};

extern "C" void on_interrupt(int) { core::set_application_shutdown_flag(); }

// Shows the running check and its percent: a rewritten line on a terminal, plain lines otherwise.
class ProgressDisplay {
 public:
  ProgressDisplay() : tty_(isatty(STDERR_FILENO) != 0) {}
  ~ProgressDisplay() { end_line(); }

  void on_event(const store::CheckerTaskEvent& event) {
    const auto& type = event.event_type;
    if (type == "module_started" || type == "module_progress" || type == "task_progress") {
      const Json doc = Json::parse(event.event_message, nullptr, false);
      if (doc.is_discarded()) return;
      stage_ = doc.value("check_code", doc.value("phase", stage_));
      const auto percent = doc.value("percent", 0.0);
      const auto completed = doc.value("completed", std::int64_t{0});
      const auto total = doc.value("total", std::int64_t{0});
      std::string text = stage_ + " " + std::to_string(completed) + "/" + std::to_string(total) + " (" +
                         std::to_string(static_cast<int>(percent)) + "%)";
      // A check's own phase (the quality check's "text", "image", "audio", "video") and, while
      // videos decode, how many are done.
      if (doc.contains("check_code") && doc.contains("phase") && doc["phase"].is_string())
        text += " [" + doc["phase"].get<std::string>() + "]";
      const auto videos = doc.value("total_video_files", std::int64_t{0});
      if (videos > 0) {
        text += " videos " + std::to_string(doc.value("completed_video_files", std::int64_t{0})) + "/" +
                std::to_string(videos);
        const auto active = doc.value("active_video_files", std::int64_t{0});
        if (active > 0) text += " (" + std::to_string(active) + " decoding)";
      }
      show(event.progress_after, text, type == "module_started" || static_cast<int>(percent) % 10 == 0);
    } else if (type == "module_finished" || type == "scanned" || type == "report_generated" ||
               type == "report_encrypted" || type == model::kReportEncryptSkippedEvent || type == "task_failed") {
      show(event.progress_after, event.event_message, true);
    }
  }

 private:
  void show(std::int64_t progress, const std::string& text, bool plain_worthy) {
    char head[16];
    std::snprintf(head, sizeof head, "[%3lld%%] ", static_cast<long long>(progress));
    if (tty_) {
      const int filled = static_cast<int>(progress / 5);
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
  std::string stage_;
  std::string last_plain_;
};

Json report_flag(const std::optional<std::string>& report_path) {
  if (!report_path) return nullptr;
  std::ifstream in(*report_path, std::ios::binary);
  const Json report = Json::parse(in, nullptr, false);
  if (report.is_discarded() || !report.contains("overall_verify_pass")) return nullptr;
  return report["overall_verify_pass"];
}

int run_check(const CheckOptions& options) {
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
  host_options.logger = "corvane.cli.check";
  host_options.console_log = false;
  host_options.queue_consumer = false;
  host_options.http_server = false;
  host::ApplicationHost service(host_options);
  if (!service.acquire_instance()) {
    std::cerr << host::kAlreadyRunning << '\n';
    return 2;
  }
  // Tasks a killed earlier run left active end here, under the lock, as they do when serve starts.
  service.start();
  std::signal(SIGINT, on_interrupt);
  std::signal(SIGTERM, on_interrupt);

  // The task stores absolute paths, as the desktop and the API hand them over, so that finding
  // paths come out relative to the dataset folder whatever the working directory.
  const std::string manifest = fs::absolute(options.manifest).lexically_normal().string();
  std::string dataset = fs::absolute(options.dataset).lexically_normal().string();
  if (dataset.size() > 1 && dataset.back() == '/') dataset.pop_back();
  std::string task_id;
  {
    store::Session session;
    store::CheckerTask task;
    task.config_path = manifest;
    task.dataset_path = dataset;
    task.use_crypto = options.crypto;
    task_id = session.insert_task(task).id;
    session.commit();
  }
  {
    ProgressDisplay display;
    engine::run_task(task_id, manifest, dataset,
                     [&display](const store::CheckerTaskEvent& event) { display.on_event(event); },
                     !options.no_cache);
  }
  core::get_logger("corvane.cli.check")
      ->info("task={} process_read_bytes={} peak_rss_kib={}", task_id,
             core::platform::process_bytes_read().value_or(-1), core::platform::process_peak_rss_kib().value_or(-1));
  store::Session session;
  const auto task = session.get_task(task_id);
  if (!task) throw std::runtime_error("task not found: " + task_id);
  const Json pass = report_flag(task->result_file_path);
  std::vector<std::string> warnings;
  for (const auto& event : session.events(task_id)) {
    if (event.event_type != model::kReportEncryptSkippedEvent) continue;
    std::string_view why = event.event_message;
    if (why.starts_with(kSkippedPrefix)) why.remove_prefix(kSkippedPrefix.size());
    warnings.push_back("the encrypted report was not written: " + std::string(why));
  }
  for (const auto& warning : warnings) std::cerr << "warning: " << warning << '\n';
  if (options.json) {
    Json out = Json::object();
    out["task_id"] = task->id;
    out["status"] = task->status;
    out["summary"] = task->summary;
    out["overall_verify_pass"] = pass;
    out["result_file_path"] = task->result_file_path ? Json(*task->result_file_path) : Json(nullptr);
    out["encrypted_file_path"] = task->encrypted_file_path ? Json(*task->encrypted_file_path) : Json(nullptr);
    out["warnings"] = warnings;
    std::cout << core::dump_json(out) << '\n';
  } else {
    std::cout << "task " << task->id << ": " << task->status << '\n' << task->summary << '\n';
    if (task->result_file_path) std::cout << "report: " << *task->result_file_path << '\n';
    if (task->encrypted_file_path) std::cout << "encrypted report: " << *task->encrypted_file_path << '\n';
  }
  if (task->status != "success") return 2;
  return pass.is_boolean() && pass.get<bool>() ? 0 : 1;
}

}  // namespace

void register_check_command(CLI::App& app, CommandTable& table) {
  auto* sub = app.add_subcommand("check", "check a dataset folder against its manifest");
  auto options = std::make_shared<CheckOptions>();
  sub->add_option("MANIFEST", options->manifest, "manifest file (.json, or .enc with --crypto)")->required();
  sub->add_option("DATASET", options->dataset, "dataset folder")->required();
  sub->add_flag("--crypto", options->crypto, "encrypted flow: .enc manifest, encrypted report");
  sub->add_flag("--json", options->json, "print the outcome as one JSON object");
  sub->add_flag("--no-cache", options->no_cache, "read every file: neither use nor fill the check cache");
  table[sub] = [options]() -> int {
    return run_check(*options);
  };
}

}  // namespace corvane::cli
