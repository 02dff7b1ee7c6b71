/*
 * Turns the portal's bus calls and signals into plain calls that block and return a value.
 * select() runs CreateSession, SelectSources and Start in that order through State::request(),
 * which sends the call and then sleeps on a PortalResponse until the application's thread delivers
 * the signal. It asks offer() first, so that it requests only what the desktop supports. One
 * PortalSessionWatch per object passes the Closed signals of its sessions to the handler. Both
 * receivers live on the application's thread, so its event loop has to run while another thread
 * waits here.
 */
#include "screen/portal_screencast_linux.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QObject>
#include <QThread>
#include <QVariantMap>

#include <fcntl.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace kelvra {
namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kScreenCast = QStringLiteral("org.freedesktop.portal.ScreenCast");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");
const QString kSession = QStringLiteral("org.freedesktop.portal.Session");
// Allowed for the reply to one bus call; select() also waits this long for the Response of
// CreateSession and SelectSources, and leaves the longer dialog timeout to Start.
constexpr int kCallTimeoutMs = 30000;

std::string text(const QString& s) { return s.toStdString(); }

// Owns a QObject that lives on the application's thread: destroyed there, through its event loop;
// at the process's end, when the application object is gone, right away.
struct DeleteLater {
    void operator()(QObject* object) const {
        if (QCoreApplication::instance() != nullptr) {
            // The caller is usually another thread, and a slot of the object may be running at
            // this moment; deferring the deletion to the object's own thread keeps the two apart.
            object->deleteLater();
        } else {
            delete object;
        }
    }
};
template <typename T>
using AppObject = std::unique_ptr<T, DeleteLater>;

// Makes a receiver on the calling thread and moves it to the application's thread, where its slots
// then run. The move has to be made here, because a QObject can only be pushed away by the thread
// it currently lives on. Needs the application object.
template <typename T>
AppObject<T> makeAppObject() {
    AppObject<T> object(new T);
    object->moveToThread(QCoreApplication::instance()->thread());
    return object;
}

} // namespace

// One request's answer, received on the application's thread.
class PortalResponse final : public QObject {
    Q_OBJECT
public:
    // True at once when the answer came before the wait began, since answered_ is tested first;
    // false when the time ran out. The same test keeps a spurious wakeup from ending the wait.
    bool wait(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return answered_; });
    }
    std::uint32_t code() {
        std::lock_guard lock(mutex_);
        return code_;
    }
    QVariantMap results() {
        std::lock_guard lock(mutex_);
        return results_;
    }

public Q_SLOTS:
    // Runs on the application's thread. The code and the results change under one lock together
    // with answered_, so a waiter that wakes sees both. The SLOT() strings in request() find this
    // method by its name and parameter types at run time, so a change here has to be made there
    // too.
    void response(uint code, const QVariantMap& results) {
        std::lock_guard lock(mutex_);
        code_ = code;
        results_ = results;
        answered_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool answered_ = false;
    // Starts as a failure, so that an object without an answer reads neither as success (0) nor as
    // cancelled (1).
    std::uint32_t code_ = 2;
    QVariantMap results_;
};

// The Closed signals of sessions, received on the application's thread.
class PortalSessionWatch final : public QObject {
    Q_OBJECT
public:
    // Applies to signals that arrive later: a closed() already under way works on the copy it
    // took, so the old handler can still be running when this returns.
    void setHandler(std::function<void(const std::string&)> handler) {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }

public Q_SLOTS:
    // Takes the whole message because the signal's object path is what tells which session ended.
    void closed(const QDBusMessage& message) {
        std::function<void(const std::string&)> handler;
        {
            std::lock_guard lock(mutex_);
            handler = handler_;
        }
        if (handler) handler(text(message.path()));
    }

private:
    std::mutex mutex_; // guards handler_; never held while it runs
    std::function<void(const std::string&)> handler_;
};

struct PortalScreenCast::State {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Process-wide: a request or session path is unique to the bus name, and every table of
    // this process shares its connection.
    static inline std::atomic<std::uint32_t> tokens{0};
    AppObject<PortalSessionWatch> watch;

