/*
 * Turns shortcut registrations into D-Bus calls to the desktop portal, and the portal's signals
 * back into listener calls. PortalShortcutBackend::grab sends CreateSession and then BindShortcuts
 * through State::request, which sleeps on a condition variable until the signal thread has stored
 * the matching Response. What the portal sends enters at PortalSignals::onSignal and is sorted by
 * State::received, which either files an answer or checks the session table and tells the
 * callbacks. Both sides share that table and the answers under one mutex. The signal thread has to
 * run before the first request and stops before the sessions are closed.
 */
#include "services/global_shortcut_portal.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QList>
#include <QObject>
#include <QThread>
#include <QVariantMap>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <optional>
#include <set>
#include <utility>

namespace kelvra {
namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kShortcutsInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString kRequestInterface = QStringLiteral("org.freedesktop.portal.Request");
const QString kSessionInterface = QStringLiteral("org.freedesktop.portal.Session");
// One slot takes the whole message for every subscription, so connect and disconnect name the same
// string and received does the sorting.
const char* const kReceiverSlot = SLOT(onSignal(QDBusMessage));

constexpr std::chrono::seconds kCreateTimeout{10};
// Binding may show the desktop's dialog, where the user takes their time.
constexpr std::chrono::seconds kBindTimeout{60};

// One entry of the portal's a(sa{sv}) shortcut lists.
struct PortalShortcut {
    QString id;
    QVariantMap properties;
};

} // namespace
} // namespace kelvra

// The macro specialises a Qt template in the global namespace, which is why both namespaces are
// closed above and opened again below.
Q_DECLARE_METATYPE(kelvra::PortalShortcut)

namespace kelvra {
namespace {

// The order of the two fields makes the D-Bus type (sa{sv}); qDBusRegisterMetaType runs this
// operator to learn that signature.
QDBusArgument& operator<<(QDBusArgument& out, const PortalShortcut& shortcut) {
    out.beginStructure();
    out << shortcut.id << shortcut.properties;
    out.endStructure();
    return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, PortalShortcut& shortcut) {
    in.beginStructure();
    in >> shortcut.id >> shortcut.properties;
    in.endStructure();
    return in;
}

// The trigger a shortcut entry of the portal describes; nothing when it gives none.
std::optional<std::string> triggerOf(const PortalShortcut& shortcut) {
    // A missing property gives an invalid QVariant and so an empty string, which counts the same
    // as a text of blanks: no trigger.
    const QString text = shortcut.properties.value(QStringLiteral("trigger_description")).toString().trimmed();
    if (text.isEmpty()) return std::nullopt;
    return text.toStdString();
}

void registerTypes() {
    static std::once_flag once;
    std::call_once(once, [] {
        qDBusRegisterMetaType<PortalShortcut>();
        qDBusRegisterMetaType<QList<PortalShortcut>>();
    });
}

// Puts kShortcutsUnavailable in front of the reason, so each ShortcutError thrown by this backend
// starts with the same text.
std::string unavailable(const std::string& why) { return std::string(kShortcutsUnavailable) + ": " + why; }

std::optional<std::string> keyName(std::string_view code) {
    // Letters become lower-case symbols, KeyA giving "a"; Shift travels separately as a modifier
    // in portalTrigger.
    if (code.size() == 4 && code.substr(0, 3) == "Key" && code[3] >= 'A' && code[3] <= 'Z')
        return std::string(1, static_cast<char>(code[3] - 'A' + 'a'));
    if (code.size() == 6 && code.substr(0, 5) == "Digit" && code[5] >= '0' && code[5] <= '9')
        return std::string(1, code[5]);
    if (code.size() == 7 && code.substr(0, 6) == "Numpad" && code[6] >= '0' && code[6] <= '9')
        return "KP_" + std::string(1, code[6]);
    // The whole rest has to be a number from 1 to 24: F13 passes unchanged, while F25 and F5x go
    // on to the table, match nothing there and end as nullopt.
    if (code.size() >= 2 && code[0] == 'F') {
        unsigned n = 0;
        const auto [end, ec] = std::from_chars(code.data() + 1, code.data() + code.size(), n);
        if (ec == std::errc() && end == code.data() + code.size() && n >= 1 && n <= 24) return std::string(code);
    }
    // Key symbol names as xkbcommon spells them.
    static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
        {"Backquote", "grave"},       {"Minus", "minus"},         {"Equal", "equal"},
        {"BracketLeft", "bracketleft"}, {"BracketRight", "bracketright"}, {"Backslash", "backslash"},
        {"Semicolon", "semicolon"},   {"Quote", "apostrophe"},    {"Comma", "comma"},
        {"Period", "period"},         {"Slash", "slash"},         {"IntlBackslash", "less"},
        {"Space", "space"},           {"Tab", "Tab"},             {"Enter", "Return"},
        {"Escape", "Escape"},         {"Backspace", "BackSpace"}, {"Insert", "Insert"},
        {"Delete", "Delete"},         {"Home", "Home"},           {"End", "End"},
        {"PageUp", "Prior"},          {"PageDown", "Next"},       {"ArrowUp", "Up"},
        {"ArrowDown", "Down"},        {"ArrowLeft", "Left"},      {"ArrowRight", "Right"},
        {"Pause", "Pause"},           {"ScrollLock", "Scroll_Lock"}, {"PrintScreen", "Print"},
        {"ContextMenu", "Menu"},      {"NumpadAdd", "KP_Add"},    {"NumpadSubtract", "KP_Subtract"},
        {"NumpadMultiply", "KP_Multiply"}, {"NumpadDivide", "KP_Divide"}, {"NumpadDecimal", "KP_Decimal"},
        {"NumpadEnter", "KP_Enter"},
    };
    for (const auto& [web, name] : kNamed) {
        if (web == code) return std::string(name);
    }
    return std::nullopt;
}

} // namespace

