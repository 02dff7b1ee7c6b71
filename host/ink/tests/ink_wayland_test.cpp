// Ink overlays on a real Wayland compositor: a headless sway of the test's own (run as an
// unprivileged user, as sway refuses root), a native Qt window below the ink that counts the presses
// it gets, grim for what the output shows and a virtual pointer for clicks.
#include "ink/ink_commands.h"
#include "ink/sway_windows.h"
#include "platform/display_server.h"
#include "ink/tests/sway_session.h"
#include "services/testing/fake_bridge.h"

#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QRasterWindow>

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <sys/stat.h>
#include <wayland-client.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

// Qt's Wayland plugins leave some of their connection's objects behind when the application goes; the
// full stacks of allocations (not the fast unwinder's) show whose they are.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer looks this function up by its plain C name. It ignores a leak when a frame of
    // its stack matches one of the patterns, so the library has to be visible in the recorded
    // stack.
    return "leak:libQt6WaylandClient.so\n"
           "leak:qt6/plugins/wayland-shell-integration/libxdg-shell.so\n";
}
// The fast unwinder follows frame pointers and can stop early in libraries built without them,
// before it reaches the frame that a suppression names.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace kelvra {
namespace {

using namespace std::chrono_literals;

// The size of the headless output, and also the range in which the virtual pointer gives its
// positions.
constexpr int kWidth = 1280, kHeight = 720;
using Rgb = std::array<int, 3>;
// The three colours stand for what a pixel can belong to: the target window, the ink that `line`
// makes, and the bare desktop. Any two of them differ by at least 77 in some channel, far beyond
// the tolerance of `near`.
constexpr Rgb kBelow{0x80, 0x80, 0x80};
constexpr Rgb kRed{0xff, 0x3b, 0x30};
constexpr Rgb kDesktop{0x33, 0x66, 0x99};

// Pumps the UI thread's events (the overlays' connection and the Qt window) until `done`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 8000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (done()) return true;
    }
    // One more look after the deadline, since a slow check such as a screenshot can use up the
    // time by itself.
    return done();
}

// Compares channel by channel: with a tolerance of 12, a grey of 128 accepts 116 to 140.
bool near(const Rgb& a, const Rgb& b, int tolerance = 12) {
    for (int i = 0; i < 3; ++i)
        if (std::abs(a[i] - b[i]) > tolerance) return false;
    return true;
}

