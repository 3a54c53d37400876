// The two scripts of the desktop window's bridge, both injected at the start of the top frame's
// page only, and both doing nothing unless they run in the top frame on the application's own
// origin:
// - the page script, in the page's own script world, defines `window.DesktopApi`, whose methods
//   hand {id, method, args} (as JSON text) over in a "corvane-bridge-call" event on the document
//   and return a promise that window.__corvaneBridgeAnswer(id, result) resolves;
// - the relay script, in an isolated script world of its own (kBridgeWorld), posts each call to
//   the "corvaneBridge" script message handler, which exists in that world only.
// Scripts of any frame see neither the handler nor the relay's world, so a message reaches the
// program only through the relay of the top frame: a frame below it has no bridge of its own, and
// one of another origin (a sandboxed frame included) cannot reach the top frame's. A frame of the
// application's own origin can script the top frame as it can script the whole page.
#pragma once

#include <string>

namespace corvane::desktop {

inline constexpr const char* kBridgeWorld = "corvane-bridge";
inline constexpr const char* kBridgeHandler = "corvaneBridge";

// `origin` is the application's origin, e.g. "http://127.0.0.1:18000".
std::string bridge_page_script(const std::string& origin);
std::string bridge_relay_script(const std::string& origin);

}  // namespace corvane::desktop
