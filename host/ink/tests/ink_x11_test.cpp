// Ink overlays on a real X server (Xvfb) with a real window manager (openbox), once without and once
// with a compositing manager (xcompmgr): what the desktop shows, where clicks go, focus and the
// client list, following a moved window, and monitor capture leaving the ink out.
#include "ink/ink_commands.h"
#include "ink/ink_overlay_linux.h"
#include "screen/capture_exclusions.h"
#include "screen/seams_linux.h"
#include "screen/tests/xvfb_session.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <array>
#include <cmath>
#include <cstring>
#include <spawn.h>
#include <functional>

namespace kelvra {
namespace {

using namespace std::chrono_literals;
using testing::runCommand;
using testing::XvfbSession;

// Drives an ink overlay and a monitor capture against one shared X server and checks the result in
// pixels. A test passes strokes with a rising update number to the overlays, then reads the
// desktop back through screenPixel, or takes capture frames, decodes their JPEG and compares
// colours. The fixture first waits for the compositor, if the run has one, and then for the framed
// target window, whose middle becomes the reference point of the tests that draw over it. The
// server, window manager and capture work asynchronously, so results are mostly awaited by polling
// a condition until it holds or a time limit passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 8000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One more look after the deadline, so a condition that came true during the last sleep still
    // counts.
    return done();
}

using Rgb = std::array<int, 3>;

// Compares channel by channel with the limit included: at the default 12, a channel of 140 matches
// 128 and 141 does not.
bool near(const Rgb& a, const Rgb& b, int tolerance = 12) {
    for (int i = 0; i < 3; ++i)
        if (std::abs(a[i] - b[i]) > tolerance) return false;
    return true;
}

// A window of the test's own that counts the button presses it gets.
class ClickCounter {
public:
    ClickCounter(x11::Connection& connection, const std::string& title, std::uint32_t colour) : c_(connection.get()) {
        window_ = xcb_generate_id(c_);
        // The server reads these values in the order of the mask bits, lowest first, so the
        // background pixel has to stand before the event mask. With a background pixel set, the
        // server paints the window itself and no expose handling is needed.
        const std::uint32_t values[] = {colour, XCB_EVENT_MASK_BUTTON_PRESS};
        // The position is only a request, since the window manager may place the window elsewhere;
        // centre() asks the server for the real one. The size matters more: centre() relies on
        // half of 400x300.
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, connection.root(), 100, 100, 400, 300, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, connection.screen()->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                            static_cast<std::uint32_t>(title.size()), title.data());
        xcb_map_window(c_, window_);
        xcb_flush(c_);
    }
    // Empties the connection's event queue and adds to a running total, so it can be polled
    // repeatedly without counting a press twice. Events of other kinds are dropped, which means
    // that nothing else can wait for events on this connection.
    int presses() {
        while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
            // The top bit marks events sent by another client through SendEvent; masking it off
            // leaves the event type.
            if ((event->response_type & 0x7F) == XCB_BUTTON_PRESS) ++presses_;
            std::free(event);
        }
        return presses_;
    }
    xcb_window_t window() const { return window_; }
    void recolour(std::uint32_t colour) {
        // A new background attribute does not repaint what is already on screen. The clear does
        // that: a width and height of 0 reach to the window's right and bottom edges, filled with
        // the new colour.
        xcb_change_window_attributes(c_, window_, XCB_CW_BACK_PIXEL, &colour);
        xcb_clear_area(c_, 0, window_, 0, 0, 0, 0);
        xcb_flush(c_);
    }

private:
    xcb_connection_t* c_;
    xcb_window_t window_ = 0;
    int presses_ = 0;
};