// A pointer device of the test's own: absolute moves over the output and left clicks.
class VirtualPointer {
public:
    // A null name makes libwayland take the display from the environment, so the sway session must
    // be running before a pointer is made. The connection is separate from the one Qt uses.
    VirtualPointer() : display_(wl_display_connect(nullptr)) {
        if (display_ == nullptr) throw std::runtime_error("no Wayland display");
        wl_registry* registry = wl_display_get_registry(display_);
        // libwayland keeps the address of the listener and does not copy it, so it is static. The
        // lambdas capture nothing, as they must become plain C function pointers; the object comes
        // in through `data`.
        static const wl_registry_listener listener{
            [](void* data, wl_registry* r, std::uint32_t name, const char* interface, std::uint32_t) {
                auto* self = static_cast<VirtualPointer*>(data);
                if (std::string_view(interface) == zwlr_virtual_pointer_manager_v1_interface.name)
                    self->manager_ = static_cast<zwlr_virtual_pointer_manager_v1*>(
                        wl_registry_bind(r, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
                else if (std::string_view(interface) == wl_seat_interface.name)
                    self->seat_ = static_cast<wl_seat*>(wl_registry_bind(r, name, &wl_seat_interface, 1));
            },
            [](void*, wl_registry*, std::uint32_t) {}};
        wl_registry_add_listener(registry, &listener, this);
        // The compositor announces its globals before it answers this roundtrip, so afterwards the
        // manager and the seat are either bound or not offered.
        wl_display_roundtrip(display_);
        wl_registry_destroy(registry);
        // Only the manager is required. The protocol allows a null seat when the pointer is
        // created, and the destructor checks for it.
        if (manager_ == nullptr) throw std::runtime_error("no virtual pointer manager");
        pointer_ = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(manager_, seat_);
        wl_display_roundtrip(display_);
    }
    ~VirtualPointer() {
        // The objects go before the connection that carries their destroy requests.
        zwlr_virtual_pointer_v1_destroy(pointer_);
        zwlr_virtual_pointer_manager_v1_destroy(manager_);
        if (seat_ != nullptr) wl_seat_destroy(seat_);
        wl_display_disconnect(display_);
    }
    void click(int x, int y) {
        // The position counts as a fraction of the given extent: (640, 360) of 1280 by 720 is the
        // middle of the output.
        zwlr_virtual_pointer_v1_motion_absolute(pointer_, now(), static_cast<std::uint32_t>(x),
                                                static_cast<std::uint32_t>(y), kWidth, kHeight);
        // A frame closes a group of pointer events. Move, press and release each get their own, so
        // they arrive as three separate steps.
        zwlr_virtual_pointer_v1_frame(pointer_);
        zwlr_virtual_pointer_v1_button(pointer_, now(), BTN_LEFT, WL_POINTER_BUTTON_STATE_PRESSED);
        zwlr_virtual_pointer_v1_frame(pointer_);
        zwlr_virtual_pointer_v1_button(pointer_, now(), BTN_LEFT, WL_POINTER_BUTTON_STATE_RELEASED);
        zwlr_virtual_pointer_v1_frame(pointer_);
        // Returns once the compositor has handled the requests. The target learns of the press
        // later, when its own events are pumped.
        wl_display_roundtrip(display_);
    }

private:
    // Cut to 32 bits, so the value wraps after about 49 days; pointer times have no fixed starting
    // point, and only their differences matter.
    static std::uint32_t now() {
        return static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
    }
    wl_display* display_;
    zwlr_virtual_pointer_manager_v1* manager_ = nullptr;
    wl_seat* seat_ = nullptr;
    zwlr_virtual_pointer_v1* pointer_ = nullptr;
};

// The window below the ink: grey, counting the presses it gets.
class Target final : public QRasterWindow {
public:
    int presses = 0;
    QPoint lastPress;

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(QRect(QPoint(0, 0), size()), QColor(kBelow[0], kBelow[1], kBelow[2])); }
    void mousePressEvent(QMouseEvent* event) override {
        ++presses;
        // Relative to the window. It equals the position on the output only while the window fills
        // the output from its corner.
        lastPress = event->position().toPoint();
    }
};

// Makes 21 evenly spaced points, ends included, as fractions of the overlay's size. From 0.25 to
// 0.75 the step is 0.025, and on a width of 1280 the stroke runs from pixel 320 to 960.
InkStroke line(float x0, float y0, float x1, float y1) {
    InkStroke s;
    s.color = "#ff3b30";
    s.alpha = 1.0F;
    for (int i = 0; i <= 20; ++i) {
        s.points.push_back(x0 + (x1 - x0) * static_cast<float>(i) / 20.0F);
        s.points.push_back(y0 + (y1 - y0) * static_cast<float>(i) / 20.0F);
    }
    return s;
}

class InkOnWayland : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Comes first, because the application connects to the compositor while it is being
        // constructed.
        session_ = new testing::SwaySession(kWidth, kHeight);
        qputenv("QT_QPA_PLATFORM", "wayland");
        // The window below is drawn in shared memory: no OpenGL client integration is loaded.
        qputenv("QT_WAYLAND_CLIENT_BUFFER_INTEGRATION", "none");
        // Qt keeps a reference to `argc` and the `argv` pointers for as long as the application
        // lives, so they can't be locals that end with this function.
        static int argc = 1;
        static char name[] = "ink_wayland_test";
        static char* argv[] = {name, nullptr};
        app_ = new QGuiApplication(argc, argv);
    }
    // The application goes before sway: Qt ends the process when its compositor goes away.
    static void TearDownTestSuite() {
        delete app_;
        app_ = nullptr;
        delete session_;
        session_ = nullptr;
    }

    void SetUp() override {
        ASSERT_EQ(displayServer(), DisplayServer::Wayland);
        target_ = std::make_unique<Target>();
        // The window must be seen on the output before a test starts; otherwise a check for grey
        // could fail merely because it was not drawn yet.
        target_->show();
        // Tiled alone, the window fills the output.
        ASSERT_TRUE(eventually([&] { return shows(kWidth / 2, kHeight / 2, kBelow); })) << "the target did not show";
        platform_ = makePlatformInkOverlays();
        ASSERT_TRUE(platform_->available());
    }
    void TearDown() override {
        // The overlays hold a reference to the platform, so they go first.
        overlays_.reset();
        platform_.reset();
        target_.reset();
        // Waits for the bare desktop, so that the next test does not take this window's grey for
        // its own. The result is not checked, as a slow close is no failure of the test.
        eventually([&] { return shows(kWidth / 2, kHeight / 2, kDesktop); }, 2000ms);
    }

    void makeOverlays(InkOverlays::BoundsLookup bounds, InkOverlays::Clock clock = {}) {
        // The covers callback is left empty, as these tests judge by what the output shows. An
        // empty clock is passed on when the test has no need to drive time.
        overlays_ = std::make_unique<InkOverlays>(*platform_, std::move(bounds), InkOverlays::CoversChanged{}, clock);
    }
    static InkOverlays::BoundsLookup wholeOutput() {
        return [](std::uint32_t) { return InkBounds{0, 0, kWidth, kHeight}; };
    }

    // A screenshot that could not be taken counts as not showing the colour, so a surrounding
    // `eventually` simply tries again.
    bool shows(int x, int y, const Rgb& colour) const {
        const auto shot = session_->screenshot();
        return !shot.empty() && near(shot.at(x, y), colour);
    }
    // Clicks at (x, y) until the target has one more press (the seat offers the new device's pointer
    // to clients a moment after it appears); false when none arrives.
    bool clickReachesTarget(VirtualPointer& pointer, int x, int y) {
        // Read once before the first try, so a press that arrives late from an earlier click still
        // counts. Several clicks may get through, which is why the tests look at the last position
        // and not at an exact count.
        const int before = target_->presses;
        // Each try clicks once and pumps events for up to 300 ms; the outer wait repeats this
        // within its default 8 seconds.
        return eventually([&] {
            pointer.click(x, y);
            return eventually([&] { return target_->presses > before; }, 300ms);
        });
    }

    static testing::SwaySession* session_;
    static QGuiApplication* app_;
    std::unique_ptr<Target> target_;
    std::unique_ptr<InkOverlayPlatform> platform_;
    std::unique_ptr<InkOverlays> overlays_;
};

