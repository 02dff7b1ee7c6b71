// Start-up, in the order the host needs it:
//   1. the embedded configuration, built on a worker thread with an 8 MiB stack;
//   2. the shell services, the single instance first (a second launch hands over and ends here);
//   3. the flags CloseToTray (true) and CaptureProtection (false);
//   4. the command handler (every feature's commands);
//   5. the setup, page-load and window-event hooks;
//   6. the shell: the main window (hidden), then setup, then the event loop.
//
// Shut-down ("Выйти", SIGTERM, a relaunch after an update) runs the other way round once the event
// loop has ended: waits for the UI thread are released, the bridge threads stop (calls in flight
// finish), the windows go, then the host core ends every capture session and the updater before the
// event hub, the UI-thread poster and the application object they use.
#include "lib.h"

#include "audio/audio_commands.h"
#include "bridge/bridge_threads.h"
#include "bridge/dispatcher.h"
#include "bridge/permissions.h"
#include "ink/ink_commands.h"
#include "platform/display_server.h"
#include "platform/freed_memory.h"
#include "shell/app_config.h"
#include "screen/screen_commands.h"
#include "shell/bindings.h"
#include "shell/bridge_route.h"
#include "shell/capture_exclusion.h"
#include "shell/downloads.h"
#include "shell/engine_switches.h"
#include "shell/events.h"
#include "shell/host_state.h"
#include "shell/page_script.h"
#include "shell/qt_translations.h"
#include "shell/quit_signals.h"
#include "shell/scheme.h"
#include "shell/single_instance.h"
#include "shell/tray.h"
#include "shell/scene_graph.h"
#include "shell/tray_presence.h"
#include "shell/ui_thread.h"
#include "shell/windows.h"

#include <QApplication>
#include <QIcon>
#include <QPalette>
#include <QRandomGenerator>
#include <QThread>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>

namespace kelvra {
namespace {

constexpr unsigned kConfigThreadStack = 8U * 1024U * 1024U; // 8,388,608 bytes
constexpr int kFatalExitStatus = 101;
constexpr int kShellFailureStatus = 1;
// How long the end of the program waits for calls still running (a capture stop, a keyring call).
constexpr std::chrono::milliseconds kCallsPatience{5000};

// The host's core, owned by the application (runShell) and living on the UI thread: the command
// table and the bridge threads that run it, and the capture core. It is built after the event hub
// and the UI-thread poster and destroyed before them, so nothing its threads call is gone first.
// Sound capture and the ink overlays keep their tables here too, next to `screen`; the overlays are
// used on the UI thread only, which is where the core is built and destroyed.
class HostCore {
public:
    explicit HostCore(UiThread& ui) : ink_(screen_.service()), route_(bridge_, ui) {}
    HostCore(const HostCore&) = delete;
    HostCore& operator=(const HostCore&) = delete;

    // Destruction, in member order reversed: the bridge threads stop first (a call in flight
    // finishes), then the ink overlays go, every sound and screen capture ends, then the command
    // table with the services its handlers own (the updater thread).
    ~HostCore() {
        screen_.service().endFrameWaits();
        bridge_.stop();
    }

    Dispatcher& commands() { return commands_; }
    ScreenCapture& screen() { return screen_.service(); }
    AudioTable& audio() { return audio_.table(); }
    InkOverlays& ink() { return ink_.overlays(); }
    const BridgeRoute& route() const { return route_; }

    // Stops the bridge threads now (idempotent): later calls are dropped unanswered. False when a
    // call still runs after `patience`.
    // A frame request waiting for the next frame is let go first, so it does not hold the stop up.
    bool stopCalls(std::chrono::milliseconds patience) {
        screen_.service().endFrameWaits();
        return bridge_.stopWithin(patience);
    }

private:
    Dispatcher commands_;
    PlatformScreenCapture screen_;
    PlatformScreenAudio audio_;
    HostInkOverlays ink_;
    BridgeThreads bridge_{commands_};
    BridgeRoute route_;
};

[[noreturn]] void stop(const std::string& message, int status = kFatalExitStatus) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(status);
}

// Qt ends the program with a fatal message when it cannot reach the display or start the web
// engine; say it the program's way, with a failure status.
QtMessageHandler previousMessageHandler = nullptr;
void shellMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtFatalMsg) stop("error while running Kelvra Zav: " + message.toStdString(), kShellFailureStatus);
    if (previousMessageHandler != nullptr) previousMessageHandler(type, context, message);
}

// The main window's theme is dark: native parts (menus, scroll bars, form controls) and the pages'
// prefers-color-scheme follow it.
void useDarkTheme() {
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(0x1a, 0x1b, 0x1e));
    dark.setColor(QPalette::WindowText, QColor(0xe6, 0xe6, 0xe6));
    dark.setColor(QPalette::Base, QColor(0x25, 0x26, 0x2b));
    dark.setColor(QPalette::AlternateBase, QColor(0x2c, 0x2d, 0x32));
    dark.setColor(QPalette::Text, QColor(0xe6, 0xe6, 0xe6));
    dark.setColor(QPalette::Button, QColor(0x2c, 0x2d, 0x32));
    dark.setColor(QPalette::ButtonText, QColor(0xe6, 0xe6, 0xe6));
    dark.setColor(QPalette::ToolTipBase, QColor(0x25, 0x26, 0x2b));
    dark.setColor(QPalette::ToolTipText, QColor(0xe6, 0xe6, 0xe6));
    dark.setColor(QPalette::Highlight, QColor(0x58, 0x65, 0xf2));
    dark.setColor(QPalette::HighlightedText, QColor(0xff, 0xff, 0xff));
    QApplication::setPalette(dark);
}

