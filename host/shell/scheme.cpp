/*
 * Answers requests for the program's own scheme. requestStarted sorts each job by host, path and
 * method, then passes it to one of three servers: bridge call, embedded file or development
 * server. A job ends either in replyWith, which supplies a type and a body, or in fail. Bridge
 * calls and development server fetches finish later, so they hold the job through a QPointer and
 * drop the answer if the job is gone by then.
 */
#include "shell/scheme.h"

#include "shell/web_window.h"
#include "vault/secret_text.h"

#include <QBuffer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include <cstring>

namespace kelvra {
namespace {

void replyWith(QWebEngineUrlRequestJob* job, const QByteArray& contentType, QByteArray body) {
    auto* buffer = new QBuffer(job); // owned by the job; lives as long as the request
    buffer->setData(std::move(body));
    buffer->open(QIODevice::ReadOnly);
    // The engine reads the buffer after this function has returned, so the buffer must be on the
    // heap and already open for reading.
    job->reply(contentType, buffer);
}

bool isHtml(std::string_view mime) { return mime == "text/html"; }

} // namespace

void registerAppScheme() {
    QWebEngineUrlScheme scheme(kAppScheme);
    // Host syntax means URLs have a host but no port or user info; requestStarted relies on that
    // host part.
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    // Secure (a secure context: camera, microphone, workers), local files not reachable from it, and
    // CORS-capable so that workers and module scripts load.
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled |
                    QWebEngineUrlScheme::LocalAccessAllowed);
    QWebEngineUrlScheme::registerScheme(scheme);
}

// Only the first space separates the two parts: with secret abc, "abc main" gives main and "abc a
// b" gives "a b". An empty result means refusal, and serveCall treats it so.
std::string callerLabel(const QByteArray& headerValue, const QByteArray& secret) {
    const int space = headerValue.indexOf(' ');
    // An empty secret would equal the empty text before a leading space, so it is refused
    // outright.
    if (space < 0 || secret.isEmpty()) return {};
    const QByteArray given = headerValue.left(space);
    if (given.size() != secret.size()) return {};
    unsigned char diff = 0;
    // Differences are collected over the full length instead of stopping at the first one, so the
    // time taken does not show where a mismatch lies.
    for (int i = 0; i < given.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ secret[i]);
    if (diff != 0) return {};
    return headerValue.mid(space + 1).toStdString();
}

// config and route are kept as references and must outlive the handler. devServer must not change
// from empty to set later: network_ is created only here, and serveFromDevServer uses it without a
// null check.
AppSchemeHandler::AppSchemeHandler(const AppConfig& config, const BridgeRoute& route, QByteArray secret,
                                   QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), config_(config), route_(route), secret_(std::move(secret)) {
    if (!config_.devServer.empty()) network_ = new QNetworkAccessManager(this); // child of this handler
}

AppSchemeHandler::~AppSchemeHandler() = default;

void AppSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    const QUrl url = job->requestUrl();
    if (url.host() != QLatin1String(kAppHost)) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    // The bridge prefix is tested before the general GET rule. Thus a POST is accepted only under
    // this prefix, and a GET under it is denied instead of being looked up as a file.
    if (url.path().startsWith(QLatin1String(kIpcPath))) {
        if (job->requestMethod() != "POST") {
            job->fail(QWebEngineUrlRequestJob::RequestDenied);
            return;
        }
        serveCall(job);
        return;
    }
    if (job->requestMethod() != "GET") {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    if (config_.devServer.empty())
        serveAsset(job);
    else
        serveFromDevServer(job);
}

