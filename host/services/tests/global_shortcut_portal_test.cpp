// The portal backend of the global shortcuts through the real xdg-desktop-portal service on a
// private session bus, with the Wayland test session's portal backend behind it
// (scripts/lib/wayland/test-portal.py; tests/portal/*/ say which of its interfaces the service uses).
#include "services/global_shortcut_portal.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Runs PortalShortcutBackend against a real xdg-desktop-portal process on a private bus, and plays
// the desktop's part through a scripted backend. The bus and that backend live for the whole
// suite, while the portal is started in each test that needs it with a chosen set of interfaces.
// The control and press helpers tell the scripted backend to refuse, assign or reassign triggers
// and to press keys. Its replies and the events gathered by the listener are then compared with
// what was bound. The bus address must be in the environment before the first use of the session
// bus connection.
extern char** environ;

namespace kelvra {
namespace {

using namespace std::chrono_literals;

// Holds one subfolder for each backend set; startPortal picks one by name.
const std::string kBackendDir = KELVRA_PORTAL_TEST_BACKEND;
// The bus name of the scripted backend, used both to see that it is up and to address control
// calls.
const QString kBackendName = QStringLiteral("org.freedesktop.impl.portal.desktop.kelvra");

// Starts a program with stdout and stderr appended to log and returns its pid, which the caller
// must hand to stop. The entries of extraEnv come before the inherited ones, so a getenv lookup,
// which takes the first match, sees the override.
pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, const std::string& log) {
    std::vector<std::string> envStrings(extraEnv);
    for (char** e = environ; *e != nullptr; ++e) envStrings.emplace_back(*e);
    std::vector<char*> env;
    // These pointers refer into envStrings, so they are taken only after it has stopped growing; a
    // later reallocation would leave them dangling.
    for (auto& e : envStrings) env.push_back(e.data());
    env.push_back(nullptr);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Runs after the open above, since it copies the descriptor that now points at the log.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    // Failure is reported through the returned error number, not through errno or a negative pid.
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

void stop(pid_t& pid) {
    // kill with 0 or -1 would signal the whole process group or every process it may reach, so an
    // unset pid must stop here. Setting the pid to -1 afterwards makes a second stop harmless.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    // Reaps a child started by start. The bus daemon has detached itself and is not a child, so
    // for it waitpid returns at once with an error.
    waitpid(pid, nullptr, 0);
    pid = -1;
}

// Asks the bus itself, which does not start the named service as a call to that service might. An
// invalid reply counts as no owner, so callers can simply poll.
bool hasOwner(const QString& name) {
    const QDBusReply<bool> reply = QDBusConnection::sessionBus().interface()->call(QStringLiteral("NameHasOwner"), name);
    return reply.isValid() && reply.value();
}

template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        // The limit is checked only after the condition has failed, so a condition that already
        // holds succeeds whatever the limit is.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

QDBusMessage control(const QString& method, const QVariantList& args = {}) {
    QDBusMessage call = QDBusMessage::createMethodCall(kBackendName, QStringLiteral("/org/kelvra/TestPortal"),
                                                       QStringLiteral("org.kelvra.TestPortal"), method);
    call.setArguments(args);
    // Blocks for up to 5 s. A failure comes back as an error message, not an exception, so a
    // caller that cares has to look at the reply.
    return QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
}

// Returns the number the backend answers with: the tests expect 1 while the shortcut is bound and
// 0 once its session is closed. A reply without arguments also reads as 0.
unsigned press(const char* method, const std::string& id) {
    const QDBusMessage reply = control(QString::fromLatin1(method), {QString::fromStdString(id)});
    return reply.arguments().isEmpty() ? 0U : reply.arguments().constFirst().toUInt();
}

// One private bus for the whole suite (the process's session bus connection is made once); the
// portal service is started per test with the backend set it is to offer.
class PortalShortcuts : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/kelvra-portal-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // With --fork the launched command exits after printing, so the pipe yields two lines,
        // first the address and then the daemon's pid. The reads below depend on that order.
        FILE* out = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
        ASSERT_NE(out, nullptr);
        char line[512] = {};
        ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
        std::string address(line);
        // Strips the trailing newline, which would otherwise become part of the address.
        address.erase(address.find_last_not_of('\n') + 1);
        ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
        busPid_ = std::atoi(line);
        pclose(out);
        // Has to happen before the first hasOwner call, because that call opens the process's one
        // session bus connection.
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        // xdg-desktop-portal uses the desktop's name when it chooses backends, and inherits this
        // value through start.
        setenv("XDG_CURRENT_DESKTOP", "kelvra-test", 1);
        setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
        backendPid_ = start({"/usr/bin/python3", KELVRA_TEST_PORTAL_SCRIPT}, {}, dir_ + "/backend.log");
        ASSERT_TRUE(waitUntil([] { return hasOwner(kBackendName); }))
            << "test backend did not start";
        // The session bus connection delivers signals once the main thread's event loop has run.
        QCoreApplication::processEvents();
    }
    // The backend goes before the bus it is connected to, and the folder holding the logs goes
    // last.
    static void TearDownTestSuite() {
        stop(backendPid_);
        stop(busPid_);
        std::filesystem::remove_all(dir_);
    }