testing::SwaySession* InkOnWayland::session_ = nullptr;
QGuiApplication* InkOnWayland::app_ = nullptr;

TEST_F(InkOnWayland, strokesShowOverTheOutputWhileClicksReachTheWindowBelow) {
    makeOverlays(wholeOutput());
    // The stroke lies at y 360 from x 320 to 960, so both the checked pixel at x 512 and the later
    // click at x 640 are on ink.
    overlays_->show(1, 1, {line(0.25F, 0.5F, 0.75F, 0.5F)});
    ASSERT_EQ(overlays_->overlayCount(), 1U);
    // Away from where the pointer will be drawn.
    const int inkX = kWidth * 2 / 5, inkY = kHeight / 2;
    EXPECT_TRUE(eventually([&] { return shows(inkX, inkY, kRed); })) << "no ink on the output";
    // Row 180 is inside the overlay's rectangle but off the stroke, so it must show the window
    // through.
    EXPECT_TRUE(shows(inkX, kHeight / 4, kBelow)) << "the overlay covers more than its strokes";

    VirtualPointer pointer;
    ASSERT_TRUE(clickReachesTarget(pointer, kWidth / 2, kHeight / 2)) << "the click on the ink did not pass through";
    EXPECT_EQ(target_->lastPress, QPoint(kWidth / 2, kHeight / 2));
    EXPECT_TRUE(target_->isActive()) << "the overlay took the focus";

    overlays_->hide(1, 2);
    EXPECT_TRUE(eventually([&] { return shows(inkX, inkY, kBelow); })) << "the ink stayed after hide";
}

TEST_F(InkOnWayland, aRedrawReplacesThePreviousPictureAndStaleUpdatesAreIgnored) {
    makeOverlays(wholeOutput());
    overlays_->show(1, 5, {line(0.2F, 0.25F, 0.8F, 0.25F)});
    ASSERT_TRUE(eventually([&] { return shows(kWidth / 2, kHeight / 4, kRed); }));
    overlays_->show(1, 6, {line(0.2F, 0.75F, 0.8F, 0.75F)});
    // Both pixels are checked on the same try: the new line at row 540 alone would also be found
    // if the old one at row 180 had stayed.
    EXPECT_TRUE(eventually([&] { return shows(kWidth / 2, kHeight * 3 / 4, kRed) && shows(kWidth / 2, kHeight / 4, kBelow); }));
    overlays_->show(1, 4, {line(0.2F, 0.5F, 0.8F, 0.5F)}); // stale
    // Pumps events at least once before it looks, so a redraw wrongly made for the stale update
    // gets a chance to appear before row 360 is checked.
    EXPECT_TRUE(eventually([&] { return shows(kWidth / 2, kHeight * 3 / 4, kRed); }));
    EXPECT_TRUE(shows(kWidth / 2, kHeight / 2, kBelow));
}