// A window of another process (the capture lists no window of its own process): our test client,
// kept alive by an open standard input.
class OtherProcessWindow {
public:
    // Starts the client with one pipe as its input and another as its output, then blocks until
    // the client reports its window in a line of text. If the output ends without a line, window()
    // stays 0.
    explicit OtherProcessWindow(const std::string& spec) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
        std::string client = KELVRA_X11_TEST_CLIENT;
        std::string arg = spec;
        char* argv[] = {client.data(), arg.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // The child must not keep the write end of its own input pipe, or closing toClient_ in the
        // destructor would never look like end of input to it.
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent drops the child's ends. With out[1] still open here, the read below would
        // wait forever if the client quit before writing its line.
        close(in[0]);
        close(out[1]);
        toClient_ = in[1];
        FILE* from = fdopen(out[0], "r");
        char line[256] = {};
        if (std::fgets(line, sizeof line, from) != nullptr)
            window_ = static_cast<xcb_window_t>(std::strtoul(line + 6, nullptr, 10)); // "ready ID"
        std::fclose(from);
    }
    ~OtherProcessWindow() {
        close(toClient_); // end of input: the client quits
        testing::stopProcess(pid_);
    }
    xcb_window_t window() const { return window_; }

private:
    pid_t pid_ = 0;
    int toClient_ = -1;
    xcb_window_t window_ = 0;
};

// The parameter says whether the test runs under xcompmgr. Both variants share one X server, while
// the connection, capture and overlays are made anew with each test's fixture object, so a test
// has to leave the server as it found it.
class InkOnX11 : public ::testing::TestWithParam<bool> {
protected:
    // GoogleTest runs this before it constructs the first fixture, so a server exists by the time
    // connection_ is initialised. The 1280x720 size is repeated as plain numbers in the tests that
    // convert pixels to stroke coordinates, and has to change together with them.
    static void SetUpTestSuite() { session_ = new XvfbSession("1280x720x24"); }
    static void TearDownTestSuite() {
        delete session_;
        session_ = nullptr;
    }

    void SetUp() override {
        if (GetParam()) {
            // The compositor comes up before the target is created, and its pid is stored before
            // the first assertion, so TearDown still stops it when SetUp fails halfway.
            compositor_ = testing::spawnProcess({"xcompmgr"});
            ASSERT_TRUE(eventually([&] { return compositorRunning(); })) << "xcompmgr did not take _NET_WM_CM_S0";
            // Owning the selection shows only that the compositor has claimed its role; the probe
            // window tells whether it has begun to paint.
            ASSERT_TRUE(compositorBlends()) << "xcompmgr does not blend yet";
        }
        // 0x808080 is the {128, 128, 128} that the tests expect wherever no ink covers the window.
        target_ = std::make_unique<ClickCounter>(connection_, "ink-target", 0x808080);
        // The window manager frames, places and then maps the window; until then its position is
        // not final (and under xcompmgr the bare root is grey too, so the colour alone proves nothing).
        ASSERT_TRUE(eventually([&] { return targetPlaced(); })) << "the window manager did not show the target";
        // Read once, after placement has settled. It holds for the whole test only because the
        // target is never moved.
        centre_ = centre();
    }
    void TearDown() override {
        // Overlays go before the window they cover, and both before the compositor stops.
        overlays_.reset();
        target_.reset();
        xcb_flush(connection_.get());
        if (compositor_ != 0) {
            testing::stopProcess(compositor_);
            // Waits for the selection to fall free, because the next test uses the same server: it
            // might run without a compositor, or take the old owner for its own new one. A timeout
            // is not reported here.
            eventually([&] { return !compositorRunning(); });
        }
    }

