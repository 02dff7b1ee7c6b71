/*
 * Builds one top-level window around a web view and ties the page to the host. The constructor
 * joins the parts in order: the stamp marks the page's requests, the bridge is published on the
 * web channel, the signals are connected, and then the page is loaded. Full-screen changes travel
 * both ways, from the page through fullScreenChange to the window state, and from the window state
 * back to the page in changeEvent. Closing goes through the hooks, which can cancel it.
 */
#include "shell/web_window.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineView>

namespace kelvra {

// Built once, so each request carries the same value. Secret "0123456789abcdef" and label "main"
// give "0123456789abcdef main", the form callerLabel takes apart.
CallerStamp::CallerStamp(QByteArray secret, const std::string& label)
    : value_(secret + ' ' + QByteArray::fromStdString(label)) {}

void CallerStamp::interceptRequest(QWebEngineUrlRequestInfo& info) {
    // Only the program's own origin hears who is calling (and the secret): requests to community,
    // voice or any other servers leave untouched.
    const QUrl url = info.requestUrl();
    if (url.scheme() == QLatin1String(kAppScheme) && url.host() == QLatin1String(kAppHost))
        info.setHttpHeader(kCallerHeader, value_);
}

WebPage::WebPage(QWebEngineProfile* profile, QString allowedOrigin, QObject* parent)
    : QWebEnginePage(profile, parent), allowedOrigin_(std::move(allowedOrigin)) {
    connect(this, &QWebEnginePage::featurePermissionRequested, this, [this](const QUrl& origin, Feature feature) {
        // The origin is reduced to scheme, host and port without a trailing slash, so it compares
        // equal to allowedOrigin_ as plain text.
        const bool ownOrigin = origin.toString(QUrl::RemovePath | QUrl::StripTrailingSlash) == allowedOrigin_;
        const bool media =
            feature == MediaAudioCapture || feature == MediaVideoCapture || feature == MediaAudioVideoCapture;
        // Both conditions must hold. Features other than the three capture kinds, such as
        // geolocation or desktop capture, are denied to the program's own pages too.
        setFeaturePermission(origin, feature, ownOrigin && media ? PermissionGrantedByUser : PermissionDeniedByUser);
    });
    connect(this, &QWebEnginePage::fullScreenRequested, this, [this](QWebEngineFullScreenRequest request) {
        // The request has to be accepted for the page to enter or leave full screen; the signal
        // then makes the window follow.
        request.accept();
        Q_EMIT fullScreenChange(request.toggleOn());
    });
}

// Compares what is left after path, query and fragment are cut off. The frame argument is not
// used, so frames inside a page follow the same rule as the page.
bool WebPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
    // Only the program's own pages; links to the web are opened by the opener service instead.
    return url.toString(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::StripTrailingSlash) ==
           allowedOrigin_;
}

// Null means no page is provided for the new window, so the request opens nothing.
QWebEnginePage* WebPage::createWindow(WebWindowType) { return nullptr; }

