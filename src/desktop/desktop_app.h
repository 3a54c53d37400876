// The desktop program: the local service in this process and a window on it. run_desktop() is
// the whole life: the single-instance rule (a second copy shows the warning and ends), the
// service's start, the window with the bridge, the closing question while checks run, and on
// exit the stop sequence within its budget and the end of every child process. Without a display
// it serves the UI for a browser instead and prints the address; with a display on which no window
// can be opened it starts nothing and ends with status 1, the reason in the log and on standard
// error. A start-up that fails is shown in an error box and ends with status 1; SIGINT/SIGTERM
// stop the program cleanly at any point of its life.
#pragma once

#include "core/app_constants.h"
#include "core/settings.h"

namespace corvane::desktop {

inline constexpr const char* kTitle = "Corvane v1.1.0";

struct DesktopOptions {
  int port = core::kDefaultPort;
  core::Settings settings;  // read once by the caller
};

// Runs the program; returns only when nothing was started (second copy: 0; lock error or no
// window: 1), else ends the process.
int run_desktop(const DesktopOptions& options);

}  // namespace corvane::desktop