    void startPortal(const std::string& backends) {
        portalPid_ = start({"/usr/libexec/xdg-desktop-portal", "-r", "-v"},
                           {"XDG_DESKTOP_PORTAL_DIR=" + kBackendDir + "/" + backends}, dir_ + "/portal.log");
        // Waiting for the name keeps a test from calling the portal before it can answer.
        ASSERT_TRUE(waitUntil([] { return hasOwner(QStringLiteral("org.freedesktop.portal.Desktop")); }))
            << "portal service did not start";
    }
    void TearDown() override {
        // The scripted backend outlives the test, so its refusal and assigned trigger are reset
        // here or they would leak into the next one.
        control(QStringLiteral("Refuse"), {false});
        control(QStringLiteral("Assign"), {QString()});
        stop(portalPid_);
        // Waits until the name is free. Otherwise the next startPortal could take the old owner
        // for the new service and go on too early.
        waitUntil([] { return !hasOwner(QStringLiteral("org.freedesktop.portal.Desktop")); });
    }

    // Collects shortcut events under a mutex, so they may arrive on another thread while the test
    // waits. The listener captures this object, so it must outlive the backend; the tests declare
    // it first.
    struct Events {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::pair<std::string, ShortcutState>> seen;
        ShortcutBackend::Listener listener() {
            return [this](const std::string& shortcut, ShortcutState state) {
                {
                    std::lock_guard lock(mutex);
                    seen.emplace_back(shortcut, state);
                }
                changed.notify_all();
            };
        }
        // Waits until at least count events have arrived in total, not count new ones, and gives
        // false after 10 s.
        bool waitFor(std::size_t count) {
            std::unique_lock lock(mutex);
            return changed.wait_for(lock, 10s, [&] { return seen.size() >= count; });
        }
    };

    static inline std::string dir_;
    static inline pid_t busPid_ = -1;
    static inline pid_t backendPid_ = -1;
    // Belongs to one test, since GoogleTest builds a new fixture object for each, unlike the
    // static members above.
    pid_t portalPid_ = -1;
};

TEST_F(PortalShortcuts, BoundKeyReportsOnePressAndOneReleaseUntilUnbound) {
    startPortal("with-shortcuts");
    Events events;
    PortalShortcutBackend backend(events.listener());
    const std::string shortcut = "Control+Alt+KeyA";
    backend.grab(shortcut, *parseShortcut(shortcut));

    // The settings' key was offered as the preferred trigger.
    const QDBusMessage triggers = control(QStringLiteral("Triggers"));
    ASSERT_EQ(triggers.type(), QDBusMessage::ReplyMessage) << triggers.errorMessage().toStdString();
    std::vector<std::pair<QString, QString>> bound;
    // The reply is an array of (id, trigger) string pairs, unpacked by hand: each structure has to
    // be opened and closed around its two reads.
    const QDBusArgument list = triggers.arguments().constFirst().value<QDBusArgument>();
    list.beginArray();
    while (!list.atEnd()) {
        QString id, trigger;
        list.beginStructure();
        list >> id >> trigger;
        list.endStructure();
        bound.emplace_back(id, trigger);
    }
    list.endArray();
    const std::vector<std::pair<QString, QString>> expectedBound{{QString::fromStdString(shortcut), "CTRL+ALT+a"}};
    EXPECT_EQ(bound, expectedBound);

    EXPECT_EQ(press("Press", shortcut), 1U);
    EXPECT_EQ(press("Press", shortcut), 1U); // held: the desktop repeats it
    EXPECT_EQ(press("Release", shortcut), 1U);
    // Three key actions give only two events, because the repeated press of a held key is
    // swallowed. The next press counts as new since a release came between.
    ASSERT_TRUE(events.waitFor(2));
    EXPECT_EQ(press("Press", shortcut), 1U);
    ASSERT_TRUE(events.waitFor(3));
    {
        std::lock_guard lock(events.mutex);
        const std::vector<std::pair<std::string, ShortcutState>> expected{
            {shortcut, ShortcutState::Pressed}, {shortcut, ShortcutState::Released}, {shortcut, ShortcutState::Pressed}};
        EXPECT_EQ(events.seen, expected);
    }

    // The backend answers 0 to the press below, so ungrabbing has to end the binding on the
    // desktop's side and not just silence the listener.
    backend.ungrab(shortcut);
    EXPECT_EQ(press("Press", shortcut), 0U); // its session is closed
}

