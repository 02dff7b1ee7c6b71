// The page's fast path to the command table: one object per page on that page's web channel. It
// knows the window label it was made for, so the caller is the host's own record of the window.
//
// call(command, argsJson) answers one string whose first character tells the kind:
//   "j" + JSON text   a JSON answer
//   "b" + bytes       a byte answer, one character (U+0000..U+00FF) per byte
//   "e" + text        the error string
#pragma once

#include "bridge/dispatcher.h"

#include <QObject>
#include <QString>

#include <string>

namespace kelvra {

class ChannelBridge final : public QObject {
    Q_OBJECT
public:
    ChannelBridge(const Dispatcher& dispatcher, std::string windowLabel, QObject* parent = nullptr);

    Q_INVOKABLE QString call(const QString& command, const QString& argsJson) const;

    // The envelope for one outcome (exposed for tests).
    static QString encode(const Outcome& outcome);

private:
    const Dispatcher& dispatcher_;
    std::string label_;
};

} // namespace kelvra
