// The window lives in a module beside the program (libcorvane_gtk.so, GTK and WebKitGTK), loaded
// only when a window is to be opened: the other commands start without those libraries and the
// threads they start while loading.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "core/platform/platform.h"
#include "desktop/desktop_platform.h"

namespace corvane::desktop {

std::unique_ptr<DesktopPlatform> open_desktop_platform() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!x11 || !*x11) && (!wayland || !*wayland)) {
    std::fprintf(stderr, "no display (DISPLAY and WAYLAND_DISPLAY are not set)\n");
    return nullptr;
  }
  const auto module = core::platform::executable_dir() / "libcorvane_gtk.so";
  // Never closed: the platform's code must stay mapped for as long as the program runs.
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "the window module cannot be loaded: %s\n", dlerror());
    return nullptr;
  }
  using Open = DesktopPlatform* (*)();
  const auto open = reinterpret_cast<Open>(dlsym(handle, "corvane_open_gtk_platform"));
  if (!open) {
    std::fprintf(stderr, "the window module %s has no entry point\n", module.c_str());
    return nullptr;
  }
  DesktopPlatform* platform = open();
  if (!platform) std::fprintf(stderr, "the display cannot be opened\n");
  return std::unique_ptr<DesktopPlatform>(platform);
}

}  // namespace corvane::desktop