TEST_F(PortalShortcuts, TheTriggerIsTheOneTheDesktopGaveAndFollowsItsChanges) {
    startPortal("with-shortcuts");
    Events events;
    PortalShortcutBackend backend(events.listener());
    std::mutex mutex;
    std::condition_variable told;
    std::vector<std::string> changed;
    // The callback receives the shortcut's name, not the new trigger, which is read back
    // afterwards with trigger().
    backend.setTriggerChanged([&](const std::string& shortcut) {
        {
            std::lock_guard lock(mutex);
            changed.push_back(shortcut);
        }
        told.notify_all();
    });
    struct Case {
        const char* assigned; // "": the desktop takes the preferred trigger
        const char* shortcut;
        const char* trigger;
    };
    // Both shortcuts stay bound to the same backend. F9 keeps its preferred trigger, while
    // Control+KeyB is given CTRL+F12, so trigger() must report the desktop's choice and not the
    // requested keys.
    for (const Case& c : {Case{"", "F9", "F9"}, Case{"CTRL+F12", "Control+KeyB", "CTRL+F12"}}) {
        // Set before the grab, because the trigger is handed out while binding.
        control(QStringLiteral("Assign"), {QString::fromLatin1(c.assigned)});
        backend.grab(c.shortcut, *parseShortcut(c.shortcut));
        EXPECT_EQ(backend.trigger(c.shortcut), c.trigger) << c.shortcut;
    }
    // The user gives the key another trigger in the desktop's settings.
    EXPECT_EQ(control(QStringLiteral("Reassign"), {QStringLiteral("F9"), QStringLiteral("LOGO+p")}).arguments().value(0).toUInt(), 1U);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(told.wait_for(lock, 10s, [&] { return !changed.empty(); }));
        // Exactly one notice, and only for the shortcut that was reassigned.
        EXPECT_EQ(changed, std::vector<std::string>{"F9"});
    }
    EXPECT_EQ(backend.trigger("F9"), "LOGO+p");
    // Reassigning F9 must leave the other shortcut's trigger alone.
    EXPECT_EQ(backend.trigger("Control+KeyB"), "CTRL+F12");
    backend.ungrab("F9");
    EXPECT_EQ(backend.trigger("F9"), std::nullopt);
}

TEST(PortalTrigger, NamesTheKeyInTheDesktopsNotation) {
    // Modifiers turn into upper-case names, with Super written as LOGO, and the key takes its
    // keysym name: KeyA gives a, Digit1 gives 1, Backquote gives grave and ArrowUp gives Up.
    const std::pair<const char*, const char*> cases[] = {
        {"F9", "F9"},
        {"Control+Alt+KeyA", "CTRL+ALT+a"},
        {"Shift+Super+Digit1", "SHIFT+LOGO+1"},
        {"Backquote", "grave"},
        {"Numpad5", "KP_5"},
        {"Control+ArrowUp", "CTRL+Up"},
    };
    for (const auto& [text, trigger] : cases) EXPECT_EQ(portalTrigger(*parseShortcut(text)), trigger) << text;
}

TEST_F(PortalShortcuts, RefusedBindingAndMissingInterfaceAreUnavailable) {
    startPortal("with-shortcuts");
    control(QStringLiteral("Refuse"), {true});
    Events events;
    {
        // The inner scope destroys this backend while its portal is still running.
        PortalShortcutBackend backend(events.listener());
        try {
            backend.grab("F9", *parseShortcut("F9"));
            ADD_FAILURE() << "expected the binding to fail";
        } catch (const ShortcutError& e) {
            // Only the prefix is fixed; the detail after the colon may vary.
            EXPECT_EQ(std::string(e.what()).rfind(std::string(kShortcutsUnavailable) + ": ", 0), 0U) << e.what();
        }
    }
    // Called by hand to lift the refusal and wait for the first portal to leave the bus, so the
    // next failure can only come from the missing interface. GoogleTest calls it again at the end
    // for the second portal.
    TearDown();

    startPortal("without");
    try {
        // Here the constructor itself has to throw, whereas a refused binding shows up only at
        // grab.
        PortalShortcutBackend backend(events.listener());
        ADD_FAILURE() << "expected no GlobalShortcuts interface";
    } catch (const ShortcutError& e) {
        EXPECT_EQ(std::string(e.what()).rfind(std::string(kShortcutsUnavailable) + ": ", 0), 0U) << e.what();
    }
}

} // namespace
} // namespace kelvra
