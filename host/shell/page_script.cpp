#include "shell/page_script.h"

#include "bridge/command.h"
#include "shell/app_config.h"

namespace kelvra {

QString pageBridgeScript()
{
    // The label is not injected here (one script serves the whole profile); the page asks for it by
    // a call if it needs it. Events queue until host.ts installs its handler.
    return QStringLiteral(R"JS((() => {
  if (window.__KELVRA_BRIDGE__) return;
  const queue = [];
  const bridge = {
    ipc: "%1",
    onEvent: null,
    deliver(event, payload) {
      if (typeof bridge.onEvent === "function") bridge.onEvent(event, payload);
      else if (queue.length < 1000) queue.push([event, payload]);
    },
    drain() { const items = queue.splice(0); for (const [e, p] of items) bridge.deliver(e, p); },
  };
  Object.defineProperty(window, "__KELVRA_BRIDGE__", { value: bridge, writable: false, configurable: false });
})();)JS")
        .arg(QString::fromLatin1(kIpcPath));
}

QString eventDeliveryScript(const std::string& event, const std::string& payloadJson)
{
    const std::string script = "window.__KELVRA_BRIDGE__ && window.__KELVRA_BRIDGE__.deliver(" + Json(event).dump() +
                               ", " + payloadJson + ");";
    return QString::fromStdString(script);
}

} // namespace kelvra