TEST_F(InkOnWayland, inkOverAWindowFollowsItWhereSwayPlacesIt) {
    // The target lives in the test's own process, so its window is found under this process id.
    const auto pid = static_cast<std::uint32_t>(getpid());
    // A tiled window fills the output and takes no free position, so it is made floating before it
    // is sized and moved.
    ASSERT_EQ(session_->command("[pid=" + std::to_string(pid) + "] floating enable, resize set 400 300, move position 100 100"), 0);
    ASSERT_TRUE(eventually([&] { return swayWindowBounds(pid) == InkBounds{100, 100, 400, 300}; }))
        << "sway does not tell the window's place";
    // A hand-driven clock, so the bounds refresh can be made due without waiting.
    auto now = std::chrono::steady_clock::now();
    makeOverlays([pid](std::uint32_t) { return swayWindowBounds(pid); }, [&] { return now; });
    const auto diagonal = std::vector<InkStroke>{line(0.1F, 0.5F, 0.9F, 0.5F)};
    // The lookup ignores the id it gets and asks for the captured process id, so the id here only
    // has to stay the same between the calls.
    overlays_->show(0x40000000U, 1, diagonal);
    // The middle of a 400 by 300 window at (100, 100) is 100 + 200 and 100 + 150.
    EXPECT_TRUE(eventually([&] { return shows(300, 250, kRed); })) << "no ink over the window's middle";

    ASSERT_EQ(session_->command("[pid=" + std::to_string(pid) + "] move position 600 300"), 0);
    ASSERT_TRUE(eventually([&] { return swayWindowBounds(pid) == InkBounds{600, 300, 400, 300}; }));
    // Without this step the table would keep using the stored bounds, and the ink would stay at
    // the old place.
    now += kInkBoundsRefresh;
    overlays_->show(0x40000000U, 2, diagonal);
    EXPECT_EQ(overlays_->placedBounds(0x40000000U), (InkBounds{600, 300, 400, 300}));
    // The new middle is (800, 450). The old and the new rectangle do not overlap, so the old
    // middle must be bare desktop, free of both window and ink.
    EXPECT_TRUE(eventually([&] { return shows(800, 450, kRed) && shows(300, 250, kDesktop); }))
        << "the ink did not follow the window";
}

TEST_F(InkOnWayland, inkOverAWindowMovesWithItOntoAnotherOutput) {
    // A second output right of the first; the overlays' connection is made after it, as at start-up.
    ASSERT_EQ(session_->command("create_output"), 0);
    struct Disabled { // the next tests find one output again
        testing::SwaySession& sway;
        // A destructor, so the output is also disabled when a failed assertion leaves the test
        // early.
        ~Disabled() { sway.command("output HEADLESS-2 disable, workspace number 1"); }
    } disabled{*session_};
    // Replaces the platform from `SetUp`. This has to happen before `makeOverlays`, while no
    // overlay table refers to the old one.
    platform_ = makePlatformInkOverlays();
    const auto pid = static_cast<std::uint32_t>(getpid());
    const std::string window = "[pid=" + std::to_string(pid) + "] ";
    // An absolute position counts in the layout of all outputs, so the same numbers hold whichever
    // output the window is on.
    ASSERT_EQ(session_->command(window + "floating enable, resize set 400 300, move absolute position 100 100"), 0);
    ASSERT_TRUE(eventually([&] { return swayWindowBounds(pid) == InkBounds{100, 100, 400, 300}; }));
    auto now = std::chrono::steady_clock::now();
    makeOverlays([pid](std::uint32_t) { return swayWindowBounds(pid); }, [&] { return now; });
    const auto across = std::vector<InkStroke>{line(0.1F, 0.5F, 0.9F, 0.5F)};
    overlays_->show(0x40000000U, 1, across);
    ASSERT_TRUE(eventually([&] { return shows(300, 250, kRed); })) << "no ink over the window on the first output";

    // The second output begins at x 1280, so the whole window, from 1500 to 1900, lies on it.
    ASSERT_EQ(session_->command(window + "move absolute position 1500 200"), 0);
    ASSERT_TRUE(eventually([&] { return swayWindowBounds(pid) == InkBounds{1500, 200, 400, 300}; }));
    now += kInkBoundsRefresh;
    overlays_->show(0x40000000U, 2, across);
    // The new middle is 1500 + 200 and 200 + 150. Its x lies beyond the first output, so the
    // screenshot has to include both.
    EXPECT_TRUE(eventually([&] { return shows(1700, 350, kRed) && shows(300, 250, kDesktop); }))
        << "the ink did not go with the window to the second output";
}

