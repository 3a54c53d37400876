// The native file dialogs the desktop bridge opens: a folder picker with its own title and
// accept label, the window's open-file, open-folder and save dialogs. Each call shows its dialog
// and returns at once; the answer comes later through the callback, exactly once, on the GUI
// thread. One implementation per platform (platform/linux: GTK's native file chooser, so desktop
// portals are used where they run), and a scripted one in the tests.
// Called on the GUI thread only.
#pragma once

#include <functional>
#include <string>

namespace corvane::desktop {

struct DialogOutcome {
  enum class Kind { CHOSEN, CANCELLED, FAILED };
  Kind kind = Kind::CANCELLED;
  std::string text;  // the chosen path (CHOSEN) or the failure's message (FAILED)

  static DialogOutcome chosen(std::string path) { return {Kind::CHOSEN, std::move(path)}; }
  static DialogOutcome cancelled() { return {Kind::CANCELLED, {}}; }
  static DialogOutcome failed(std::string message) { return {Kind::FAILED, std::move(message)}; }
};

using DialogCallback = std::function<void(DialogOutcome)>;

struct SaveDialogRequest {
  std::string suggested_name;  // e.g. "{task_id}.result.json"
  std::string filter_name;     // e.g. "JSON 报告 (*.json)"
  std::string filter_pattern;  // e.g. "*.json"
};

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // False until the window exists (and after it has gone).
  virtual bool has_window() const = 0;
  virtual void pick_folder(const std::string& title, const std::string& accept_label, DialogCallback done) = 0;
  virtual void open_file(DialogCallback done) = 0;
  virtual void open_folder(DialogCallback done) = 0;
  virtual void save_file(const SaveDialogRequest& request, DialogCallback done) = 0;
};

}  // namespace corvane::desktop
