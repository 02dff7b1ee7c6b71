// One top-level window of the program holding one web view: the main window or a pop-out.
//
// Owned by WebWindows and used on the UI thread only. Every request its page makes is stamped with
// the window's label and the host's secret (CallerStamp), which is how the bridge knows the caller.
#pragma once

#include "shell/app_config.h"
#include "shell/channel_bridge.h"

#include <QWebEnginePage>
#include <QWebEngineUrlRequestInterceptor>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

class QWebEngineProfile;
class QWebEngineView;
class QWebEngineFullScreenRequest;
class QWebChannel;

namespace kelvra {

inline constexpr const char* kCallerHeader = "Kelvra-Caller";

// Stamps every request of one page to the program's own origin with "<secret> <label>", replacing
// whatever the page put there. Requests to other servers are left as they are.
class CallerStamp final : public QWebEngineUrlRequestInterceptor {
public:
    CallerStamp(QByteArray secret, const std::string& label);
    void interceptRequest(QWebEngineUrlRequestInfo& info) override;

private:
    QByteArray value_;
};

// The page: only the program's own pages load; no new browser windows; camera and microphone are
// granted to the program's origin; the Fullscreen API drives the window.
class WebPage final : public QWebEnginePage {
    Q_OBJECT
public:
    WebPage(QWebEngineProfile* profile, QString allowedOrigin, QObject* parent = nullptr);

signals:
    void fullScreenChange(bool on);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;

private:
    QString allowedOrigin_;
};

struct WindowHooks {
    // Close request: return true to cancel the close (the hook may hide the window instead).
    std::function<bool(class WebWindow&)> closeRequested;
    // A page load starts in this window.
    std::function<void(class WebWindow&)> loadStarted;
    // The close went through; the window is about to be destroyed.
    std::function<void(class WebWindow&)> closed;
};

class WebWindow final : public QWidget {
    Q_OBJECT
public:
    WebWindow(const WindowConfig& config, QWebEngineProfile* profile, const BridgeRoute& route,
              const QByteArray& secret, const QUrl& pageUrl, QString allowedOrigin, WindowHooks hooks);
    ~WebWindow() override;

    const std::string& label() const { return label_; }
    QWebEnginePage* page() const;
    QWebEngineView* view() const { return view_.get(); }

    // Show, restore from minimised, raise and focus; each request on its own, failures ignored.
    void showRestoreFocus();
    void setAlwaysOnTop(bool on);
    bool alwaysOnTop() const;
    void setFullScreenState(bool on);

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    std::string label_;
    WindowHooks hooks_;
    std::unique_ptr<CallerStamp> stamp_;    // outlives the page that uses it
    std::unique_ptr<ChannelBridge> bridge_; // the page's command object on its web channel
    std::unique_ptr<QWebChannel> channel_;
    std::unique_ptr<WebPage> page_;        // outlives the view that shows it
    std::unique_ptr<QWebEngineView> view_; // destroyed first
};

} // namespace kelvra
