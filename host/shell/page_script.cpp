/*
 * Builds the two pieces of JavaScript the host runs in a page: the bridge object, and one call
 * that delivers an event to it. An event goes straight to onEvent once the page has set it, and
 * waits in a queue until drain() otherwise; beyond 1000 waiting events, new ones are dropped. The
 * channel settles once, to a wrapped object or to null, and that releases the waiting callbacks.
 */
#include "shell/page_script.h"

#include "bridge/command.h"
#include "shell/app_config.h"

#include <QFile>

namespace kelvra {

QString pageBridgeScript(const std::string& defaultServer, const std::string& version, const std::string& desktop) {
    // The web channel's client (shipped with Qt), then the bridge object. Events queue until
    // host.ts installs its handler; calls wait for the channel (or go over HTTP without one).
    QFile client(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    // Stays empty when the resource cannot be read; without a QWebChannel function the script
    // settles the channel to null instead of leaving callers waiting.
    QString channelClient;
    if (client.open(QIODevice::ReadOnly)) channelClient = QString::fromUtf8(client.readAll());
    // The arg() call binds to the literal alone, so a percent sign in the channel client is left
    // as it is. One call fills %1 to %4 together, so a "%2" inside a value is not replaced again.
    // Only %1 has quotes in the script; the other values are JSON text and bring their own.
    return channelClient + QStringLiteral(R"JS(
;(() => {
  if (window.__KELVRA_BRIDGE__) return;
  const queue = [];
  let channel;            // undefined: connecting; null: none; else the page's command object
  const waiting = [];
  const settle = (value) => {
    channel = value;
    for (const cb of waiting.splice(0)) cb(channel);
  };
  // The host object answers by signal (its calls run on the host's bridge threads); this gives
  // the page one call(command, argsJson, callback) per call.
  const wrap = (obj) => {
    if (!obj || typeof obj.submit !== "function" || !obj.answered) return null;
    const pending = new Map();
    let next = 0;
    obj.answered.connect((id, reply) => {
      const cb = pending.get(id);
      if (cb === undefined) return;
      pending.delete(id);
      cb(reply);
    });
    return {
      call(command, argsJson, cb) {
        next = next >= 0x7fffffff ? 1 : next + 1;
        pending.set(next, cb);
        obj.submit(next, command, argsJson);
      },
    };
  };
  const bridge = {
    ipc: "%1",
    defaultServer: %2,
    version: %3,
    desktop: %4,
    onEvent: null,
    deliver(event, payload) {
      if (typeof bridge.onEvent === "function") bridge.onEvent(event, payload);
      else if (queue.length < 1000) queue.push([event, payload]);
    },
    drain() { const items = queue.splice(0); for (const [e, p] of items) bridge.deliver(e, p); },
    channel() { return channel === undefined ? undefined : channel; },
    whenChannel(cb) { if (channel !== undefined) cb(channel); else waiting.push(cb); },
  };
  Object.defineProperty(window, "__KELVRA_BRIDGE__", { value: bridge, writable: false, configurable: false });
  try {
    if (typeof QWebChannel === "function" && window.qt && window.qt.webChannelTransport) {
      new QWebChannel(window.qt.webChannelTransport, (ch) => settle(wrap(ch.objects && ch.objects.kelvra)));
    } else {
      settle(null);
    }
  } catch (e) {
    settle(null);
  }
})();)JS")
                               .arg(QString::fromLatin1(kIpcPath), QString::fromStdString(Json(defaultServer).dump()),
                                    QString::fromStdString(Json(version).dump()), QString::fromStdString(Json(desktop).dump()));
}

QString eventDeliveryScript(const std::string& event, const std::string& payloadJson) {
    const std::string script = "window.__KELVRA_BRIDGE__ && window.__KELVRA_BRIDGE__.deliver(" + Json(event).dump() +
                               ", " + payloadJson + ");";
    return QString::fromStdString(script);
}

} // namespace kelvra
