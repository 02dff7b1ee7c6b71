// Start-up, in the order the host needs it:
//   1. the embedded configuration, built on a worker thread with an 8 MiB stack;
//   2. the shell services, the single instance first (a second launch hands over and ends here);
//   3. the flags CloseToTray (true) and CaptureProtection (false);
//   4. the command handler (every feature's commands);
//   5. the setup, page-load and window-event hooks;
//   6. the shell: the main window (hidden), then setup, then the event loop.
#include "lib.h"

#include "bridge/dispatcher.h"
#include "bridge/permissions.h"
#include "ink/ink_commands.h"
#include "shell/app_config.h"
#include "shell/bindings.h"
#include "shell/capture_exclusion.h"
#include "shell/events.h"
#include "shell/host_state.h"
#include "shell/page_script.h"
#include "shell/quit_signals.h"
#include "shell/scheme.h"
#include "shell/single_instance.h"
#include "shell/tray.h"
#include "shell/ui_thread.h"
#include "shell/windows.h"

#include <QApplication>
#include <QIcon>
#include <QRandomGenerator>
#include <QThread>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include <cstdio>
#include <optional>
#include <stdexcept>

namespace kelvra {
namespace {

constexpr unsigned kConfigThreadStack = 8U * 1024U * 1024U; // 8,388,608 bytes
constexpr int kFatalExitStatus = 101;

[[noreturn]] void stop(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(kFatalExitStatus);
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

    // Step 2: shell services. The single instance first: a second launch hands over and ends.
    WebWindows* windowsForHandOver = nullptr;
    SingleInstance instance(config.identifier);
    if (instance.handOverOrListen([&windowsForHandOver] { showMainWindow(windowsForHandOver); })) return 0;

    // Step 3: the two flags.
    HostState state;

    // Step 4: the command handler and everything it needs.
    const QByteArray secret = newSecret();
    Dispatcher dispatcher;
    AppSchemeHandler scheme(config, dispatcher, secret);
    QWebEngineProfile profile(QString::fromStdString(config.identifier));
    profile.installUrlSchemeHandler(kAppScheme, &scheme);
    {
        QWebEngineScript bridgeScript;
        bridgeScript.setName(QStringLiteral("kelvra-bridge"));
        bridgeScript.setInjectionPoint(QWebEngineScript::DocumentCreation);
        bridgeScript.setWorldId(QWebEngineScript::MainWorld);
        bridgeScript.setRunsOnSubFrames(false);
        bridgeScript.setSourceCode(pageBridgeScript(config.defaultServer));
        profile.scripts()->insert(bridgeScript);
    }

    QObject uiContext;
    QtUiThread ui(&uiContext);
    WebWindows* windowsPtr = nullptr;
    EventHub events(ui, [&windowsPtr](const std::string& label, const std::string& event, const Json& payload) {
        if (windowsPtr == nullptr) return;
        if (WebWindow* w = windowsPtr->find(label))
            w->page()->runJavaScript(eventDeliveryScript(event, payload.dump()), QWebEngineScript::MainWorld);
    });

    // Step 5: hooks. Window-event hook: a close request on "main" hides it while CloseToTray is on.
    WebWindows::Callbacks hooks;
    hooks.closeRequested = [&state](WebWindow& w) {
        if (w.label() != kMainWindowLabel || !state.closeToTray.load(std::memory_order_relaxed)) return false;
        w.hide();
        return true;
    };
    // Page-load hook: every load start applies the current capture protection to that window.
    hooks.loadStarted = [&state](WebWindow& w) {
        CaptureExclusion::apply(static_cast<std::uintptr_t>(w.winId()),
                                state.captureProtection.load(std::memory_order_relaxed));
    };
    hooks.destroyed = [&events](const std::string& label) {
        events.forgetWindow(label);
        events.emit(kWindowDestroyedEvent, Json{{"label", label}});
    };
    hooks.lastWindowGone = [] { QCoreApplication::exit(0); };
    WebWindows windows(&profile, dispatcher, secret, QString::fromLatin1(kAppOrigin), hooks);
    windowsPtr = &windows;

    ShellContext shell{config, state, windows, ui, events, [&ui, &windows](bool enabled) {
                           ui.post([&windows, enabled] {
                               for (WebWindow* w : windows.all())
                                   CaptureExclusion::apply(static_cast<std::uintptr_t>(w->winId()), enabled);
                           });
                       }};
    bindAllCommands(dispatcher, shell);
    // The ink overlays: owned here beside the capture core, used on the UI thread only.
    HostInkOverlays ink;
    bindInkCommands(dispatcher, ui, ink.overlays());

    // Step 6: the shell — the configured main window (hidden), then setup.
    windows.create(config.mainWindow,
                   QUrl(QString::fromLatin1(kAppOrigin) + "/" + QString::fromStdString(config.mainWindow.page)));
    windowsForHandOver = &windows;

    Tray tray(QApplication::windowIcon(),
              Tray::Actions{[&windows] { showMainWindow(&windows); }, [] { QCoreApplication::exit(0); }});
    if (!startedMinimized(arguments)) showMainWindow(&windows);

    // From here a log-out's SIGTERM ends the loop like "Выйти" does, so storage is written.
    const QuitOnSignals quitOnSignals;
    const int status = QApplication::exec();
    windowsForHandOver = nullptr;
    windows.clear(); // pages go before the profile
    windowsPtr = nullptr;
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

    const AppConfig config = buildConfigOnWorker();
    try {
        return runShell(argc, argv, config);
    } catch (const std::exception& e) {
        stop(std::string("error while running Kelvra Zav: ") + e.what());
    }
}

} // namespace kelvra
