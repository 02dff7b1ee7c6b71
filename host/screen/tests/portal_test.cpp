// The Wayland sources and capture through the real desktop portal service and the test session's
// portal backend (scripts/lib/wayland-session.sh): the picker row, a window and a monitor chosen in
// the "dialog", their pixels through the portal's PipeWire remote, the restore token bringing the
// choice back in a new run without a dialog, a cancelled dialog, and a revoked cast answering
// SOURCE_CLOSED. Runs inside that session as its user (host/scripts/test.sh); skipped elsewhere.
#include "screen/capture.h"
#include "screen/seams_linux.h"
#include "screen/portal_casts_linux.h"
#include "screen/tests/pipewire_session.h" // waitUntil

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QSettings>

#include <unistd.h>

#include <cstdlib>

namespace kelvra {
namespace {

using testing::waitUntil;

// The application's event loop runs on a thread of its own, as the host's UI thread runs beside the
// bridge's threads that call the portal.
void ensureApplication() {
    static std::atomic<bool> running{false};
    static std::once_flag once;
    std::call_once(once, [] {
        std::thread([] {
            static int argc = 1;
            static char name[] = "screen_portal_test";
            static char* argv[] = {name, nullptr};
            QCoreApplication app(argc, argv);
            QCoreApplication::setApplicationName(QStringLiteral("kelvra-portal-test"));
            running.store(true);
            app.exec();
        }).detach();
    });
    waitUntil([] { return running.load(); });
}

// The test backend's control interface.
QDBusMessage control(const QString& method, const QVariantList& args = {}) {
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.impl.portal.desktop.kelvra"),
                                                       QStringLiteral("/org/kelvra/TestPortal"),
                                                       QStringLiteral("org.kelvra.TestPortal"), method);
    call.setArguments(args);
    return QDBusConnection::sessionBus().call(call, QDBus::Block, 10000);
}

std::uint32_t stat(const char* name) {
    const QDBusMessage reply = control(QStringLiteral("Stats"));
    if (reply.arguments().isEmpty()) return 0xFFFFFFFFU;
    return qdbus_cast<QVariantMap>(reply.arguments().constFirst()).value(QString::fromLatin1(name)).toUInt();
}

struct Rgb {
    int r, g, b;
};

// The centre pixel of the session's newest JPEG record.
std::optional<Rgb> centreOf(const Bytes& record) {
    if (record.size() <= 12) return std::nullopt;
    tjhandle decoder = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    std::optional<Rgb> out;
    if (tjDecompressHeader3(decoder, record.data() + 12, record.size() - 12, &width, &height, &subsampling,
                            &colorspace) == 0) {
        std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
        if (tjDecompress2(decoder, record.data() + 12, record.size() - 12, rgb.data(), width, 0, height, TJPF_RGB, 0) ==
            0) {
            const std::uint8_t* p = rgb.data() + (static_cast<std::size_t>(height / 2) * width + width / 2) * 3;
            out = Rgb{p[0], p[1], p[2]};
        }
    }
    tjDestroy(decoder);
    return out;
}

std::string errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const CommandError& e) {
        return e.what();
    }
    return "(no error)";
}

// One run of the host: its own table of chosen sources over the real portal.
struct HostRun {
    // `owner`: which process the compositor says shows a chosen window (none here by default).
    explicit HostRun(PortalCasts::WindowOwner owner = [](const PortalStream&) { return 0U; })
        : casts(std::make_unique<PortalScreenCast>(), std::move(owner)), sources(makeWaylandSourcePlatform(casts)),
          backend(makeWaylandCaptureBackend(casts)),
          capture(*sources, *backend, registry, [this](std::string_view line) { lines.emplace_back(line); }) {}
    PortalCasts casts;
    std::unique_ptr<SourcePlatform> sources;
    std::unique_ptr<CaptureBackend> backend;
    WindowRegistry registry;
    std::vector<std::string> lines;
    ScreenCapture capture;

    std::optional<CaptureSource> listed(bool window) {
        for (const CaptureSource& s : capture.listSources()) {
            if (!s.picker && s.window == window) return s;
        }
        return std::nullopt;
    }
    // Starts `id` and waits for a picture; its centre colour.
    std::optional<Rgb> picture(std::uint32_t id) {
        capture.start(id, CaptureParams::from(320, 240, 30, 90));
        Bytes record;
        waitUntil([&] {
            record = capture.frame(id, 0);
            return record.size() > 12;
        });
        return centreOf(record);
    }
};

void expectColour(const std::optional<Rgb>& got, Rgb want) {
    ASSERT_TRUE(got.has_value());
    EXPECT_NEAR(got->r, want.r, 10);
    EXPECT_NEAR(got->g, want.g, 10);
    EXPECT_NEAR(got->b, want.b, 10);
}

class Portal : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("KELVRA_WL_PORTAL_CONTROL") == nullptr) GTEST_SKIP() << "needs the Wayland test session";
        ensureApplication();
        QSettings(QCoreApplication::applicationName(), QStringLiteral("screen-capture")).clear();
    }
};