WebWindow::WebWindow(const WindowConfig& config, QWebEngineProfile* profile, const BridgeRoute& route,
                     const QByteArray& secret, const QUrl& pageUrl, QString allowedOrigin, WindowHooks hooks)
    : label_(config.label), hooks_(std::move(hooks)), stamp_(std::make_unique<CallerStamp>(secret, config.label)),
      bridge_(std::make_unique<ChannelBridge>(route, config.label)), channel_(std::make_unique<QWebChannel>()),
      page_(std::make_unique<WebPage>(profile, std::move(allowedOrigin))), view_(std::make_unique<QWebEngineView>()) {
    // The window has an owner that destroys it; Qt deleting it on close as well would free it
    // twice.
    setAttribute(Qt::WA_DeleteOnClose, false);
    setWindowTitle(QString::fromStdString(config.title));
    setObjectName(QString::fromStdString(config.label));
    // One colour for the widget and the page, so that no other colour shows before the page has
    // painted.
    const QColor background(config.background.r, config.background.g, config.background.b);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, background);
    setPalette(pal);
    setAutoFillBackground(true);

    Qt::WindowFlags flags = Qt::Window;
    if (!config.decorations) flags |= Qt::FramelessWindowHint;
    if (config.alwaysOnTop) flags |= Qt::WindowStaysOnTopHint;
    setWindowFlags(flags);

    // The page does not take ownership of the interceptor, which is why the member order keeps the
    // stamp alive longer than the page.
    page_->setUrlRequestInterceptor(stamp_.get());
    // The page's script finds the bridge on the channel under this name.
    channel_->registerObject(QStringLiteral("kelvra"), bridge_.get());
    page_->setWebChannel(channel_.get());
    page_->setBackgroundColor(background);
    page_->settings()->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, true);
    page_->settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
    page_->settings()->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, false);
    page_->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    page_->settings()->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);
    page_->settings()->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    view_->setPage(page_.get());
    view_->setContextMenuPolicy(Qt::NoContextMenu);

    auto* layout = new QVBoxLayout(this); // owned by this widget
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_.get());

    resize(config.width, config.height);
    // A side that was not given becomes 0, which sets no minimum for that side.
    if (config.minWidth || config.minHeight) setMinimumSize(config.minWidth.value_or(0), config.minHeight.value_or(0));
    // Sets minimum and maximum to the same size; window:is_resizable tells a fixed window by that.
    if (!config.resizable) setFixedSize(config.width, config.height);
    if (config.center) {
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect area = screen->availableGeometry();
            // For a free area of 1920 by 1080 at the origin, center() is (959, 539), so a 1280 by
            // 800 window goes to (319, 139).
            move(area.center() - QPoint(config.width / 2, config.height / 2));
        }
    }

    connect(page_.get(), &QWebEnginePage::loadStarted, this, [this] {
        // Comes before the hook, so replies to calls of the previous document are already cut off
        // when the hook runs.
        bridge_->pageChanged();
        if (hooks_.loadStarted) hooks_.loadStarted(*this);
    });
    connect(page_.get(), &WebPage::fullScreenChange, this, [this](bool on) { setFullScreenState(on); });
    connect(page_.get(), &QWebEnginePage::windowCloseRequested, this, [this] { close(); });

    // Loaded after the connections above, so the first loadStarted is seen too. A window that
    // starts hidden loads its page as well.
    page_->load(pageUrl);

    if (config.fullscreen) setWindowState(windowState() | Qt::WindowFullScreen);
    if (config.maximized) setWindowState(windowState() | Qt::WindowMaximized);
    if (config.visible) {
        show();
        if (config.focus) {
            raise();
            activateWindow();
        }
    }
}

WebWindow::~WebWindow() {
    // The view goes first (member order), then the page, then the interceptor the page used.
    layout()->removeWidget(view_.get());
}

QWebEnginePage* WebWindow::page() const { return page_.get(); }

void WebWindow::showRestoreFocus() {
    show();
    // Clears the minimised bit alone, so a window that was maximised or full screen comes back
    // that way.
    if (windowState() & Qt::WindowMinimized) setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    raise();
    activateWindow();
}

void WebWindow::setAlwaysOnTop(bool on) {
    // Changing the flag hides the window for a moment, so a request that changes nothing stops
    // here.
    if (alwaysOnTop() == on) return;
    const bool wasVisible = isVisible();
    setWindowFlag(Qt::WindowStaysOnTopHint, on);
    if (wasVisible) show(); // changing flags hides a window
}

bool WebWindow::alwaysOnTop() const { return windowFlags().testFlag(Qt::WindowStaysOnTopHint); }

// Changes one bit and keeps the others, so a maximised window is maximised again after full
// screen.
void WebWindow::setFullScreenState(bool on) {
    if (on)
        setWindowState(windowState() | Qt::WindowFullScreen);
    else
        setWindowState(windowState() & ~Qt::WindowFullScreen);
}

void WebWindow::changeEvent(QEvent* event) {
    // Leaving full screen by any means (window manager, window:set_fullscreen) ends the page's
    // Fullscreen API state too, so the page's own controls stay right.
    if (event->type() == QEvent::WindowStateChange && !isFullScreen())
        page_->triggerAction(QWebEnginePage::ExitFullScreen);
    // The base class still gets the event, whatever its type.
    QWidget::changeEvent(event);
}

void WebWindow::closeEvent(QCloseEvent* event) {
    // A true result cancels the close: the window lives on and the closed hook is not called.
    if (hooks_.closeRequested && hooks_.closeRequested(*this)) {
        event->ignore();
        return;
    }
    event->accept();
    if (hooks_.closed) hooks_.closed(*this);
}

} // namespace kelvra
