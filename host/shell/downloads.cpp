#include "shell/downloads.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QStandardPaths>
#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>

#include <memory>

namespace kelvra {
namespace {

constexpr qint64 kProgressEveryMs = 1000;

const char* failureReason(QWebEngineDownloadRequest::DownloadInterruptReason reason) {
    using R = QWebEngineDownloadRequest;
    switch (reason) {
    case R::FileAccessDenied:
    case R::FileNameTooLong:
    case R::FileBlocked:
        return "access";
    case R::FileNoSpace:
    case R::FileTooLarge:
        return "space";
    case R::NetworkFailed:
    case R::NetworkTimeout:
    case R::NetworkDisconnected:
    case R::NetworkServerDown:
    case R::NetworkInvalidRequest:
        return "network";
    case R::ServerFailed:
    case R::ServerBadContent:
    case R::ServerUnauthorized:
    case R::ServerCertProblem:
    case R::ServerForbidden:
    case R::ServerUnreachable:
        return "server";
    default:
        return "other";
    }
}

} // namespace

QString proposedSavePath(const QString& folder, const QString& name) {
    QString base = QFileInfo(name).fileName().trimmed();
    if (base.isEmpty() || base.count(QLatin1Char('.')) == base.size()) base = QStringLiteral("download");
    return QDir(folder).filePath(base);
}

Downloads::Downloads(QWebEngineProfile& profile, HostEvents& events, FindPage findPage, SaveDialog dialog)
    : events_(events), findPage_(std::move(findPage)), dialog_(std::move(dialog)) {
    connect(&profile, &QWebEngineProfile::downloadRequested, this, &Downloads::requested);
}

void Downloads::requested(QWebEngineDownloadRequest* download) {
    const PageInfo page = findPage_ ? findPage_(download->page()) : PageInfo{};
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (folder.isEmpty()) folder = QDir::homePath();
    const std::optional<QString> path = dialog_(page.window, proposedSavePath(folder, download->downloadFileName()));
    if (!path || path->isEmpty()) {
        download->cancel();
        return;
    }
    const QFileInfo target(*path);
    download->setDownloadDirectory(target.absolutePath());
    download->setDownloadFileName(target.fileName());

    const std::string label = page.label;
    const std::string name = target.fileName().toStdString();
    const Json id = download->id();
    auto since = std::make_shared<QElapsedTimer>();
    since->start();
    if (!label.empty()) events_.emit("download://started", Json{{"id", id}, {"name", name}}, label);
    connect(download, &QWebEngineDownloadRequest::receivedBytesChanged, this, [this, download, label, name, id, since] {
        if (label.empty() || since->elapsed() < kProgressEveryMs || download->isFinished()) return;
        since->restart();
        events_.emit("download://progress",
                     Json{{"id", id}, {"name", name}, {"received", download->receivedBytes()}, {"total", download->totalBytes()}},
                     label);
    });
    connect(download, &QWebEngineDownloadRequest::isFinishedChanged, this, [this, download, label, name, id] {
        if (!download->isFinished() || label.empty()) return;
        if (download->state() == QWebEngineDownloadRequest::DownloadCompleted) {
            events_.emit("download://finished", Json{{"id", id}, {"name", name}}, label);
        } else if (download->state() == QWebEngineDownloadRequest::DownloadInterrupted) {
            events_.emit("download://failed",
                         Json{{"id", id}, {"name", name}, {"reason", failureReason(download->interruptReason())}}, label);
        }
    });
    download->accept();
}

} // namespace kelvra
