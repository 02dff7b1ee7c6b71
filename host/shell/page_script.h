// The small script the host puts into every page before the page's own scripts run: it marks the
// page as running inside the host and receives host events. ui/core/host.ts is its only user.
//
//   window.__KELVRA_BRIDGE__ = { ipc: "/.kelvra/ipc/", onEvent: null, deliver(event, payload), drain(),
//                                channel(), whenChannel(callback), defaultServer, version, desktop }
// channel() is the page's ChannelBridge object on its web channel (undefined while connecting, null
// when there is none). defaultServer is the community server address compiled into this build,
// version the program's version (what the updater compares), desktop "x11" or "wayland" (the
// windowing system the host's windows live in).
#pragma once

#include <QString>

#include <string>

namespace kelvra {

QString pageBridgeScript(const std::string& defaultServer, const std::string& version, const std::string& desktop);

// The JavaScript that hands one event to the page.
QString eventDeliveryScript(const std::string& event, const std::string& payloadJson);

} // namespace kelvra