    bool compositorRunning() {
        xcb_connection_t* c = connection_.get();
        // A compositing manager for screen 0 holds this selection. The server clears the owner
        // when that client's connection ends, so the same query shows both start and exit.
        x11::Reply<xcb_get_selection_owner_reply_t> owner(
            xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, connection_.atom("_NET_WM_CM_S0")), nullptr));
        return owner && owner->owner != XCB_WINDOW_NONE;
    }
    // Ready means painting: a half-transparent red probe shows blended over the desktop.
    bool compositorBlends() {
        xcb_connection_t* c = connection_.get();
        std::optional<xcb_visualid_t> visual;
        // Takes the first visual of depth 32, the depth that leaves room for an alpha channel
        // beside 24 bits of colour. Without such a visual no probe can be made and the answer is
        // false.
        for (auto d = xcb_screen_allowed_depths_iterator(connection_.screen()); d.rem > 0 && !visual;
             xcb_depth_next(&d))
            if (d.data->depth == 32) visual = xcb_depth_visuals_iterator(d.data).data->visual_id;
        if (!visual) return false;
        const xcb_colormap_t colormap = xcb_generate_id(c);
        xcb_create_colormap(c, XCB_COLORMAP_ALLOC_NONE, colormap, connection_.root(), *visual);
        const xcb_window_t probe = xcb_generate_id(c);
        // In mask order: background, border, override-redirect, colormap. The background is
        // premultiplied, alpha 0x80 with red 0x80. A window whose depth differs from its parent's
        // needs its own border pixel and colormap, or the server refuses it with BadMatch.
        // Override-redirect keeps the window manager from moving it away from 0,0.
        const std::uint32_t values[] = {0x80800000U, 0, 1, colormap};
        xcb_create_window(c, 32, probe, connection_.root(), 0, 0, 20, 20, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, *visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_COLORMAP, values);
        xcb_map_window(c, probe);
        xcb_flush(c);
        const bool blends = eventually([&] {
            const Rgb p = screenPixel(10, 10);
            // Rules out a failed read (-1), a pixel without red, a nearly white one, and the
            // probe's raw colour copied without blending. Over grey 128, a blended probe gives
            // about 192, 64, 64.
            return p[0] > 0 && p[0] < 250 && p != Rgb{128, 0, 0};
        });
        // The probe is removed whether or not blending was seen, so it cannot cover later pixels.
        xcb_destroy_window(c, probe);
        xcb_free_colormap(c, colormap);
        xcb_flush(c);
        return blends;
    }
    // Returns the first window source of that name, or 0 for none, which callers can poll on while
    // the window is still appearing.
    std::uint32_t idOf(const std::string& name) {
        for (const auto& s : capture_.listSources())
            if (s.window && s.name == name) return s.id;
        return 0;
    }
    SourceBounds bounds() { return capture_.sourceBounds(id_); }
    bool targetPlaced() {
        xcb_connection_t* c = connection_.get();
        x11::Reply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, target_->window()), nullptr));
        x11::Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, target_->window()), nullptr));
        // Viewable means that the window and all its ancestors are mapped, so a window inside a
        // frame that is not yet mapped does not pass.
        if (!attributes || !tree || attributes->map_state != XCB_MAP_STATE_VIEWABLE) return false;
        // A window still directly under the root has not been framed yet, and framing can shift
        // it.
        if (tree->parent == connection_.root()) return false;
        const auto [x, y] = centre();
        return near(screenPixel(x, y), {128, 128, 128});
    }
    // The middle of the window below the overlay on the desktop.
    std::pair<int, int> centre() {
        xcb_connection_t* c = connection_.get();
        // The server does the translation, so the frame's position and border are included.
        // 200,150 is the middle of the 400x300 target.
        x11::Reply<xcb_translate_coordinates_reply_t> at(xcb_translate_coordinates_reply(
            c, xcb_translate_coordinates(c, target_->window(), connection_.root(), 200, 150), nullptr));
        return at ? std::pair<int, int>{at->dst_x, at->dst_y} : std::pair<int, int>{-1, -1};
    }
    // A horizontal line through the window's middle (or `below` pixels lower), drawn over the whole
    // monitor (id 1).
    std::vector<InkStroke> line(const std::string& colour, int below = 0) {
        const auto [x, y] = centre_;
        // Stroke points are fractions of the source, here the whole monitor. An x of 640 becomes
        // 0.5 and the line runs from 0.45 to 0.55, that is from pixel 576 to 704. The middle point
        // lies on the spot the tests read.
        const float fx = static_cast<float>(x) / 1280.0F;
        const float fy = static_cast<float>(y + below) / 720.0F;
        return {InkStroke{colour, 1.0F, {fx - 0.05F, fy, fx, fy, fx + 0.05F, fy}}};
    }
    // Reads from the root window, so the result is what the desktop shows there, with the windows
    // on top included. A failed request gives -1 in each channel.
    Rgb screenPixel(int x, int y) {
        xcb_connection_t* c = connection_.get();
        x11::Reply<xcb_get_image_reply_t> image(
            xcb_get_image_reply(c,
                                xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, connection_.root(),
                                              static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), 1, 1, ~0U),
                                nullptr));
        if (!image) return {-1, -1, -1};
        const std::uint8_t* p = xcb_get_image_data(image.get());
        // The server delivers a pixel as four bytes with blue first, so the order is turned round
        // to red, green, blue.
        return {p[2], p[1], p[0]};
    }
    std::vector<std::uint32_t> clientList() {
        const auto list =
            x11::takeProperty(connection_.get(), x11::requestProperty(connection_.get(), connection_.root(),
                                                                      connection_.atom("_NET_CLIENT_LIST")));
        return list ? list->values32() : std::vector<std::uint32_t>{};
    }

    static XvfbSession* session_;
    x11::Connection connection_;
    std::unique_ptr<SourcePlatform> sources_ = makeX11SourcePlatform();
    std::unique_ptr<CaptureBackend> backend_ = makeX11CaptureBackend();
    WindowRegistry registry_;
    // Built from the three members above, so it has to be declared after them; members are
    // constructed in order of declaration and destroyed in reverse.
    ScreenCapture capture_{*sources_, *backend_, registry_, [](std::string_view) {}};
    std::unique_ptr<InkOverlayPlatform> platform_ = makeX11InkOverlays();
    // Takes its source bounds from capture_ and so follows it. Being a pointer, it can be
    // destroyed in TearDown while the platform and capture objects still exist.
    std::unique_ptr<InkOverlays> overlays_ =
        std::make_unique<InkOverlays>(*platform_, inkBoundsFrom(capture_), excludeInkFromCapture);
    std::unique_ptr<ClickCounter> target_;
    std::uint32_t id_ = 1; // the monitor
    std::pair<int, int> centre_; // the target's middle on the desktop, once placed
    pid_t compositor_ = 0;
};

