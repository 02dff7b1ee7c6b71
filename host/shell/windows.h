// The registry of the program's web-view windows, by label. UI thread only.
//
// Windows are created here (the main window from the configuration, pop-outs by webview:create) and
// destroyed here once their close went through. When the last window is gone the program ends, as a
// shell does by default; a hidden window still counts, so the program keeps running in the tray.
#pragma once

#include "shell/app_config.h"
#include "shell/web_window.h"

#include <QObject>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QWebEngineProfile;

namespace kelvra {

class WebWindows final : public QObject {
    Q_OBJECT
public:
    struct Callbacks {
        std::function<bool(WebWindow&)> closeRequested; // window-event hook
        std::function<void(WebWindow&)> loadStarted;    // page-load hook
        std::function<void(WebWindow&)> destroying; // just before a window goes
        std::function<void(const std::string&)> destroyed;
        std::function<void()> lastWindowGone;
    };

    WebWindows(QWebEngineProfile* profile, const BridgeRoute& route, QByteArray secret, QString origin,
               Callbacks callbacks);
    ~WebWindows() override;

    // Creates a window. `pageUrl` must already be checked. Throws std::runtime_error when the label is
    // taken.
    WebWindow& create(const WindowConfig& config, const QUrl& pageUrl);

    WebWindow* find(const std::string& label) const;
    std::vector<WebWindow*> all() const;

    // Destroys every window now (shut-down).
    void clear();

private:
    void destroyLater(const std::string& label);

    QWebEngineProfile* profile_;
    const BridgeRoute& route_;
    QByteArray secret_;
    QString origin_;
    Callbacks callbacks_;
    std::map<std::string, std::unique_ptr<WebWindow>> windows_;
};

} // namespace kelvra
