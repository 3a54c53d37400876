/*
 * Carries the web page's desktop calls to native dialogs and answers each with a BridgeResult.
 * call() checks the method name, its arguments and that no dialog is open, then starts one dialog
 * whose answer clears the open flag. Saving a report looks up the task's JSON or encrypted file in
 * the store and offers a save dialog with a matching filter. It then copies the file to the chosen
 * path through a staging file and a rename.
 */
#include "desktop/desktop_bridge.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "core/logging.h"
#include "core/platform/process_id.h"
#include "store/task_store.h"

namespace corvane::desktop {
namespace {

namespace fs = std::filesystem;
using core::Json;

auto logger() { return core::get_logger("desktop"); }

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

BridgeResult from_outcome(const DialogOutcome& outcome) {
  switch (outcome.kind) {
    case DialogOutcome::Kind::CHOSEN:
      return BridgeResult::success(outcome.text);
    case DialogOutcome::Kind::CANCELLED:
      return BridgeResult::cancel();
    case DialogOutcome::Kind::FAILED:
      break;
  }
  return BridgeResult::failure(outcome.text);
}

// A message naming the target and the system's reason.
std::string write_failure(const fs::path& target, const std::error_code& ec) {
  return "无法保存报告到 " + target.string() + ": " + ec.message();
}

}  // namespace

// The JSON holds ok plus one more key: path on success, cancelled when the user backed out, else
// error.
Json BridgeResult::to_json() const {
  Json out = Json::object();
  out["ok"] = ok;
  if (ok)
    out["path"] = path;
  else if (cancelled)
    out["cancelled"] = true;
  else
    out["error"] = error;
  return out;
}

// Adds a missing dot, then compares extensions case-insensitively: ("r.JSON", "json") stays as is,
// ("out.txt", ".enc") becomes "out.enc" and ("out", ".json") becomes "out.json".
std::string ensure_file_suffix(const std::string& path, std::string suffix) {
  if (!suffix.empty() && suffix.front() != '.') suffix.insert(suffix.begin(), '.');
  fs::path target(path);
  const std::string current = target.extension().string();
  if (lower(current) == lower(suffix)) return path;
  target.replace_extension(suffix);
  return target.string();
}

std::variant<ReportToSave, BridgeResult> locate_report(const fs::path& database_path, const std::string& task_id) {
  store::Session session(database_path);
  const auto task = session.get_task(task_id);
  // A missing task, report path or file each puts a failure in the variant instead of a report;
  // encrypted tasks offer only their .enc file.
  if (!task) return BridgeResult::failure(kReportMissing);
  ReportToSave report;
  std::optional<std::string> source;
  if (task->use_crypto) {
    source = task->encrypted_file_path;
    if (!source || source->empty()) return BridgeResult::failure(kEncryptedReportMissing);
    report.suffix = ".enc";
    report.dialog.filter_name = kEncryptedFilter;
    report.dialog.filter_pattern = "*.enc";
  } else {
    source = task->result_file_path;
    report.suffix = ".json";
    report.dialog.filter_name = kJsonFilter;
    report.dialog.filter_pattern = "*.json";
  }
  if (!source || source->empty()) return BridgeResult::failure(kReportMissing);
  std::error_code ec;
  if (!fs::is_regular_file(*source, ec)) return BridgeResult::failure(kReportFileGone);
  report.source = *source;
  report.dialog.suggested_name = report.source.filename().string();
  return report;
}

BridgeResult copy_report(const fs::path& source, const std::string& chosen, const std::string& suffix) {
  // A choice without a file name (empty, or a folder ending in a separator) names nothing to write.
  if (chosen.empty() || !fs::path(chosen).has_filename()) return BridgeResult::failure(kInvalidSavePath);
  // The suffix is added before the path is made absolute and normalized, so a relative choice
  // resolves against the current directory; the second check catches a normalized path that no
  // longer names a file.
  const fs::path target = fs::absolute(ensure_file_suffix(chosen, suffix)).lexically_normal();
  if (!target.has_filename()) return BridgeResult::failure(kInvalidSavePath);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return BridgeResult::failure(write_failure(target, ec));
  if (fs::is_directory(target, ec)) return BridgeResult::failure(kInvalidSavePath);
  // Written beside the target and renamed over it: an existing file is replaced only by a whole copy.
  fs::path staging = target;
  // The staging name is the target plus ".part-" and the process id, e.g. report.json.part-4242.
  staging += ".part-" + std::to_string(core::platform::current_process_id());
  fs::copy_file(source, staging, fs::copy_options::overwrite_existing, ec);
  // The copy keeps the source's modification time, and the rename runs only after the copy and the
  // time both succeed.
  if (!ec) fs::last_write_time(staging, fs::last_write_time(source, ec), ec);
  if (!ec) fs::rename(staging, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(staging, ignored);
    // A missing-file error while the source no longer exists is reported as the report having
    // gone, not as a write failure.
    const auto message = ec == std::errc::no_such_file_or_directory && !fs::exists(source, ignored)
                             ? std::string(kReportFileGone)
                             : write_failure(target, ec);
    logger()->error("save report failed: {}", message);
    return BridgeResult::failure(message);
  }
  logger()->info("report saved to {}", target.string());
  return BridgeResult::success(target.string());
}

const std::vector<std::string>& DesktopBridge::methods() {
  static const std::vector<std::string> names = {"select_dataset_path", "select_file", "select_directory",
                                                 "save_report"};
  return names;
}

void DesktopBridge::call(const std::string& method, const Json& args, std::function<void(BridgeResult)> done) {
  const auto& known = methods();
  if (std::find(known.begin(), known.end(), method) == known.end()) {
    done(BridgeResult::failure("未知的桌面调用: " + method));
    return;
  }
  const std::size_t arg_count = args.is_array() ? args.size() : 0;
  const std::size_t wanted = method == "save_report" ? 1 : 0;
  // save_report takes exactly one non-empty string, the task id; the other methods take an empty
  // array; anything that is not an array is refused.
  if (!args.is_array() || arg_count != wanted || (wanted == 1 && (!args[0].is_string() || args[0].get<std::string>().empty()))) {
    done(BridgeResult::failure(method == "save_report" ? "参数无效: save_report 需要一个任务编号"
                                                       : "参数无效: " + method + " 不接受参数"));
    return;
  }
  // One dialog at a time: a second call while one is open fails at once and leaves the first
  // untouched.
  if (dialog_open_) {
    done(BridgeResult::failure("已有一个对话框打开，请先关闭它"));
    return;
  }
  // Every dialog answer clears the one-dialog flag before it is handed on.
  auto finish = [this, done = std::move(done)](BridgeResult result) {
    dialog_open_ = false;
    done(std::move(result));
  };

  // Each dialog callback reaches this bridge through finish, so the bridge must outlive every
  // dialog it starts.
  if (method == "select_dataset_path") {
    dialog_open_ = true;
    dialogs_.pick_folder(kFolderPickerTitle, kFolderPickerAccept, [finish](DialogOutcome outcome) {
      if (outcome.kind == DialogOutcome::Kind::FAILED) {
        logger()->error("select_dataset_path failed: {}", outcome.text);
        finish(BridgeResult::failure(kFolderPickerFailed + outcome.text));
        return;
      }
      finish(from_outcome(outcome));
    });
    return;
  }
  // The folder picker starts even without a window; save_report checks for the window itself after
  // the task lookup, so a missing report is reported first.
  if (method != "save_report" && !dialogs_.has_window()) {
    finish(BridgeResult::failure(kWindowNotReady));
    return;
  }
  if (method == "select_file") {
    dialog_open_ = true;
    dialogs_.open_file([finish](DialogOutcome outcome) { finish(from_outcome(outcome)); });
  } else if (method == "select_directory") {
    dialog_open_ = true;
    dialogs_.open_folder([finish](DialogOutcome outcome) { finish(from_outcome(outcome)); });
  } else {
    // finish is passed as done, so save_report's answers also clear the open flag.
    save_report(args[0].get<std::string>(), finish);
  }
}

void DesktopBridge::save_report(const std::string& task_id, std::function<void(BridgeResult)> done) {
  std::variant<ReportToSave, BridgeResult> located;
  try {
    // Store errors become a failure answer with the exception text rather than escaping from
    // call().
    located = locate_report(database_path_, task_id);
  } catch (const std::exception& e) {
    logger()->error("save report failed: {}", e.what());
    done(BridgeResult::failure(e.what()));
    return;
  }
  if (auto* failure = std::get_if<BridgeResult>(&located)) {
    done(*failure);
    return;
  }
  if (!dialogs_.has_window()) {
    done(BridgeResult::failure(kWindowNotReady));
    return;
  }
  auto report = std::get<ReportToSave>(std::move(located));
  dialog_open_ = true;
  dialogs_.save_file(report.dialog, [report, done](DialogOutcome outcome) {
    if (outcome.kind != DialogOutcome::Kind::CHOSEN) {
      done(outcome.kind == DialogOutcome::Kind::CANCELLED ? BridgeResult::cancel() : from_outcome(outcome));
      return;
    }
    // The copy runs before done is called, so the open flag stays set until the copy has finished.
    done(copy_report(report.source, outcome.text, report.suffix));
  });
}

}  // namespace corvane::desktop