    // fetch_add returns the value before the addition, so the first token is "kelvra1", and two
    // threads asking together still get different ones.
    std::string nextToken() { return "kelvra" + std::to_string(tokens.fetch_add(1) + 1); }

    // The bus name in the form the portal uses inside request paths: ":1.42" becomes "1_42".
    QString senderPart() const {
        QString sender = bus.baseService();
        if (sender.startsWith(QLatin1Char(':'))) sender.remove(0, 1);
        return sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    }

    // Calls `method` with `args` (the options dictionary last, which gets the handle token) and
    // waits for its Response. Returns the results; throws PortalError on a failed call or code 2;
    // nothing when the user cancelled (code 1).
    std::optional<QVariantMap> request(const QString& method, QList<QVariant> args, QVariantMap options,
                                       std::chrono::milliseconds timeout) {
        if (!bus.isConnected()) throw PortalError("the session bus is not reachable");
        // The answer arrives through the application's event loop: waiting there would never end.
        if (QThread::currentThread() == QCoreApplication::instance()->thread()) {
            throw PortalError(text(method) + ": called on the application's thread");
        }
        // With the bus name ":1.42" and the token "kelvra7", the request object to listen on ends
        // in "/request/1_42/kelvra7".
        const QString token = QString::fromStdString(nextToken());
        options.insert(QStringLiteral("handle_token"), token);
        const QString expected = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(senderPart(), token);

        AppObject<PortalResponse> owned = makeAppObject<PortalResponse>();
        PortalResponse* answer = owned.get();
        // Every way out after the subscription goes through here, with the path subscribed at that
        // time. The receiver is given up at the end, so `answer` must not be used afterwards.
        const auto release = [&](const QString& path) {
            bus.disconnect(kService, path, kRequest, QStringLiteral("Response"), answer,
                           SLOT(response(uint, QVariantMap)));
            owned.reset();
        };
        // Subscribed before the call: the answer may come before the call's own reply.
        bus.connect(kService, expected, kRequest, QStringLiteral("Response"), answer, SLOT(response(uint, QVariantMap)));

        QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kScreenCast, method);
        args.append(options);
        call.setArguments(args);
        // This reply only names the request object; the outcome comes later as the Response
        // signal.
        const QDBusMessage reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            release(expected);
            throw PortalError(text(method) + ": " + text(reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage()));
        }
        QString path = qvariant_cast<QDBusObjectPath>(reply.arguments().constFirst()).path();
        if (path != expected) {
            // An older portal that picks its own request path: follow it.
            bus.disconnect(kService, expected, kRequest, QStringLiteral("Response"), answer,
                           SLOT(response(uint, QVariantMap)));
            bus.connect(kService, path, kRequest, QStringLiteral("Response"), answer, SLOT(response(uint, QVariantMap)));
        }
        if (!answer->wait(timeout)) {
            // Withdraws the request, so that a dialog does not stay on the screen with nobody
            // waiting for its answer.
            QDBusMessage close = QDBusMessage::createMethodCall(kService, path, kRequest, QStringLiteral("Close"));
            bus.call(close, QDBus::Block, kCallTimeoutMs);
            release(path);
            throw PortalError(text(method) + ": no answer");
        }
        // Both are copied out before release() gives up the receiver.
        const std::uint32_t code = answer->code();
        QVariantMap results = answer->results();
        release(path);
        if (code == 1) return std::nullopt;
        if (code != 0) throw PortalError(text(method) + ": the request failed");
        return results;
    }

    // Reads one number from the ScreenCast interface; nothing when the call fails or the value is
    // not a number. The reply wraps the value in a D-Bus variant, which has to be opened before
    // the conversion.
    std::optional<std::uint32_t> property(const char* name) {
        QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                           QStringLiteral("Get"));
        call.setArguments({kScreenCast, QString::fromLatin1(name)});
        // Short: a listing asks this, and a desktop without the portal must not hold it up.
        const QDBusMessage reply = bus.call(call, QDBus::Block, 3000);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
        const QVariant value = qvariant_cast<QDBusVariant>(reply.arguments().constFirst()).variant();
        bool ok = false;
        const std::uint32_t out = value.toUInt(&ok);
        if (!ok) return std::nullopt;
        return out;
    }
};