void addEngineSwitches() {
    const QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", QByteArray::fromStdString(withEngineSwitches(flags.toStdString())));
}

// Step 1: the configuration on its own short-lived thread with an 8 MiB stack.
AppConfig buildConfigOnWorker() {
    std::optional<AppConfig> config;
    std::string failure;
    bool ran = false;
    std::unique_ptr<QThread> worker(QThread::create([&] {
        ran = true;
        try {
            config = buildAppConfig();
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }));
    worker->setObjectName(QStringLiteral("config"));
    worker->setStackSize(kConfigThreadStack);
    worker->start();
    worker->wait();
    if (!ran) stop("unable to create thread with 8MiB stack");
    if (!config) stop("Kelvra Zav: the embedded configuration could not be built: " + failure);
    return std::move(*config);
}

QByteArray newSecret() {
    QByteArray bytes(24, '\0');
    QRandomGenerator::system()->generate(reinterpret_cast<quint32*>(bytes.data()),
                                         reinterpret_cast<quint32*>(bytes.data() + bytes.size()));
    return bytes.toHex();
}

QIcon applicationIcon() {
    QIcon icon;
    for (const char* size : {"32x32", "128x128", "128x128@2x"})
        icon.addFile(QStringLiteral(":/icons/%1.png").arg(QLatin1String(size)));
    return icon;
}

// show_main_window: show, restore if minimised, focus — each request on its own.
void showMainWindow(WebWindows* windows) {
    if (windows == nullptr) return;
    if (WebWindow* main = windows->find(std::string(kMainWindowLabel))) main->showRestoreFocus();
}

int runShell(int argc, char** argv, const AppConfig& config) {
    const std::vector<std::string> arguments(argv, argv + argc);

    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromStdString(config.identifier));
    QApplication::setApplicationDisplayName(QString::fromStdString(config.productName));
    QApplication::setApplicationVersion(QString::fromStdString(config.version));
    QApplication::setQuitOnLastWindowClosed(false); // the registry ends the program, hidden windows count
    QApplication::setWindowIcon(applicationIcon());
    std::fprintf(stderr, "Kelvra Zav: %s\n", describe(chooseSceneGraph()).c_str());
    useDarkTheme();
    const QtTranslations qtTexts(QCoreApplication::applicationDirPath());

    // Step 2: shell services. The single instance first: a second launch hands over and ends.
    WebWindows* windowsForHandOver = nullptr;
    SingleInstance instance(config.identifier);
    if (instance.handOverOrListen([&windowsForHandOver] { showMainWindow(windowsForHandOver); })) return 0;

    // Step 3: the two flags.
    HostState state;

    // Step 4: the command handler and everything it needs. The UI-thread poster and the event hub
    // come first: the host core's threads use them until it is gone.
    QObject uiContext;
    QtUiThread ui(&uiContext);
    WebWindows* windowsPtr = nullptr;
    EventHub events(ui, [&windowsPtr](const std::string& label, const std::string& event, const Json& payload) {
        if (windowsPtr == nullptr) return;
        if (WebWindow* w = windowsPtr->find(label))
            w->page()->runJavaScript(eventDeliveryScript(event, payload.dump()), QWebEngineScript::MainWorld);
    });
    std::optional<HostCore> core(std::in_place, ui);

    const QByteArray secret = newSecret();
    AppSchemeHandler scheme(config, core->route(), secret);
    QWebEngineProfile profile(QString::fromStdString(config.identifier));
    profile.installUrlSchemeHandler(kAppScheme, &scheme);
    {
        QWebEngineScript bridgeScript;
        bridgeScript.setName(QStringLiteral("kelvra-bridge"));
        bridgeScript.setInjectionPoint(QWebEngineScript::DocumentCreation);
        bridgeScript.setWorldId(QWebEngineScript::MainWorld);
        bridgeScript.setRunsOnSubFrames(false);
        bridgeScript.setSourceCode(pageBridgeScript(config.defaultServer, config.version,
                                                       displayServer() == DisplayServer::Wayland ? "wayland" : "x11"));
        profile.scripts()->insert(bridgeScript);
    }

    // Step 5: hooks. Window-event hook: a close request on "main" hides it while CloseToTray is on.
    WebWindows::Callbacks hooks;
    // Without a tray to come back from, the close goes through (the program ends once no window is
    // left), as on desktops that have none.
    hooks.closeRequested = [&state](WebWindow& w) {
        if (w.label() != kMainWindowLabel || !state.closeToTray.load(std::memory_order_relaxed) ||
            !state.trayAvailable.load(std::memory_order_relaxed))
            return false;
        w.hide();
        return true;
    };
    // Page-load hook: every load start applies the current capture protection to that window. The
    // page that was there is gone, and its event listeners with it.
    hooks.loadStarted = [&state, &events](WebWindow& w) {
        events.forgetWindow(w.label());
        CaptureExclusion::apply(static_cast<std::uintptr_t>(w.winId()),
                                state.captureProtection.load(std::memory_order_relaxed));
    };
    // A window that goes is no longer one of the capture's protected windows.
    hooks.destroying = [](WebWindow& w) { CaptureExclusion::apply(static_cast<std::uintptr_t>(w.winId()), false); };
    hooks.destroyed = [&events](const std::string& label) {
        events.forgetWindow(label);
        events.emit(kWindowDestroyedEvent, Json{{"label", label}});
    };
    hooks.lastWindowGone = [] { QCoreApplication::exit(0); };
    WebWindows windows(&profile, core->route(), secret, QString::fromLatin1(kAppOrigin), hooks);
    windowsPtr = &windows;
    const Downloads downloads(profile, events, [&windows](QWebEnginePage* page) {
        for (WebWindow* w : windows.all()) {
            if (w->page() == page) return Downloads::PageInfo{w->label(), w};
        }
        return Downloads::PageInfo{};
    });

    ShellContext shell{config,
                       state,
                       windows,
                       ui,
                       events,
                       [&ui, &windows](bool enabled) {
                           ui.post([&windows, enabled] {
                               for (WebWindow* w : windows.all())
                                   CaptureExclusion::apply(static_cast<std::uintptr_t>(w->winId()), enabled);
                           });
                       },
                       core->screen(),
                       core->audio()};
    bindAllCommands(core->commands(), shell);
    bindInkCommands(core->commands(), ui, core->ink());

    // Step 6: the shell — the configured main window (hidden), then setup.
    windows.create(config.mainWindow,
                   QUrl(QString::fromLatin1(kAppOrigin) + "/" + QString::fromStdString(config.mainWindow.page)));
    windowsForHandOver = &windows;

    Tray tray(QApplication::windowIcon(),
              Tray::Actions{[&windows] { showMainWindow(&windows); }, [] { QCoreApplication::exit(0); }});
    TrayPresence trayPresence;
    state.trayAvailable.store(trayPresence.available(), std::memory_order_relaxed);
    QObject::connect(&trayPresence, &TrayPresence::changed, &uiContext, [&state, &events, &windows](bool available) {
        state.trayAvailable.store(available, std::memory_order_relaxed);
        // A window hidden in a tray that went away would be out of reach: it comes back minimised.
        if (!available) {
            if (WebWindow* main = windows.find(std::string(kMainWindowLabel)); main != nullptr && main->isHidden())
                main->showMinimized();
        }
        events.emit(kTrayChangedEvent, Json{{"available", available}});
    });
    if (!startedMinimized(arguments)) {
        showMainWindow(&windows);
    } else if (!trayPresence.available()) {
        // No tray to start in: on the task bar instead.
        if (WebWindow* main = windows.find(std::string(kMainWindowLabel))) main->showMinimized();
    }

    // The web engine's browser side runs in this process: after a call its freed frames and buffers
    // stay in the allocator's arenas unless they are given back.
    const std::unique_ptr<FreedMemory> freedMemory = processFreedMemory();
    const MemoryTrimmer memoryTrimmer(*freedMemory);

    // From here a log-out's SIGTERM ends the loop like "Выйти" does, so storage is written.
    const QuitOnSignals quitOnSignals;
    const int status = QApplication::exec();

    // Shut-down: nothing waits for the UI thread any more, no call is still running, then the
    // windows, then every capture session and the updater, while the hub and the poster still exist.
    windowsForHandOver = nullptr;
    ui.close();
    const bool callsEnded = core->stopCalls(kCallsPatience);
    windows.clear(); // pages go before the profile
    windowsPtr = nullptr;
    if (!callsEnded) {
        // A call waits on something outside the program (a keyring prompt nobody answers). What it
        // uses must stay in place, so the program ends here without taking anything down.
        std::fprintf(stderr, "Kelvra Zav: a command was still running at exit\n");
        std::fflush(stderr);
        std::_Exit(status);
    }
    core.reset();
    return status;
}

} // namespace

bool startedMinimized(const std::vector<std::string>& arguments) {
    for (const std::string& a : arguments) {
        if (a == "--minimized") return true;
    }
    return false;
}

int run(int argc, char** argv) {
    registerAppScheme();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    addEngineSwitches();
    preferCompactAllocatorInChildProcesses();
    previousMessageHandler = qInstallMessageHandler(shellMessageHandler);

    const AppConfig config = buildConfigOnWorker();
    try {
        return runShell(argc, argv, config);
    } catch (const std::exception& e) {
        stop(std::string("error while running Kelvra Zav: ") + e.what(), kShellFailureStatus);
    }
}

} // namespace kelvra