void AppSchemeHandler::serveCall(QWebEngineUrlRequestJob* job) {
    const QMap<QByteArray, QByteArray> headers = job->requestHeaders();
    const std::string label = callerLabel(headers.value(kCallerHeader), secret_);
    // Covers a missing header, a wrong secret and a header with nothing after the space.
    if (label.empty()) {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    // The prefix is cut from the encoded path and the rest is decoded afterwards, so
    // event%3Alisten arrives as event:listen.
    const QByteArray encodedName = job->requestUrl().path(QUrl::FullyEncoded).mid(int(std::strlen(kIpcPath))).toUtf8();
    const std::string command = QByteArray::fromPercentEncoding(encodedName).toStdString();
    QByteArray argsText = QByteArray::fromPercentEncoding(headers.value(kArgsHeader));
    std::string args(argsText.constData(), std::size_t(argsText.size()));
    // Wipes this decoded buffer once args has its own copy; args itself is moved into the call.
    secureZero(argsText.data(), std::size_t(argsText.size()));

    QPointer<QWebEngineUrlRequestJob> guard(job);
    // The callback touches the job and its QPointer, so it has to run on the UI thread.
    route_.call(command, std::move(args), label, [guard](Outcome& out) {
        if (!guard) return; // the request was cancelled while the call ran
        // A failed command is still sent as a normal reply, not through fail(), so that the page
        // can read the error text.
        if (!out.ok) {
            replyWith(guard, "text/x-kelvra-error", QByteArray::fromStdString(out.error));
        } else if (const auto* bytes = std::get_if<Bytes>(&out.answer)) {
            // This QByteArray constructor copies the bytes, so the reply does not depend on out
            // after the callback.
            replyWith(guard, "application/octet-stream",
                      QByteArray(reinterpret_cast<const char*>(bytes->data()), qsizetype(bytes->size())));
        } else {
            replyWith(guard, "application/json", QByteArray::fromStdString(std::get<Json>(out.answer).dump()));
        }
    });
}

void AppSchemeHandler::serveAsset(QWebEngineUrlRequestJob* job) {
    // path() leaves out the query, so /index.html?v=2 looks up /index.html.
    const std::string path = job->requestUrl().path().toStdString();
    const EmbeddedAsset* asset = config_.assets.find(path);
    if (asset == nullptr) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    std::optional<std::string> data = AssetTable::read(*asset);
    if (!data) {
        job->fail(QWebEngineUrlRequestJob::RequestFailed);
        return;
    }
    // The policy goes in after decompression, so the body sent is longer than the stored file.
    if (isHtml(asset->mimeType)) *data = withContentSecurityPolicy(*data, config_.contentSecurityPolicy);
    replyWith(job, QByteArray(asset->mimeType.data(), qsizetype(asset->mimeType.size())),
              QByteArray::fromStdString(*data));
}

void AppSchemeHandler::serveFromDevServer(QWebEngineUrlRequestJob* job) {
    // The development server's answer, under the program's own origin, with the same policy.
    QUrl target(QString::fromStdString(config_.devServer));
    const QUrl requested = job->requestUrl();
    // Only path and query come from the request; scheme, host and port stay those of devServer,
    // and any path in devServer is replaced.
    target.setPath(requested.path());
    target.setQuery(requested.query());
    QNetworkReply* reply = network_->get(QNetworkRequest(target));
    QPointer<QWebEngineUrlRequestJob> guard(job);
    // A cancelled job aborts its fetch. abort() still emits finished, and the handler below then
    // finds guard null and only frees the reply.
    connect(job, &QObject::destroyed, reply, &QNetworkReply::abort);
    connect(reply, &QNetworkReply::finished, this, [this, reply, guard] {
        // Scheduled before the early returns so that each way out frees the reply.
        reply->deleteLater();
        if (!guard) return;
        if (reply->error() != QNetworkReply::NoError) {
            guard->fail(QWebEngineUrlRequestJob::UrlNotFound);
            return;
        }
        QByteArray type = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
        // Drops parameters: "text/html; charset=utf-8" becomes text/html. Without this the
        // comparison below would miss such pages and they would go out without the policy.
        const int semicolon = type.indexOf(';');
        if (semicolon >= 0) type = type.left(semicolon).trimmed();
        QByteArray body = reply->readAll();
        if (type == "text/html")
            body =
                QByteArray::fromStdString(withContentSecurityPolicy(body.toStdString(), config_.contentSecurityPolicy));
        replyWith(guard, type.isEmpty() ? QByteArray("application/octet-stream") : type, std::move(body));
    });
}

} // namespace kelvra