namespace {

// Reads a structure of two integers, such as a size of (1920, 1080). Structures inside a property
// dictionary arrive still packed as a QDBusArgument, so they are taken apart by hand, in the order
// they were written.
std::pair<std::int32_t, std::int32_t> pairOf(const QVariant& value) {
    std::int32_t a = 0;
    std::int32_t b = 0;
    const QDBusArgument arg = qvariant_cast<QDBusArgument>(value);
    arg.beginStructure();
    arg >> a >> b;
    arg.endStructure();
    return {a, b};
}

// Reads Start's array of (node, properties) structures. A missing or differently typed value gives
// an empty list, which select() reports as an error.
std::vector<PortalStream> streamsOf(const QVariant& value) {
    std::vector<PortalStream> out;
    const QDBusArgument arg = qvariant_cast<QDBusArgument>(value);
    if (arg.currentType() != QDBusArgument::ArrayType) return out;
    arg.beginArray();
    while (!arg.atEnd()) {
        PortalStream stream;
        QVariantMap props;
        arg.beginStructure();
        arg >> stream.node >> props;
        arg.endStructure();
        // An absent property converts to 0, the header's value for a type the portal does not
        // name.
        stream.sourceType = props.value(QStringLiteral("source_type")).toUInt();
        if (props.contains(QStringLiteral("size"))) {
            const auto [w, h] = pairOf(props.value(QStringLiteral("size")));
            stream.width = w;
            stream.height = h;
        }
        if (props.contains(QStringLiteral("position"))) stream.position = pairOf(props.value(QStringLiteral("position")));
        out.push_back(stream);
    }
    arg.endArray();
    return out;
}

} // namespace

// The application object is tested before makeAppObject(), which dereferences it to find the
// thread.
PortalScreenCast::PortalScreenCast() : state_(std::make_unique<State>()) {
    if (QCoreApplication::instance() == nullptr) throw PortalError("no application object");
    state_->watch = makeAppObject<PortalSessionWatch>();
}

// Defined here because the unique_ptr can only destroy State where that type is complete.
PortalScreenCast::~PortalScreenCast() = default;

// The source types decide whether there is a portal at all. The cursor modes are asked only after
// that answer, so a desktop that stays silent costs one timeout and not two; unknown modes count
// as none.
std::optional<PortalOffer> PortalScreenCast::offer() {
    if (!state_->bus.isConnected()) return std::nullopt;
    const std::optional<std::uint32_t> types = state_->property("AvailableSourceTypes");
    if (!types) return std::nullopt;
    PortalOffer offer;
    offer.sourceTypes = *types;
    offer.cursorModes = state_->property("AvailableCursorModes").value_or(0);
    return offer;
}