XvfbSession* InkOnX11::session_ = nullptr;

TEST_P(InkOnX11, strokesShowOverTheSourceWhileClicksReachTheWindowBelow) {
    overlays_->show(id_, 1, line("#00b0ff"));
    ASSERT_EQ(overlays_->overlayCount(), 1U);
    const auto [x, y] = centre_;
    EXPECT_TRUE(eventually([&] {
        return near(screenPixel(x, y), {0x00, 0xB0, 0xFF});
    })) << "stroke not on screen: "
        << screenPixel(x, y)[0] << "," << screenPixel(x, y)[1] << "," << screenPixel(x, y)[2];
    // Away from the stroke the window shows through.
    EXPECT_TRUE(near(screenPixel(x, y - 40), {128, 128, 128}));

    // Clicks on the very pixel just seen to hold ink, so an overlay that took input would swallow
    // the press.
    ASSERT_EQ(runCommand({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"}), 0);
    EXPECT_TRUE(eventually([&] { return target_->presses() == 1; })) << "the click did not reach the window below";

    const std::uint32_t overlay = static_cast<std::uint32_t>(*overlays_->windowOf(id_));
    const auto managed = clientList();
    // The overlay must be missing from the window manager's list. Finding the target there exactly
    // once shows that the list was really read, since an empty list would also give 0 for the
    // overlay.
    EXPECT_EQ(std::count(managed.begin(), managed.end(), overlay), 0);
    EXPECT_EQ(std::count(managed.begin(), managed.end(), target_->window()), 1);
    xcb_connection_t* c = connection_.get();
    x11::Reply<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    ASSERT_TRUE(focus);
    EXPECT_NE(focus->focus, overlay);

    overlays_->hide(id_, 2);
    EXPECT_TRUE(eventually([&] { return near(screenPixel(x, y), {128, 128, 128}); })) << "ink left after hide";
}

TEST_P(InkOnX11, staleUpdatesLeaveThePictureAlone) {
    const auto [x, y] = centre_;
    overlays_->show(id_, 5, line("#00ff00"));
    // Update 4 arrives after 5 and has to be dropped; if it were drawn, the pixel would turn
    // magenta instead of green.
    overlays_->show(id_, 4, line("#ff00ff"));
    EXPECT_TRUE(eventually([&] { return near(screenPixel(x, y), {0, 255, 0}); }));
    overlays_->hide(id_, 9);
    // Hiding counts as an update too: after the hide numbered 9, a late show numbered 8 must not
    // bring the ink back, while number 10 below must.
    overlays_->show(id_, 8, line("#ff00ff"));
    EXPECT_TRUE(eventually([&] { return near(screenPixel(x, y), {128, 128, 128}); }));
    EXPECT_EQ(overlays_->overlayCount(), 0U);
    overlays_->show(id_, 10, line("#ff00ff"));
    EXPECT_TRUE(eventually([&] { return near(screenPixel(x, y), {255, 0, 255}); }));
}

// A redraw sends only what changed, yet shows the new picture whole: the previous strokes' pixels
// go wherever the new ones lie.
TEST_P(InkOnX11, aRedrawReplacesThePreviousPicture) {
    const auto [x, y] = centre_;
    const Rgb grey{128, 128, 128}, green{0, 255, 0}, magenta{255, 0, 255}, blue{0, 0, 255};
    overlays_->show(id_, 1, line("#00ff00"));
    EXPECT_TRUE(eventually([&] { return near(screenPixel(x, y), green); }));
    overlays_->show(id_, 2, line("#ff00ff", 60));
    // Both pixels are checked in the same poll, so the new stroke has to be there and the old one
    // gone at once.
    EXPECT_TRUE(eventually([&] { return near(screenPixel(x, y + 60), magenta) && near(screenPixel(x, y), grey); }))
        << "the old stroke stayed or the new one is missing";
    // The third picture returns to the first line's place in blue and turns the second from
    // magenta to green, so both a cleared and a painted area are drawn again.
    std::vector<InkStroke> both = line("#0000ff");
    both.push_back(line("#00ff00", 60).front());
    overlays_->show(id_, 3, both);
    EXPECT_TRUE(eventually([&] { return near(screenPixel(x, y), blue) && near(screenPixel(x, y + 60), green); }));
    EXPECT_TRUE(near(screenPixel(x, y + 30), grey));
}

// Pixel for pixel, the desktop over the target window shows the last picture after a run of
// redraws (each sending only what changed): without a compositor each painted pixel in its
// stroke's full colour and the window elsewhere; with one, the picture blended over the window.
TEST_P(InkOnX11, everyRedrawShowsExactlyItsPicture) {
    const auto [cx, cy] = centre_;
    // The compared area is centred in the 400x300 target with 20 pixels to spare on each side, so
    // the background is the target's plain grey throughout.
    const int left = cx - 180, top = cy - 130, width = 360, height = 260;
    // Translucent wavy strokes across the window, moved and recoloured each time.
    const auto picture = [&](int step) {
        std::vector<InkStroke> strokes;
        const char* colours[] = {"#ff3b30", "#00b0ff", "#30d158", "#ffd60a"};
        // Steps 0 and 2 have four strokes, steps 1 and 3 have three, so a redraw must also erase a
        // stroke that has no successor.
        for (int s = 0; s < 4 - (step % 2); ++s) {
            InkStroke stroke{colours[(s + step) % 4], 0.35F + 0.2F * static_cast<float>(s), {}};
            for (int p = 0; p < 60; ++p) {
                const float t = static_cast<float>(p) / 59.0F;
                stroke.points.push_back((static_cast<float>(left) + 340.0F * t + 10.0F) / 1280.0F);
                // Keeps the waves' points inside the compared 260 rows: the lowest stroke, s = 3
                // at step 2, has its centre line at 40 + 165 + 6 = 211 and swings 20 either way,
                // down to 231.
                stroke.points.push_back((static_cast<float>(top) + 40.0F + 55.0F * static_cast<float>(s) +
                                         3.0F * static_cast<float>(step) + 20.0F * std::sin(9.0F * t + s)) /
                                        720.0F);
            }
            strokes.push_back(std::move(stroke));
        }
        return strokes;
    };
    xcb_connection_t* c = connection_.get();
    for (int step = 0; step < 4; ++step) {
        const std::vector<InkStroke> strokes = picture(step);
        overlays_->show(id_, static_cast<std::uint64_t>(step + 1), strokes);
        // The expected picture comes from the program's own rasteriser at full monitor size. The
        // test therefore checks how pictures reach the screen across redraws, not whether the
        // rasteriser draws the right shape.
        const auto expected = rasteriseInk(1280, 720, strokes);
        ASSERT_TRUE(expected);
        std::string mismatch;
        const bool shown = eventually([&] {
            x11::Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(
                c,
                xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, connection_.root(), static_cast<std::int16_t>(left),
                              static_cast<std::int16_t>(top), width, height, ~0U),
                nullptr));
            if (!image) return false;
            const std::uint8_t* data = xcb_get_image_data(image.get());
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x) {
                    const InkColour ink = expected->pixel(left + x, top + y);
                    Rgb want{128, 128, 128};
                    const int a = ink.alpha;
                    const int channel[3] = {ink.red, ink.green, ink.blue};
                    for (int i = 0; i < 3; ++i) {
                        // Ink channels are premultiplied by alpha. With a compositor, the window's
                        // share is added: red 128 at alpha 128 gives 128 + (128 * 127 + 127) / 255
                        // = 192. Without one, the multiplication is undone with rounding: 100 at
                        // alpha 128 gives 199. Alpha 0 leaves the grey.
                        if (GetParam())
                            want[i] = channel[i] + (128 * (255 - a) + 127) / 255;
                        else if (a > 0)
                            want[i] = std::min(255, (channel[i] * 255 + a / 2) / a);
                    }
                    const std::uint8_t* p = data + (static_cast<std::size_t>(y) * width + x) * 4;
                    const Rgb got{p[2], p[1], p[0]};
                    // Blending may round differently in the compositor, hence 2 levels of leeway;
                    // without one the match must be exact. The first wrong pixel ends this poll
                    // and names itself in the failure message.
                    if (!near(got, want, GetParam() ? 2 : 0)) {
                        mismatch = std::to_string(left + x) + "," + std::to_string(top + y) + ": got " +
                                   std::to_string(got[0]) + "," + std::to_string(got[1]) + "," +
                                   std::to_string(got[2]) + ", want " + std::to_string(want[0]) + "," +
                                   std::to_string(want[1]) + "," + std::to_string(want[2]);
                        return false;
                    }
                }
            return true;
        });
        EXPECT_TRUE(shown) << "redraw " << step << " at " << mismatch;
    }
}