TEST_F(InkOnWayland, onAnOutputOfScale2TheInkIsWhereItsPixelsSay) {
    ASSERT_EQ(session_->command("output HEADLESS-1 scale 2"), 0);
    struct Restored {
        testing::SwaySession& sway;
        // Runs on every way out of the test, so later tests find scale 1 again.
        ~Restored() { sway.command("output HEADLESS-1 scale 1"); }
    } restored{*session_};
    platform_ = makePlatformInkOverlays(); // made after the change, as at start-up
    // The output's pixels: 1280×720 at the layout's 640×360.
    makeOverlays([](std::uint32_t) { return InkBounds{0, 0, kWidth, kHeight}; });
    overlays_->show(1, 1, {line(0.25F, 0.5F, 0.75F, 0.5F)});
    // Read as layout units, the same bounds would put the stroke's start at pixel 640 and its row
    // at 720, and this pixel at (512, 360) would stay grey.
    EXPECT_TRUE(eventually([&] { return shows(kWidth * 2 / 5, kHeight / 2, kRed); })) << "no ink where its pixels are";
    EXPECT_TRUE(shows(kWidth * 2 / 5, kHeight / 4, kBelow)) << "the ink is not where its pixels are";
    // Pixel 256 lies just left of the stroke's start at 320.
    EXPECT_TRUE(shows(kWidth / 5, kHeight / 2, kBelow)) << "the stroke is longer than drawn";
}

TEST_F(InkOnWayland, supportTellsThatSwayShowsOverlaysFollowsWindowsAndCastsTheInk) {
    makeOverlays(wholeOutput());
    testing::FakeTable table;
    struct NoUi final : UiThread {
        // Drops each task: support has to be answered by the call itself, without the UI thread.
        void post(std::function<void()>) override {}
    } ui;
    bindInkCommands(table, ui, *overlays_);
    EXPECT_EQ(table.call("ink_support"), (Json{{"overlays", true}, {"windows", true}, {"inPicture", true}}));
}

// The expected place is the corner of `rect` plus the offset in `window_rect`, with the size of
// the latter. For pid 42 that is 100 + 2 and 80 + 28, so (102, 108) at 396 by 300.
TEST(SwayTree, theWindowOfAProcessIsItsContentRectangle) {
    const std::string tree = R"({"nodes":[{"type":"output","nodes":[{"type":"workspace",
        "nodes":[{"type":"con","pid":7,"visible":true,"rect":{"x":0,"y":0,"width":640,"height":720},
                  "window_rect":{"x":0,"y":0,"width":640,"height":720}}],
        "floating_nodes":[{"type":"floating_con","pid":42,"visible":true,"rect":{"x":100,"y":80,"width":400,"height":330},
                  "window_rect":{"x":2,"y":28,"width":396,"height":300}},
                  {"type":"floating_con","pid":43,"visible":false,"rect":{"x":1,"y":1,"width":9,"height":9},
                  "window_rect":{"x":0,"y":0,"width":9,"height":9}}]}]}]})";
    struct Case {
        std::uint32_t pid;
        std::optional<InkBounds> bounds;
    };
    // Pid 7 is tiled and 42 floating, so both kinds of child node must be searched. Pid 43 is in
    // the tree but not visible, and 99 is not there; both give nothing.
    for (const Case& c : {Case{42, InkBounds{102, 108, 396, 300}}, Case{7, InkBounds{0, 0, 640, 720}},
                          Case{43, std::nullopt}, Case{99, std::nullopt}})
        EXPECT_EQ(swayWindowBoundsIn(tree, c.pid), c.bounds) << "pid " << c.pid;
    // Text that is not JSON gives no bounds and throws nothing.
    EXPECT_EQ(swayWindowBoundsIn("not json", 42), std::nullopt);
}

} // namespace
} // namespace kelvra