std::string portalTrigger(const ShortcutKey& key) {
    // Modifiers come in a fixed order ahead of the key: control and shift with Digit5 give
    // CTRL+SHIFT+5. A code that keyName doesn't know is passed on as it is, leaving the desktop to
    // judge what is only a preferred trigger.
    std::string out;
    if (key.control) out += "CTRL+";
    if (key.alt) out += "ALT+";
    if (key.shift) out += "SHIFT+";
    if (key.super) out += "LOGO+";
    return out + keyName(key.code).value_or(key.code);
}

// Receives the portal's signals on the "global-shortcut" thread.
class PortalSignals : public QObject {
    Q_OBJECT
public:
    explicit PortalSignals(std::weak_ptr<PortalShortcutBackend::State> state) : state_(std::move(state)) {}
public slots:
    void onSignal(const QDBusMessage& message);

private:
    // Weak because State owns the receiver: a shared pointer here would form a cycle and neither
    // would be freed.
    std::weak_ptr<PortalShortcutBackend::State> state_;
};

struct PortalShortcutBackend::State {
    struct Answer {
        // Anything but zero is a failure to grab, so an Answer nobody filled in doesn't read as
        // success.
        std::uint32_t code = 2;
        QVariantMap results;
    };
    struct Session {
        QString path;
        // Last state told to the listener; received drops a signal that wouldn't change it.
        bool held = false;
        std::optional<std::string> trigger; // as the desktop describes it
    };

    Listener listener;
    TriggerChanged triggerChanged; // guarded by mutex (set after the signals' thread started)
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The "global-shortcut" thread and the receiver of the portal's signals living there.
    std::unique_ptr<QThread> thread;
    std::unique_ptr<PortalSignals> receiver;
    QString requestPrefix; // where this connection's requests live

    std::mutex mutex; // guards answers and sessions; never held across a D-Bus call or the listener
    // Signalled after each stored Response; waiters look for their own path, so several requests
    // may wait at once.
    std::condition_variable answered;
    std::map<QString, Answer> answers;       // request path → its Response
    std::map<std::string, Session> sessions; // shortcut → its portal session

    static QString token() {
        static std::atomic<unsigned> issued{0}; // unique across the backends of the process
        // The seventh token of process 4242 is kelvra_4242_7. The atomic increment gives each
        // caller its own number, whatever the thread.
        return QStringLiteral("kelvra_%1_%2").arg(QCoreApplication::applicationPid()).arg(++issued);
    }

