// The save dialog. Where a desktop portal runs (org.freedesktop.portal.Desktop owned on the session
// bus, with a file chooser), its SaveFile dialog, which is the desktop's own and works inside a
// sandbox; otherwise Qt's own file dialog, in Russian through the application's translations. Either
// is modal to the window whose page asked and starts in the proposed folder with the proposed name.
#include "shell/downloads.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QUrl>
#include <QWidget>

namespace kelvra {
namespace {

const QString kPortal = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kFileChooser = QStringLiteral("org.freedesktop.portal.FileChooser");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");
const QString kTitle = QStringLiteral("Сохранить файл");
constexpr int kAskMs = 2000; // a portal that does not answer a property read counts as none

bool portalFileChooserRuns(QDBusConnection& bus) {
    if (!bus.isConnected() || bus.interface() == nullptr) return false;
    if (!bus.interface()->isServiceRegistered(kPortal)) return false; // not started for us: none runs
    QDBusMessage get = QDBusMessage::createMethodCall(kPortal, kPortalPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << kFileChooser << QStringLiteral("version");
    const QDBusReply<QDBusVariant> version = bus.call(get, QDBus::Block, kAskMs);
    return version.isValid() && version.value().variant().toUInt() >= 1;
}

// Receives the portal's answer to one request.
class PortalAnswer final : public QObject {
    Q_OBJECT
public:
    QEventLoop loop;
    std::optional<QString> path;

public Q_SLOTS:
    void response(uint code, const QVariantMap& results) {
        if (code == 0) {
            const QStringList uris = results.value(QStringLiteral("uris")).toStringList();
            if (!uris.isEmpty()) {
                const QUrl url(uris.front());
                if (url.isLocalFile()) path = url.toLocalFile();
            }
        }
        loop.quit();
    }
};

// Nothing when the portal could not be asked (the caller falls back to Qt's dialog); an empty
// string when the user cancelled.
std::optional<QString> askPortal(QDBusConnection& bus, QWidget* parent, const QString& proposed) {
    const QString token = QStringLiteral("kelvra%1").arg(QRandomGenerator::system()->generate());
    QString sender = bus.baseService().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    const QString requestPath = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);

    PortalAnswer answer;
    // Subscribed before asking, so that an answer coming at once is not missed.
    if (!bus.connect(kPortal, requestPath, kRequest, QStringLiteral("Response"), &answer,
                     SLOT(response(uint, QVariantMap))))
        return std::nullopt;
    const QFileInfo info(proposed);
    QByteArray folder = info.absolutePath().toUtf8();
    folder.append('\0'); // the portal wants a NUL-terminated byte string
    QVariantMap options{{QStringLiteral("handle_token"), token},
                        {QStringLiteral("modal"), true},
                        {QStringLiteral("current_name"), info.fileName()},
                        {QStringLiteral("current_folder"), folder}};
    const QString parentWindow =
        parent == nullptr ? QString() : QStringLiteral("x11:%1").arg(static_cast<qulonglong>(parent->winId()), 0, 16);
    QDBusMessage call = QDBusMessage::createMethodCall(kPortal, kPortalPath, kFileChooser, QStringLiteral("SaveFile"));
    call << parentWindow << kTitle << options;
    const QDBusReply<QDBusObjectPath> handle = bus.call(call, QDBus::Block, kAskMs);
    if (!handle.isValid()) {
        bus.disconnect(kPortal, requestPath, kRequest, QStringLiteral("Response"), &answer,
                       SLOT(response(uint, QVariantMap)));
        return std::nullopt;
    }
    // A portal that ends meanwhile answers nothing: that counts as cancelled.
    QDBusServiceWatcher gone(kPortal, bus, QDBusServiceWatcher::WatchForUnregistration);
    QObject::connect(&gone, &QDBusServiceWatcher::serviceUnregistered, &answer.loop, &QEventLoop::quit);
    answer.loop.exec();
    bus.disconnect(kPortal, requestPath, kRequest, QStringLiteral("Response"), &answer, SLOT(response(uint, QVariantMap)));
    return answer.path.value_or(QString());
}

std::optional<QString> askQt(QWidget* parent, const QString& proposed) {
    QFileDialog dialog(parent, kTitle, proposed);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.selectFile(proposed);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty()) return std::nullopt;
    return chosen.front();
}

} // namespace

std::optional<QString> askWhereToSave(QWidget* parent, const QString& proposed) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (portalFileChooserRuns(bus)) {
        if (const std::optional<QString> chosen = askPortal(bus, parent, proposed)) {
            if (chosen->isEmpty()) return std::nullopt;
            return chosen;
        }
    }
    return askQt(parent, proposed);
}

} // namespace kelvra

#include "save_dialog_linux.moc"
