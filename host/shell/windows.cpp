#include "shell/windows.h"

#include <QTimer>

#include <stdexcept>

namespace kelvra {

WebWindows::WebWindows(QWebEngineProfile* profile, const BridgeRoute& route, QByteArray secret, QString origin,
                       Callbacks callbacks)
    : profile_(profile), route_(route), secret_(std::move(secret)), origin_(std::move(origin)),
      callbacks_(std::move(callbacks)) {}

WebWindows::~WebWindows() { clear(); }

WebWindow& WebWindows::create(const WindowConfig& config, const QUrl& pageUrl) {
    if (windows_.count(config.label) != 0)
        throw std::runtime_error("a window with the label " + config.label + " already exists");
    WindowHooks hooks;
    hooks.closeRequested = callbacks_.closeRequested;
    hooks.loadStarted = callbacks_.loadStarted;
    hooks.closed = [this](WebWindow& w) { destroyLater(w.label()); };
    auto window = std::make_unique<WebWindow>(config, profile_, route_, secret_, pageUrl, origin_, std::move(hooks));
    WebWindow& ref = *window;
    windows_.emplace(config.label, std::move(window));
    return ref;
}

WebWindow* WebWindows::find(const std::string& label) const {
    const auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

std::vector<WebWindow*> WebWindows::all() const {
    std::vector<WebWindow*> out;
    out.reserve(windows_.size());
    for (const auto& [label, window] : windows_) out.push_back(window.get());
    return out;
}

void WebWindows::destroyLater(const std::string& label) {
    // Not from inside the window's own close event: finish it first.
    QTimer::singleShot(0, this, [this, label] {
        const auto it = windows_.find(label);
        if (it == windows_.end()) return;
        std::unique_ptr<WebWindow> window = std::move(it->second);
        windows_.erase(it);
        if (callbacks_.destroying) callbacks_.destroying(*window);
        window.reset();
        if (callbacks_.destroyed) callbacks_.destroyed(label);
        if (windows_.empty() && callbacks_.lastWindowGone) callbacks_.lastWindowGone();
    });
}

void WebWindows::clear() {
    while (!windows_.empty()) {
        auto node = windows_.extract(windows_.begin());
        node.mapped().reset();
    }
}

} // namespace kelvra
