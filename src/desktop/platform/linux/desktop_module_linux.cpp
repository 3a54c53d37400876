// The window lives in a module beside the program (libcorvane_gtk.so, GTK and WebKitGTK), loaded
// only when a window is to be opened: the other commands start without those libraries and the
// threads they start while loading.
#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include "core/platform/platform.h"
#include "desktop/desktop_platform.h"

namespace corvane::desktop {
namespace {

std::string env_value(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

std::unique_ptr<DesktopPlatform> open_desktop_platform() {
  const std::string x11 = env_value("DISPLAY");
  const std::string wayland = env_value("WAYLAND_DISPLAY");
  if (x11.empty() && wayland.empty()) return nullptr;
  const auto module = core::platform::executable_dir() / "libcorvane_gtk.so";
  // Never closed: the platform's code must stay mapped for as long as the program runs.
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* reason = dlerror();
    throw WindowUnavailable("the window module cannot be loaded: " + std::string(reason ? reason : module.string()));
  }
  using Open = DesktopPlatform* (*)();
  const auto open = reinterpret_cast<Open>(dlsym(handle, "corvane_open_gtk_platform"));
  if (!open) throw WindowUnavailable("the window module " + module.string() + " has no entry point");
  DesktopPlatform* platform = open();
  if (!platform) {
    std::string displays;
    if (!wayland.empty()) displays += "WAYLAND_DISPLAY=" + wayland;
    if (!x11.empty()) displays += (displays.empty() ? "" : ", ") + std::string("DISPLAY=") + x11;
    throw WindowUnavailable("GTK cannot open the display (" + displays + ")");
  }
  return std::unique_ptr<DesktopPlatform>(platform);
}

}  // namespace corvane::desktop