// Once the session exists, a cancel or a PortalError closes it before leaving, so the caller has a
// session to end only when it gets a selection.
std::optional<PortalSelection> PortalScreenCast::select(std::uint32_t types, const std::string& restoreToken,
                                                        std::chrono::milliseconds dialogTimeout) {
    State& s = *state_;
    const std::optional<PortalOffer> offered = offer();
    if (!offered) throw PortalError("the desktop offers no screen casts");
    const std::chrono::milliseconds quick(kCallTimeoutMs);

    QVariantMap create;
    // Names the session object, apart from the request's own token: the first select() of a
    // process uses "kelvra1" here and "kelvra2" for the CreateSession request.
    create.insert(QStringLiteral("session_handle_token"), QString::fromStdString(s.nextToken()));
    const std::optional<QVariantMap> created = s.request(QStringLiteral("CreateSession"), {}, create, quick);
    if (!created) return std::nullopt;
    const QString session = created->value(QStringLiteral("session_handle")).toString();
    if (session.isEmpty()) throw PortalError("CreateSession: no session handle");
    // Subscribed before the session can end.
    s.bus.connect(kService, session, kSession, QStringLiteral("Closed"), s.watch.get(), SLOT(closed(QDBusMessage)));

    try {
        QVariantMap select;
        // Keeps only kinds the desktop has: asking for monitors and windows (3) where only
        // monitors (1) are offered sends 1.
        select.insert(QStringLiteral("types"), QVariant::fromValue<uint>(types & offered->sourceTypes));
        select.insert(QStringLiteral("multiple"), false);
        // Mode 2 draws the pointer into the picture. The portal refuses a mode it did not
        // advertise, so elsewhere the option is left out and its default applies.
        if ((offered->cursorModes & 2U) != 0) select.insert(QStringLiteral("cursor_mode"), QVariant::fromValue<uint>(2));
        // 2 asks to keep the choice until the user revokes it; without this option Start hands out
        // no restore token.
        select.insert(QStringLiteral("persist_mode"), QVariant::fromValue<uint>(2));
        if (!restoreToken.empty()) select.insert(QStringLiteral("restore_token"), QString::fromStdString(restoreToken));
        const QVariant handle = QVariant::fromValue(QDBusObjectPath(session));
        if (!s.request(QStringLiteral("SelectSources"), {handle}, select, quick)) {
            close(text(session));
            return std::nullopt;
        }
        // Here the user decides, so this step gets the caller's timeout.
        const std::optional<QVariantMap> started =
            s.request(QStringLiteral("Start"), {handle, QString()}, QVariantMap(), dialogTimeout);
        if (!started) {
            close(text(session));
            return std::nullopt;
        }
        PortalSelection selection;
        selection.session = text(session);
        selection.streams = streamsOf(started->value(QStringLiteral("streams")));
        // The portal's tokens work once: this new one has to replace the one passed in for the
        // next restore.
        selection.restoreToken = text(started->value(QStringLiteral("restore_token")).toString());
        if (selection.streams.empty()) {
            close(selection.session);
            throw PortalError("Start: no stream");
        }
        return selection;
    } catch (const PortalError&) {
        // The caller never learns this session's path when an exception leaves, so nobody else
        // could end it.
        close(text(session));
        throw;
    }
}

// The descriptor comes in the method's own reply and not through a Response signal, so this
// bypasses request() and needs no event loop.
int PortalScreenCast::openPipeWireRemote(const std::string& session) {
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kScreenCast, QStringLiteral("OpenPipeWireRemote"));
    call.setArguments({QVariant::fromValue(QDBusObjectPath(QString::fromStdString(session))), QVariantMap()});
    const QDBusMessage reply = state_->bus.call(call, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        throw PortalError("OpenPipeWireRemote: " + text(reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage()));
    }
    const QDBusUnixFileDescriptor fd = qvariant_cast<QDBusUnixFileDescriptor>(reply.arguments().constFirst());
    if (!fd.isValid()) throw PortalError("OpenPipeWireRemote: no descriptor");
    // The message's descriptor closes with it: a copy of our own.
    const int own = ::fcntl(fd.fileDescriptor(), F_DUPFD_CLOEXEC, 0);
    if (own < 0) throw PortalError("OpenPipeWireRemote: cannot keep the descriptor");
    return own;
}

// Unsubscribes first, so that ending a session ourselves is not reported to the handler as the
// desktop's doing. The reply is not looked at, which is why a session already gone passes quietly.
void PortalScreenCast::close(const std::string& session) {
    const QString path = QString::fromStdString(session);
    state_->bus.disconnect(kService, path, kSession, QStringLiteral("Closed"), state_->watch.get(), SLOT(closed(QDBusMessage)));
    QDBusMessage call = QDBusMessage::createMethodCall(kService, path, kSession, QStringLiteral("Close"));
    state_->bus.call(call, QDBus::Block, kCallTimeoutMs);
}

void PortalScreenCast::setSessionClosedHandler(std::function<void(const std::string& session)> handler) {
    state_->watch->setHandler(std::move(handler));
}

} // namespace kelvra

#include "portal_screencast_linux.moc"
