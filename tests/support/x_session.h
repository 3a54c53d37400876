// A private X server (Xvfb) for the desktop window's tests, and the few things a test does on it:
// find a top-level window by its title, ask it to close as a window manager would, press keys and
// type text (xdotool), and save the screen as a PNG file.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/process.h"

namespace corvane::testing {

class XSession {
 public:
  // Starts Xvfb on a free display number (1280×800, 24 bits); nullptr when Xvfb is missing or
  // does not start.
  static std::unique_ptr<XSession> start();
  ~XSession();

  // ":N", for DISPLAY.
  const std::string& display() const { return display_; }

  // The first mapped top-level window whose title contains `title`, waiting up to `wait`.
  std::optional<unsigned long> wait_window(const std::string& title, std::chrono::milliseconds wait) const;
  // The mapped top-level windows whose title contains `title`, topmost (newest) first, once there
  // are at least `count` of them or `wait` has passed.
  std::vector<unsigned long> wait_windows(const std::string& title, std::size_t count,
                                          std::chrono::milliseconds wait) const;
  // Whether a mapped window with that title exists now.
  bool has_window(const std::string& title) const { return wait_window(title, std::chrono::milliseconds(0)).has_value(); }
  // Sends WM_DELETE_WINDOW, the close request of a window manager.
  bool request_close(unsigned long window) const;
  // xdotool key / type on the focused window, after focusing `window`.
  bool press_keys(unsigned long window, const std::string& keys) const;
  bool type_text(unsigned long window, const std::string& text) const;
  // The whole screen as a PNG file.
  bool save_screenshot(const std::filesystem::path& png) const;

 private:
  XSession(std::unique_ptr<core::ChildProcess> server, std::string display)
      : server_(std::move(server)), display_(std::move(display)) {}
  bool xdotool(const std::vector<std::string>& args) const;

  std::unique_ptr<core::ChildProcess> server_;
  std::string display_;
};

}  // namespace corvane::testing