TEST_P(InkOnX11, followsAMovedWindowOnTheFirstUpdate200msAfterTheLastRedraw) {
    const OtherProcessWindow other("ink-moved:300x200:404040");
    // From here on id_ names the moving window instead of the monitor, so bounds() and the overlay
    // calls refer to it.
    ASSERT_TRUE(eventually([&] { return (id_ = idOf("ink-moved")) != 0; }));
    const std::vector<InkStroke> dot{InkStroke{"#00ff00", 1.0F, {0.5F, 0.5F, 0.55F, 0.5F}}};
    overlays_->show(id_, 1, dot);
    ASSERT_EQ(overlays_->overlayCount(), 1U);
    const auto drawnAt = std::chrono::steady_clock::now();
    const SourceBounds before = bounds();
    const std::uint32_t to[] = {static_cast<std::uint32_t>(before.desktopX + 150),
                                static_cast<std::uint32_t>(before.desktopY + 100)};
    xcb_configure_window(connection_.get(), other.window(), XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, to);
    xcb_flush(connection_.get());
    // The window manager may alter the requested position, so the new bounds are read back once
    // they change, not computed from the offsets.
    ASSERT_TRUE(eventually([&] { return bounds().desktopX != before.desktopX; }));
    const SourceBounds after = bounds();
    std::uint64_t seq = 2;
    ASSERT_TRUE(eventually([&] {
        // Sends the same stroke with a rising number about every 10 ms. The move has to be picked
        // up from updates alone, although they carry no new picture.
        overlays_->show(id_, seq++, dot);
        return overlays_->placedBounds(id_)->x == after.desktopX;
    }));
    // The overlay must not have moved sooner: picking up new bounds is held back for this
    // interval, and the updates sent before it has passed leave the overlay in place.
    EXPECT_GE(std::chrono::steady_clock::now() - drawnAt, kInkBoundsRefresh);
    EXPECT_EQ(overlays_->placedBounds(id_)->y, after.desktopY);
    // The stroke covers 0.5 to 0.55 of the width, 15 pixels in a 300-pixel window, so 4 pixels
    // right of the middle lies within it.
    const int x = static_cast<int>(after.desktopX) + static_cast<int>(after.width) / 2 + 4;
    const int y = static_cast<int>(after.desktopY) + static_cast<int>(after.height) / 2;
    EXPECT_TRUE(eventually([&] { return near(screenPixel(x, y), {0, 255, 0}); }));
}