    // Calls `method` of the GlobalShortcuts interface and waits for its Response.
    std::optional<Answer> request(const QString& method, QList<QVariant> arguments, QVariantMap options,
                                  std::chrono::seconds timeout) {
        // The result is empty when the call fails, its reply has no arguments or no Response comes
        // in time; a refusal by the desktop does come back, as an Answer with a non-zero code.
        // Must not run on the signal thread, which has to stay free to deliver the Response being
        // waited for.
        const QString handleToken = token();
        const QString expected = requestPrefix + handleToken;
        options.insert(QStringLiteral("handle_token"), handleToken);
        arguments.append(options);
        // Listened for before asking (the portal answers at the path the token names), so that the
        // answer cannot come first.
        listenForAnswer(expected, true);
        // Ends the subscription on every way out. Being declared before the lock below, it is
        // destroyed after it, so the D-Bus work of disconnecting happens with the mutex free.
        struct Unlisten {
            State& state;
            QString path;
            ~Unlisten() { state.listenForAnswer(path, false); }
        } unlisten{*this, expected};
        QDBusMessage call = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kShortcutsInterface, method);
        call.setArguments(arguments);
        const QDBusMessage reply = bus.call(call, QDBus::Block, 10000);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
        const QString path = qvariant_cast<QDBusObjectPath>(reply.arguments().constFirst()).path();
        // The Response may already be in the map by now; wait_for tests the predicate before
        // sleeping, so an early answer is taken at once.
        std::unique_lock lock(mutex);
        const bool got = answered.wait_for(lock, timeout, [&] { return answers.contains(path); });
        if (!got) {
            answers.erase(path);
            return std::nullopt;
        }
        Answer answer = std::move(answers[path]);
        answers.erase(path);
        if (path != expected) answers.erase(expected);
        return answer;
    }

    void listenForAnswer(const QString& path, bool on) {
        const QString member = QStringLiteral("Response");
        if (on) {
            bus.connect(kPortalService, path, kRequestInterface, member, receiver.get(), kReceiverSlot);
        } else {
            bus.disconnect(kPortalService, path, kRequestInterface, member, receiver.get(), kReceiverSlot);
        }
    }

    // Blocks the caller for up to five seconds and ignores the reply; its callers have taken the
    // session out of the table beforehand.
    void closeSession(const QString& path) {
        bus.call(QDBusMessage::createMethodCall(kPortalService, path, kSessionInterface, QStringLiteral("Close")),
                 QDBus::Block, 5000);
    }

    // Runs on the signal thread. The interface and member decide the branch, and messages with
    // fewer than two arguments are dropped before any argument is read.
    void received(const QDBusMessage& message) {
        const QList<QVariant> args = message.arguments();
        if (message.interface() == kRequestInterface && message.member() == QStringLiteral("Response")) {
            if (!message.path().startsWith(requestPrefix) || args.size() < 2) return;
            Answer answer;
            answer.code = args.at(0).toUInt();
            answer.results = qdbus_cast<QVariantMap>(args.at(1));
            {
                std::lock_guard lock(mutex);
                answers[message.path()] = std::move(answer);
            }
            answered.notify_all();
            return;
        }
        if (message.interface() != kShortcutsInterface || args.size() < 2) return;
        if (message.member() == QStringLiteral("ShortcutsChanged")) {
            const QString sessionPath = qvariant_cast<QDBusObjectPath>(args.at(0)).path();
            const auto given = qdbus_cast<QList<PortalShortcut>>(args.at(1));
            std::vector<std::string> changed;
            TriggerChanged tell;
            {
                std::lock_guard lock(mutex);
                for (const PortalShortcut& s : given) {
                    const auto it = sessions.find(s.id.toStdString());
                    // The id alone isn't enough: after a shortcut is dropped and registered again,
                    // a late signal of its old session carries the same id but another path.
                    if (it == sessions.end() || it->second.path != sessionPath) continue;
                    std::optional<std::string> trigger = triggerOf(s);
                    if (trigger == it->second.trigger) continue;
                    it->second.trigger = std::move(trigger);
                    changed.push_back(it->first);
                }
                tell = triggerChanged;
            }
            // Called from a copy with the mutex free, since the callback may well ask for
            // trigger(), which locks the same non-recursive mutex.
            if (tell) {
                for (const std::string& shortcut : changed) tell(shortcut);
            }
            return;
        }
        const bool pressed = message.member() == QStringLiteral("Activated");
        if (!pressed && message.member() != QStringLiteral("Deactivated")) return;
        const QString sessionPath = qvariant_cast<QDBusObjectPath>(args.at(0)).path();
        const std::string id = args.at(1).toString().toStdString();
        {
            std::lock_guard lock(mutex);
            const auto it = sessions.find(id);
            // Besides unknown and outdated sessions this stops repeats: a second Activated while
            // held, or a Deactivated with no Activated before it.
            if (it == sessions.end() || it->second.path != sessionPath || it->second.held == pressed) return;
            it->second.held = pressed;
        }
        listener(id, pressed ? ShortcutState::Pressed : ShortcutState::Released);
    }
};

