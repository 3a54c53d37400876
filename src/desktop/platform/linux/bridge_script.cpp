#include "desktop/platform/linux/bridge_script.h"

#include "desktop/desktop_bridge.h"

namespace corvane::desktop {

const std::string& bridge_script() {
  static const std::string script = [] {
    std::string methods;
    for (const auto& name : DesktopBridge::methods()) {
      methods += "    " + name + ": (...args) => call('" + name + "', args),\n";
    }
    return std::string(R"JS((() => {
  if (window.DesktopApi || !window.webkit || !window.webkit.messageHandlers.corvaneBridge) return;
  const pending = new Map();
  let next = 1;
  const call = (method, args) => new Promise((resolve) => {
    const id = next++;
    pending.set(id, resolve);
    try {
      window.webkit.messageHandlers.corvaneBridge.postMessage(JSON.stringify({ id, method, args }));
    } catch (err) {
      pending.delete(id);
      resolve({ ok: false, error: String(err) });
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
)JS") + methods + R"JS(    }),
  });
})();
)JS";
  }();
  return script;
}

}  // namespace corvane::desktop
