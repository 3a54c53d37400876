// What the desktop host needs from the platform's GUI: message boxes with the program's caption,
// and one web-view window on the service's address with the bridge object exposed to its page.
// One implementation per platform (platform/linux: GTK 3 + WebKitGTK). Everything runs on the
// thread that opened the platform (the GUI thread), except request_close() and request_stop(),
// which any thread may call.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "desktop/desktop_bridge.h"
#include "desktop/file_dialogs.h"

namespace corvane::desktop {

struct WindowLayout {
  std::string title;
  std::string url;
  int width = 1180;
  int height = 720;
  int min_width = 900;
  int min_height = 600;
};

struct WindowEvents {
  std::function<bool()> closing;  // false keeps the window open
  std::function<void()> closed;   // the window is gone; the GUI loop ends after this
  std::function<void()> stop_requested;  // SIGINT/SIGTERM: the window is closed next, without asking
};

class DesktopPlatform : public FileDialogs {
 public:
  // Modal message boxes captioned `title`; confirm() preselects "No" and answers "Yes".
  virtual void show_warning(const std::string& title, const std::string& text) = 0;
  virtual void show_error(const std::string& title, const std::string& text) = 0;
  virtual bool confirm(const std::string& title, const std::string& text) = 0;

  // Opens the window on layout.url with `bridge` as the page's `window.DesktopApi` and runs the GUI
  // loop until the window has closed (or stop_loop() was called).
  virtual void run_window(const WindowLayout& layout, DesktopBridge& bridge, WindowEvents events) = 0;
  // Asks the window to close as if the user had closed it (the closing event decides); from any
  // thread.
  virtual void request_close() = 0;
  // The program was told to stop (SIGINT/SIGTERM), from any thread: on the GUI thread the
  // stop_requested event runs, an open message box is closed as if dismissed, and the window is
  // closed. Does nothing visible before a GUI loop runs.
  virtual void request_stop() = 0;
};

// A display is set but no window can be opened on it: the window module is missing or cannot be
// loaded, or GTK cannot open the display. The text says which.
class WindowUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Opens the platform's GUI on the current thread; nullptr when there is no display to show it on
// (neither DISPLAY nor WAYLAND_DISPLAY is set). Throws WindowUnavailable when there is one but the
// GUI cannot be opened.
std::unique_ptr<DesktopPlatform> open_desktop_platform();

}  // namespace corvane::desktop