void PortalSignals::onSignal(const QDBusMessage& message) {
    if (const auto state = state_.lock()) state->received(message);
}

namespace {

// Subscribes (or unsubscribes) the receiver to the portal's answers and key signals.
bool subscribe(QDBusConnection& bus, PortalSignals* receiver, bool on) {
    struct Match {
        QString path, interface, member;
    };
    const Match matches[] = {{kPortalPath, kShortcutsInterface, QStringLiteral("Activated")},
                             {kPortalPath, kShortcutsInterface, QStringLiteral("Deactivated")},
                             {kPortalPath, kShortcutsInterface, QStringLiteral("ShortcutsChanged")}};
    bool ok = true;
    for (const Match& m : matches) {
        // connect stands to the left of && so that every signal is tried even after one has
        // failed.
        ok = (on ? bus.connect(kPortalService, m.path, m.interface, m.member, receiver, kReceiverSlot)
                 : bus.disconnect(kPortalService, m.path, m.interface, m.member, receiver, kReceiverSlot)) &&
             ok;
    }
    return ok;
}

// Stops the signals before anything else goes: after this no listener call is running or to come.
void stopSignals(PortalShortcutBackend::State& state) {
    if (!state.thread) return;
    subscribe(state.bus, state.receiver.get(), false);
    // quit ends the event loop and wait returns once a slot that is still running has finished;
    // only then may the receiver be deleted from this thread.
    state.thread->quit();
    state.thread->wait();
    state.thread.reset();
    state.receiver.reset();
}

} // namespace