struct Picture {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    // Pixels are packed as three bytes in red, green, blue order without row padding, unlike the
    // four-byte pixels read from the screen. The coordinates must lie inside a decoded picture.
    Rgb at(int x, int y) const {
        const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

// Skips the 12-byte header of a record and decodes the JPEG behind it; callers first check that
// the record is longer than that. If the JPEG header cannot be read, rgb stays empty.
Picture decodeFrame(const Bytes& record) {
    Picture p;
    tjhandle decoder = tjInitDecompress();
    int subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(decoder, record.data() + 12, record.size() - 12, &p.width, &p.height, &subsampling,
                            &colorspace) == 0) {
        p.rgb.resize(static_cast<std::size_t>(p.width) * p.height * 3);
        // A pitch of 0 means tightly packed rows, which is the layout that at() computes with.
        tjDecompress2(decoder, record.data() + 12, record.size() - 12, p.rgb.data(), p.width, 0, p.height, TJPF_RGB, 0);
    }
    tjDestroy(decoder);
    return p;
}

// The first four bytes hold the number with the lowest byte first: 2, 1, 0, 0 gives 258. The top
// byte is widened to unsigned before the shift, so a high bit cannot land in an int's sign.
std::uint32_t sequenceOf(const Bytes& record) {
    return record[0] | (record[1] << 8) | (record[2] << 16) | (static_cast<std::uint32_t>(record[3]) << 24);
}

TEST_P(InkOnX11, monitorCaptureLeavesTheInkOut) {
    const auto [x, y] = centre_;
    // The pointer is part of the picture: a new server starts it in the middle of the screen, right
    // where the ink goes, so it is moved far away before the first frame.
    ASSERT_EQ(runCommand({"xdotool", "mousemove", "10", "10"}), 0);
    // The capture starts before any ink exists, so it has to notice an overlay that appears while
    // it runs.
    capture_.start(1, CaptureParams::from(1280, 720, 30, 95));
    overlays_->show(id_, 1, line("#00b0ff"));
    ASSERT_TRUE(eventually([&] { return near(screenPixel(x, y), {0x00, 0xB0, 0xFF}); }));
    // Frames taken once the ink is on the desktop show the window beneath it; moving the pointer
    // (far from the ink) makes new frames.
    std::uint32_t since = sequenceOf(capture_.frame(1, 0));
    int checked = 0;
    int pointerY = 11;
    ASSERT_TRUE(eventually([&] {
        runCommand({"xdotool", "mousemove", "10", std::to_string(pointerY++)});
        const Bytes record = capture_.frame(1, since);
        // A record with nothing beyond the header carries no picture, so the poll moves the
        // pointer and asks again.
        if (record.size() <= 12) return false;
        since = sequenceOf(record);
        const Picture frame = decodeFrame(record);
        const Rgb got = frame.at(x, y);
        // A frame with ink fails the test even if a later one is right. The tolerance is wider
        // than for screen reads because JPEG is lossy.
        EXPECT_TRUE(near(got, {128, 128, 128}, 16))
            << "frame " << since << " has the ink: " << got[0] << "," << got[1] << "," << got[2];
        return ++checked == 3;
    }));
    // The window under the ink (framed by the window manager) changes: the frames follow it, the ink
    // still left out.
    target_->recolour(0x2060A0);
    // Frames that still show the old grey are let through while waiting, but a frame with ink
    // never is.
    ASSERT_TRUE(eventually([&] {
        runCommand({"xdotool", "mousemove", "10", std::to_string(pointerY++)});
        const Bytes record = capture_.frame(1, since);
        if (record.size() <= 12) return false;
        since = sequenceOf(record);
        const Rgb got = decodeFrame(record).at(x, y);
        EXPECT_FALSE(near(got, {0x00, 0xB0, 0xFF}, 16)) << "frame " << since << " has the ink";
        return near(got, {0x20, 0x60, 0xA0}, 16);
    })) << "the change under the ink never reached the frames";
    capture_.stop(1);
}

// Ink in two far corners is left out while the rest of the monitor stays live: a window changing
// between them shows up in the frames, and the ink over a small window in one corner is rebuilt from
// that window, not from the full-screen one below it.
TEST_P(InkOnX11, inkInTwoFarCornersStaysOutWhileTheMiddleIsLive) {
    xcb_connection_t* c = connection_.get();
    std::vector<xcb_window_t> windows;
    const auto window = [&](int x, int y, int w, int h, std::uint32_t colour) {
        const xcb_window_t id = xcb_generate_id(c);
        // Override-redirect keeps the window manager from framing or moving these windows, so the
        // coordinates used below are exact. A new window starts on top of its siblings, which
        // makes the order of the calls the stacking order.
        const std::uint32_t values[] = {colour, 1};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, id, connection_.root(), static_cast<std::int16_t>(x),
                          static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h),
                          0, XCB_WINDOW_CLASS_INPUT_OUTPUT, connection_.screen()->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(c, id);
        windows.push_back(id);
        return id;
    };
    window(0, 0, 1280, 720, 0x808080);
    window(1080, 520, 200, 200, 0x306030);
    const xcb_window_t middle = window(540, 310, 200, 100, 0x204060);
    xcb_flush(c);
    ASSERT_TRUE(eventually([&] {
        return near(screenPixel(640, 360), {0x20, 0x40, 0x60}) && near(screenPixel(1180, 660), {0x30, 0x60, 0x30}) &&
               near(screenPixel(100, 60), {128, 128, 128});
    }));
    ASSERT_EQ(runCommand({"xdotool", "mousemove", "640", "20"}), 0);
    capture_.start(1, CaptureParams::from(1280, 720, 30, 95));
    const auto at = [](float x, float y) { return std::vector<float>{x / 1280.0F, y / 720.0F}; };
    std::vector<InkStroke> ink{InkStroke{"#00b0ff", 1.0F, at(60, 60)}, InkStroke{"#00b0ff", 1.0F, at(1140, 660)}};
    // Stretches each one-point stroke to 80 pixels, 60 to 140 and 1140 to 1220, so the sampled x
    // of 100 and 1180 are their midpoints.
    ink[0].points.insert(ink[0].points.end(), {140.0F / 1280.0F, 60.0F / 720.0F});
    ink[1].points.insert(ink[1].points.end(), {1220.0F / 1280.0F, 660.0F / 720.0F});
    overlays_->show(id_, 1, ink);
    ASSERT_TRUE(eventually([&] {
        return near(screenPixel(100, 60), {0x00, 0xB0, 0xFF}) && near(screenPixel(1180, 660), {0x00, 0xB0, 0xFF});
    }));
    // The middle window changes only once the ink is on screen, so its new colour can reach the
    // frames only if capture stays live with ink present.
    const std::uint32_t changed = 0xC08020;
    xcb_change_window_attributes(c, middle, XCB_CW_BACK_PIXEL, &changed);
    xcb_clear_area(c, 0, middle, 0, 0, 0, 0);
    xcb_flush(c);
    std::uint32_t since = sequenceOf(capture_.frame(1, 0));
    int pointerY = 21;
    EXPECT_TRUE(eventually([&] {
        runCommand({"xdotool", "mousemove", "640", std::to_string(pointerY++)});
        const Bytes record = capture_.frame(1, since);
        if (record.size() <= 12) return false;
        since = sequenceOf(record);
        const Picture frame = decodeFrame(record);
        const Rgb left = frame.at(100, 60);
        const Rgb right = frame.at(1180, 660);
        EXPECT_TRUE(near(left, {128, 128, 128}, 16)) << "frame " << since << " has the top-left ink";
        // The corner window's green differs from the grey of the full-screen window beneath it, so
        // filling the ink's place from the wrong window would fail here.
        EXPECT_TRUE(near(right, {0x30, 0x60, 0x30}, 16))
            << "frame " << since << " at the bottom-right ink: " << right[0] << "," << right[1] << "," << right[2];
        return near(frame.at(640, 360), {0xC0, 0x80, 0x20}, 16);
    })) << "the window between the ink never changed in the frames";
    capture_.stop(1);
    for (const xcb_window_t w : windows) xcb_destroy_window(c, w);
    xcb_flush(c);
}

// Each test runs once without and once with the compositor, and the suffix in its name tells
// which.
INSTANTIATE_TEST_SUITE_P(Ink, InkOnX11, ::testing::Values(false, true), [](const auto& info) {
    return info.param ? std::string("withCompositor") : std::string("withoutCompositor");
});

} // namespace
} // namespace kelvra
