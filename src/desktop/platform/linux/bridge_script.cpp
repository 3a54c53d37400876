/*
 * Builds the text of the two bridge scripts. Both start with the same guard, which returns unless
 * the script runs in the top frame on the application's origin. The page script gets one
 * forwarding method per name from DesktopBridge::methods(). The relay posts each call event to the
 * message handler and cancels it, and that cancellation is how the page learns the call was taken.
 */
#include "desktop/platform/linux/bridge_script.h"

#include <nlohmann/json.hpp>

#include "desktop/desktop_bridge.h"

namespace corvane::desktop {
namespace {

// The guard both scripts start with: the top frame, on the application's origin.
std::string own_top_frame_guard(const std::string& origin) {
  return "  if (window !== window.top || location.origin !== " + nlohmann::json(origin).dump() + ") return;\n";
}

}  // namespace

std::string bridge_page_script(const std::string& origin) {
  std::string methods;
  for (const auto& name : DesktopBridge::methods()) {
    // Names go in unquoted as property keys and inside single quotes, so each must be a plain
    // identifier; "select_file" yields `select_file: (...args) => call('select_file', args),`.
    methods += "    " + name + ": (...args) => call('" + name + "', args),\n";
  }
  // dispatchEvent returns true when no listener cancelled the event, which resolves the promise as
  // failed. defineProperty without flags makes both globals non-writable and non-configurable, so
  // the page cannot replace them.
  return "(() => {\n" + own_top_frame_guard(origin) + R"JS(  if (window.DesktopApi) return;
  const pending = new Map();
  let next = 1;
  const call = (method, args) => new Promise((resolve) => {
    const id = next++;
    pending.set(id, resolve);
    // The relay takes the call by cancelling the event; an event nobody took is a bridge that is
    // not there.
    const event = new CustomEvent('corvane-bridge-call', {
      detail: JSON.stringify({ id, method, args }),
      cancelable: true,
    });
    if (document.dispatchEvent(event)) {
      pending.delete(id);
      resolve({ ok: false, error: 'desktop bridge unavailable' });
    }
  });
  Object.defineProperty(window, '__corvaneBridgeAnswer', {
    value: (id, result) => {
      const resolve = pending.get(id);
      if (!resolve) return;
      pending.delete(id);
      resolve(result);
    },
  });
  Object.defineProperty(window, 'DesktopApi', {
    value: Object.freeze({
)JS" + methods + R"JS(    }),
  });
})();
)JS";
}

// The listener runs in the capture phase on the document and ignores events whose detail is not a
// string. Each event is cancelled only after postMessage succeeds.
std::string bridge_relay_script(const std::string& origin) {
  return "(() => {\n" + own_top_frame_guard(origin) + R"JS(  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.)JS" +
         std::string(kBridgeHandler) + R"JS(;
  if (!handler) return;
  document.addEventListener('corvane-bridge-call', (event) => {
    if (typeof event.detail !== 'string') return;
    try {
      handler.postMessage(event.detail);
      event.preventDefault();
    } catch (err) {
      // Left uncancelled: the page answers the call as failed.
    }
  }, true);
})();
)JS";
}

}  // namespace corvane::desktop