TEST_F(Portal, ChosenSourcesAreListedCapturedAndComeBackWithoutADialog) {
    const std::uint32_t dialogsBefore = stat("choices");
    {
        HostRun run;
        // Before any choice: only the picker row, offering windows as this backend does.
        const std::vector<CaptureSource> first = run.capture.listSources();
        ASSERT_EQ(first.size(), 1U);
        EXPECT_TRUE(first[0].picker);
        EXPECT_TRUE(first[0].pickerWindows);

        control(QStringLiteral("Choose"), {QVariant::fromValue<uint>(kPortalWindow)});
        EXPECT_EQ(run.capture.pickWithSystemDialog(), SystemChoice::window);
        EXPECT_EQ(stat("last_cursor_mode"), 2U); // the pointer drawn into the picture
        EXPECT_EQ(stat("last_persist_mode"), 2U);
        EXPECT_EQ(stat("last_types"), kPortalMonitor | kPortalWindow);
        const std::optional<CaptureSource> window = run.listed(true);
        ASSERT_TRUE(window.has_value());
        EXPECT_EQ(window->name, "Окно 1");
        EXPECT_GE(window->id, kFirstWindowId);
        expectColour(run.picture(window->id), {0xC0, 0x40, 0x20});

        control(QStringLiteral("Choose"), {QVariant::fromValue<uint>(kPortalMonitor)});
        EXPECT_EQ(run.capture.pickWithSystemDialog(), SystemChoice::monitor);
        const std::optional<CaptureSource> monitor = run.listed(false);
        ASSERT_TRUE(monitor.has_value());
        EXPECT_EQ(monitor->id, 1U);
        EXPECT_EQ(monitor->width, 1920U);
        expectColour(run.picture(1), {0x20, 0x60, 0xC0});
        EXPECT_EQ(stat("choices"), dialogsBefore + 2);
        run.capture.stop(1);
        run.capture.stop(window->id);
        EXPECT_TRUE(run.lines.empty());
    }
    // A new run: the kept token brings the last choice (the monitor) back without a dialog.
    HostRun again;
    control(QStringLiteral("Choose"), {QVariant::fromValue<uint>(kPortalWindow)});
    EXPECT_EQ(again.capture.pickWithSystemDialog(), SystemChoice::monitor);
    EXPECT_EQ(stat("choices"), dialogsBefore + 2);
    expectColour(again.picture(1), {0x20, 0x60, 0xC0});
    // With a source open, the row means another source: the dialog again.
    EXPECT_EQ(again.capture.pickWithSystemDialog(), SystemChoice::window);
    EXPECT_EQ(stat("choices"), dialogsBefore + 3);
}

TEST_F(Portal, AChosenWindowHasTheProcessTheCompositorTells) {
    struct Case {
        std::uint32_t told; // 0: the compositor cannot tell
    };
    // Another process than this one (whose own windows are never listed): its parent.
    for (const Case c : {Case{static_cast<std::uint32_t>(getppid())}, Case{0}}) {
        std::vector<std::pair<std::int32_t, std::int32_t>> asked;
        HostRun run([&](const PortalStream& s) {
            asked.emplace_back(s.width, s.height);
            return c.told;
        });
        control(QStringLiteral("Choose"), {QVariant::fromValue<uint>(kPortalWindow)});
        ASSERT_EQ(run.capture.pickWithSystemDialog(), SystemChoice::window);
        const std::optional<CaptureSource> window = run.listed(true);
        ASSERT_TRUE(window.has_value());
        EXPECT_EQ(window->pid, c.told);
        // Named after its application when known.
        EXPECT_EQ(window->appName.has_value(), c.told != 0);
        EXPECT_EQ(run.registry.lookupWindowProcess(window->id), c.told);
        EXPECT_EQ(asked, (std::vector<std::pair<std::int32_t, std::int32_t>>{{800, 600}})); // by the cast's size
        QSettings(QCoreApplication::applicationName(), QStringLiteral("screen-capture")).clear();
    }
}

TEST_F(Portal, ACancelledDialogAddsNothingAndARevokedCastAnswersSourceClosed) {
    HostRun run;
    control(QStringLiteral("Choose"), {QVariant::fromValue<uint>(0)});
    EXPECT_EQ(run.capture.pickWithSystemDialog(), SystemChoice::cancelled);
    EXPECT_EQ(run.capture.listSources().size(), 1U);

    struct Kind {
        std::uint32_t type;
        SystemChoice choice;
        Rgb colour;
    };
    for (const Kind& k : {Kind{kPortalWindow, SystemChoice::window, {0xC0, 0x40, 0x20}},
                          Kind{kPortalMonitor, SystemChoice::monitor, {0x20, 0x60, 0xC0}}}) {
        const bool window = k.type == kPortalWindow;
        // No kept token: the dialog chooses.
        QSettings(QCoreApplication::applicationName(), QStringLiteral("screen-capture")).clear();
        control(QStringLiteral("Choose"), {QVariant::fromValue<uint>(k.type)});
        ASSERT_EQ(run.capture.pickWithSystemDialog(), k.choice);
        const std::optional<CaptureSource> source = run.listed(window);
        ASSERT_TRUE(source.has_value());
        expectColour(run.picture(source->id), k.colour);

        control(QStringLiteral("Revoke"));
        std::string error;
        EXPECT_TRUE(waitUntil([&] {
            error = errorOf([&] { run.capture.frame(source->id, 0); });
            return error == "SOURCE_CLOSED";
        })) << error;
        run.capture.stop(source->id);
        // The closed source leaves the list and cannot be shared again.
        EXPECT_TRUE(waitUntil([&] { return !run.listed(window).has_value(); })) << source->name;
        EXPECT_NE(errorOf([&] { run.capture.start(source->id, CaptureParams::from(320, 240, 30, 90)); }), "(no error)");
    }
}

} // namespace
} // namespace kelvra
