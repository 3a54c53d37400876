// The bridge object the page inside the desktop window calls (`window.DesktopApi`): pick the
// dataset folder, pick a file, pick a folder, save a task's report where the user chooses. Every
// call answers one small result object and never fails towards the page: a chosen path, a cancel,
// or an error text to show. The dialogs come from a FileDialogs implementation; the report copy
// reads the task store with a session of its own.
// DesktopBridge is used on the GUI thread only (dialog answers arrive there too).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "core/json_writer.h"
#include "desktop/file_dialogs.h"

namespace corvane::desktop {

inline constexpr const char* kFolderPickerTitle = "选择数据集目录";
inline constexpr const char* kFolderPickerAccept = "选择";
inline constexpr const char* kWindowNotReady = "窗口未就绪";
inline constexpr const char* kFolderPickerFailed = "打开目录选择器失败: ";
inline constexpr const char* kReportMissing = "报告不存在或尚未生成";
inline constexpr const char* kEncryptedReportMissing = "加密报告生成失败，无法下载 .enc 文件";
inline constexpr const char* kReportFileGone = "报告文件不存在";
inline constexpr const char* kInvalidSavePath = "保存路径无效";
inline constexpr const char* kEncryptedFilter = "加密报告 (*.enc)";
inline constexpr const char* kJsonFilter = "JSON 报告 (*.json)";

// What every bridge call answers: {ok: true, path} | {ok: false, cancelled: true} |
// {ok: false, error}.
struct BridgeResult {
  bool ok = false;
  bool cancelled = false;
  std::string path;
  std::string error;

  static BridgeResult success(std::string chosen) { return {true, false, std::move(chosen), {}}; }
  static BridgeResult cancel() { return {false, true, {}, {}}; }
  static BridgeResult failure(std::string message) { return {false, false, {}, std::move(message)}; }
  core::Json to_json() const;
};

// `path` with `suffix` (a leading "." added when missing): unchanged when its suffix already
// equals it without regard to case, else with its suffix replaced (or appended when it has none).
std::string ensure_file_suffix(const std::string& path, std::string suffix);

// Where a task's report is and how the save dialog offers it.
struct ReportToSave {
  std::filesystem::path source;
  std::string suffix;          // ".json" or ".enc"
  SaveDialogRequest dialog;
};

// The report of `task_id` as the save dialog needs it, or the failure to answer instead (missing
// task or report, crypto task without its encrypted report, report file gone from disk).
// Reads the task store at `database_path`.
std::variant<ReportToSave, BridgeResult> locate_report(const std::filesystem::path& database_path,
                                                       const std::string& task_id);

// Copies `source` to `chosen` with `suffix` forced, creating parent folders, keeping the source's
// times; the target appears whole or not at all. Failures are answered, not thrown.
BridgeResult copy_report(const std::filesystem::path& source, const std::string& chosen, const std::string& suffix);

class DesktopBridge {
 public:
  // `database_path`: the task store the reports are looked up in.
  DesktopBridge(FileDialogs& dialogs, std::filesystem::path database_path)
      : dialogs_(dialogs), database_path_(std::move(database_path)) {}

  // The bridge calls the page may make, in the order the page's object lists them.
  static const std::vector<std::string>& methods();

  // Runs `method` with the page's arguments (a JSON array) and answers through `done`, exactly
  // once, possibly later (after a dialog). Unknown methods and bad arguments are error results.
  void call(const std::string& method, const core::Json& args, std::function<void(BridgeResult)> done);

 private:
  void save_report(const std::string& task_id, std::function<void(BridgeResult)> done);

  FileDialogs& dialogs_;
  std::filesystem::path database_path_;
  bool dialog_open_ = false;  // one dialog at a time
};

}  // namespace corvane::desktop
