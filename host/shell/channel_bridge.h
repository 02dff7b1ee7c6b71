// The page's fast path to the command table: one object per page on that page's web channel. It
// knows the window label it was made for, so the caller is the host's own record of the window.
//
// The page calls submit(id, command, argsJson); the call runs on a bridge thread and the answer
// comes back as the signal answered(id, reply), emitted on the UI thread. The reply is one string
// whose first character tells the kind:
//   "j" + JSON text   a JSON answer
//   "b" + bytes       a byte answer, one character (U+0000..U+00FF) per byte
//   "e" + text        the error string
// The page script wraps this pair into call(command, argsJson, callback).
#pragma once

#include "bridge/dispatcher.h"
#include "shell/bridge_route.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <string>

namespace kelvra {

// Lives on the UI thread.
class ChannelBridge final : public QObject {
    Q_OBJECT
public:
    ChannelBridge(const BridgeRoute& route, std::string windowLabel, QObject* parent = nullptr);

    Q_INVOKABLE void submit(int id, const QString& command, const QString& argsJson);

    // A new document starts loading in the page. Calls the old one made may still be running; their
    // answers are dropped, since the new document numbers its calls from the start again.
    void pageChanged() { ++document_; }

    // The envelope for one outcome (exposed for tests).
    static QString encode(const Outcome& outcome);

Q_SIGNALS:
    void answered(int id, const QString& reply);

private:
    const BridgeRoute& route_;
    std::string label_;
    std::uint64_t document_ = 0; // documents loaded so far
};

} // namespace kelvra