PortalShortcutBackend::PortalShortcutBackend(Listener listener) : state_(std::make_shared<State>()) {
    registerTypes();
    state_->listener = std::move(listener);
    QDBusConnection& bus = state_->bus;
    if (!bus.isConnected()) throw ShortcutError(unavailable("нет сеансовой шины D-Bus"));
    // The portal exports the interface only when a backend of the desktop implements it.
    QDBusMessage get = QDBusMessage::createMethodCall(kPortalService, kPortalPath,
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << kShortcutsInterface << QStringLiteral("version");
    const QDBusMessage version = bus.call(get, QDBus::Block, 5000);
    // Only the kind of the reply counts: a version of whatever value proves that the interface is
    // there.
    if (version.type() != QDBusMessage::ReplyMessage) {
        throw ShortcutError(unavailable("рабочий стол не предоставляет глобальные сочетания клавиш"));
    }
    // The portal builds request paths from the caller's unique name, without the colon and with
    // dots turned to underscores: :1.42 gives /org/freedesktop/portal/desktop/request/1_42/.
    // State::request appends its token to predict the full path.
    state_->requestPrefix = QStringLiteral("/org/freedesktop/portal/desktop/request/") +
                            bus.baseService().mid(1).replace(QLatin1Char('.'), QLatin1Char('_')) +
                            QLatin1Char('/');

    state_->thread = std::make_unique<QThread>();
    state_->thread->setObjectName(QStringLiteral("global-shortcut"));
    state_->receiver = std::make_unique<PortalSignals>(state_);
    state_->receiver->moveToThread(state_->thread.get());
    state_->thread->start();
    if (!subscribe(bus, state_->receiver.get(), true)) {
        // A constructor that throws gets no destructor call, and destroying a QThread that still
        // runs aborts the program.
        stopSignals(*state_);
        throw ShortcutError(unavailable("не удалось подписаться на сигналы портала"));
    }
}

PortalShortcutBackend::~PortalShortcutBackend() {
    stopSignals(*state_);
    // Paths are copied out because closing a session is a blocking call, made with the mutex free.
    std::vector<QString> open;
    {
        std::lock_guard lock(state_->mutex);
        for (const auto& [shortcut, session] : state_->sessions) open.push_back(session.path);
        state_->sessions.clear();
    }
    for (const QString& path : open) state_->closeSession(path);
}

// Makes two portal requests in a row, so it may block for over a minute while the user reads a
// dialog. A failure to bind undoes the session before throwing.
void PortalShortcutBackend::grab(const std::string& shortcut, const ShortcutKey& key) {
    State& state = *state_;
    const QString id = QString::fromStdString(shortcut);
    const std::string refused = unavailable("рабочий стол не дал занять клавишу «" + shortcut + "»");

    const auto created = state.request(QStringLiteral("CreateSession"), {},
                                       {{QStringLiteral("session_handle_token"), state.token()}}, kCreateTimeout);
    if (!created || created->code != 0) throw ShortcutError(refused);
    const QVariant handle = created->results.value(QStringLiteral("session_handle"));
    // A string in this version of the interface, an object path in some services.
    const QString session = handle.metaType() == QMetaType::fromType<QDBusObjectPath>()
                                ? qvariant_cast<QDBusObjectPath>(handle).path()
                                : handle.toString();
    // Results without a session_handle give an invalid QVariant, whose text is empty.
    if (session.isEmpty()) throw ShortcutError(refused);
    {
        // Known before binding: the desktop may report the key as soon as it is bound.
        std::lock_guard lock(state.mutex);
        state.sessions[shortcut] = State::Session{session, false, std::nullopt};
    }

    const QList<PortalShortcut> wanted{
        {id,
         {{QStringLiteral("description"), QStringLiteral("Kelvra Zav: кнопка рации")},
          {QStringLiteral("preferred_trigger"), QString::fromStdString(portalTrigger(key))}}}};
    const auto bound = state.request(
        QStringLiteral("BindShortcuts"),
        {QVariant::fromValue(QDBusObjectPath(session)), QVariant::fromValue(wanted), QString()}, {}, kBindTimeout);
    bool ok = bound && bound->code == 0;
    if (ok) {
        const QList<PortalShortcut> given =
            qdbus_cast<QList<PortalShortcut>>(bound->results.value(QStringLiteral("shortcuts")));
        const auto ours = std::find_if(given.begin(), given.end(), [&](const PortalShortcut& s) { return s.id == id; });
        // Code zero isn't enough: the portal answers with the shortcuts it bound, and ours has to
        // be among them.
        ok = ours != given.end();
        if (ok) {
            std::lock_guard lock(state.mutex);
            const auto it = state.sessions.find(shortcut);
            // A ShortcutsChanged that came first knows better.
            if (it != state.sessions.end() && !it->second.trigger) it->second.trigger = triggerOf(*ours);
        }
    }
    // Covers a timeout, a refusal and a missing entry alike. The entry goes before the session is
    // closed, so signals still on their way are ignored.
    if (!ok) {
        {
            std::lock_guard lock(state.mutex);
            state.sessions.erase(shortcut);
        }
        state.closeSession(session);
        throw ShortcutError(refused);
    }
}

std::optional<std::string> PortalShortcutBackend::trigger(const std::string& shortcut) {
    std::lock_guard lock(state_->mutex);
    const auto it = state_->sessions.find(shortcut);
    if (it == state_->sessions.end()) return std::nullopt;
    return it->second.trigger;
}

void PortalShortcutBackend::setTriggerChanged(TriggerChanged changed) {
    // received copies the callback under this mutex, so a replacement counts from the next
    // ShortcutsChanged it handles.
    std::lock_guard lock(state_->mutex);
    state_->triggerChanged = std::move(changed);
}

void PortalShortcutBackend::ungrab(const std::string& shortcut) {
    QString session;
    {
        std::lock_guard lock(state_->mutex);
        const auto it = state_->sessions.find(shortcut);
        if (it == state_->sessions.end()) return;
        session = it->second.path;
        // Erased before the blocking Close, so received ignores whatever the session still sends,
        // the release of a held key included.
        state_->sessions.erase(it);
    }
    state_->closeSession(session);
}

} // namespace kelvra

#include "global_shortcut_portal.moc"
