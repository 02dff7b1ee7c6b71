// The program's URL scheme: every page is served from kelvra://app. A GET is a UI file (the
// embedded build, or the development server in dev builds) with the content security policy put
// into every HTML document; a POST to /.kelvra/ipc/<command> is a bridge call.
//
// Bridge calls: the command is the percent-encoded last path segment, the arguments object the
// percent-encoded JSON text of the "Kelvra-Args" request header; the caller is the window label in the
// "Kelvra-Caller" header that the page's own CallerStamp wrote (with the host's secret, so a page
// cannot name another window). The answer's content type tells its kind:
//   application/json          JSON answer
//   application/octet-stream  byte answer, raw
//   text/x-kelvra-error       the error string, UTF-8
#pragma once

#include "bridge/dispatcher.h"
#include "shell/bridge_route.h"
#include "shell/app_config.h"

#include <QByteArray>
#include <QWebEngineUrlSchemeHandler>

class QNetworkAccessManager;

namespace kelvra {

inline constexpr const char* kArgsHeader = "Kelvra-Args";

// Registers the scheme with the web engine; must run before the application object exists.
void registerAppScheme();

// Lives on the UI thread; bridge calls run on the bridge threads and are answered back here.
class AppSchemeHandler final : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
public:
    AppSchemeHandler(const AppConfig& config, const BridgeRoute& route, QByteArray secret, QObject* parent = nullptr);
    ~AppSchemeHandler() override;

    void requestStarted(QWebEngineUrlRequestJob* job) override;

private:
    void serveCall(QWebEngineUrlRequestJob* job);
    void serveAsset(QWebEngineUrlRequestJob* job);
    void serveFromDevServer(QWebEngineUrlRequestJob* job);

    const AppConfig& config_;
    const BridgeRoute& route_;
    QByteArray secret_;
    QNetworkAccessManager* network_ = nullptr; // dev builds only; child of this handler
};

// "<secret> <label>" → label, when the secret matches (constant-time); empty otherwise.
std::string callerLabel(const QByteArray& headerValue, const QByteArray& secret);

} // namespace kelvra
