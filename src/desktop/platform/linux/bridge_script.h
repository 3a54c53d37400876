// The script injected at the start of every page of the desktop window: it defines
// `window.DesktopApi`, whose methods post {id, method, args} to the "corvaneBridge" script message
// handler and return a promise that window.__corvaneBridgeAnswer(id, result) resolves.
#pragma once

#include <string>

namespace corvane::desktop {

const std::string& bridge_script();

}  // namespace corvane::desktop
