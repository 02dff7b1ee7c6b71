// Whether the desktop shows a system tray right now, followed while the program runs: an XEmbed
// tray (the _NET_SYSTEM_TRAY selection, as QSystemTrayIcon sees it) or a StatusNotifier host
// registered with org.kde.StatusNotifierWatcher on the session bus. Stock GNOME has neither.
//
// UI thread only. `changed` fires once per change, after `available()` already answers the new value.
#pragma once

#include <QObject>

#include <memory>

namespace kelvra {

class TrayPresence final : public QObject {
    Q_OBJECT
public:
    TrayPresence();
    ~TrayPresence() override;

    bool available() const { return available_; }

Q_SIGNALS:
    void changed(bool available);

private Q_SLOTS:
    void askAgain(); // the StatusNotifier watcher came, went or saw a host come or go

private:
    void recheck();

    struct Watch;
    std::unique_ptr<Watch> watch_;
    bool available_ = false;
};

} // namespace kelvra
