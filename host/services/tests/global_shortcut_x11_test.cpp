// Global shortcuts against a real X server (Xvfb with openbox): keys are pressed through XTEST
// (xdotool) while a window of another client has the focus.
#include "services/global_shortcut_x11.h"

#include "screen/tests/xvfb_session.h"
#include "screen/x11_helpers.h"

#include <gtest/gtest.h>
#include <X11/keysym.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace kelvra {
namespace {

using namespace std::chrono_literals;
using testing::runCommand;
using testing::XvfbSession;

// Drives the X11 shortcut backend with real key presses and checks what its listener reports. The
// listener adds each event to a mutex-guarded recorder; tests wait there for a number of events
// and then compare the whole list. Helper objects with their own X connections play other
// programs, holding the focus or a competing grab. The X session is shared by a test suite, while
// the recorder and backend are new for each test. Lock keys and layout are state of that shared
// session, so scope guards put them back.
class Recorder {
public:
    void add(const std::string& shortcut, ShortcutState state) {
        std::lock_guard lock(mutex_);
        events_.emplace_back(shortcut, state);
        changed_.notify_all();
    }
    // Returns a copy taken under the lock, so a test can compare it while the listener may still
    // be adding.
    std::vector<std::pair<std::string, ShortcutState>> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Events that arrived before the call count as well, because the predicate is checked before
    // waiting. It asks for at least n, so callers compare the full list afterwards to notice extra
    // events.
    bool waitForCount(std::size_t n, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, ShortcutState>> events_;
};

// The condition is tried before the deadline is looked at, so it runs at least once. The steady
// clock keeps the timeout independent of changes to the system time.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A window of another client that holds the keyboard focus.
class FocusedWindow {
public:
    FocusedWindow() {
        xcb_connection_t* c = connection_.get();
        window_ = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, connection_.root(), 100, 100, 300, 200, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, connection_.screen()->root_visual, 0, nullptr);
        xcb_map_window(c, window_);
        // xcb only queues requests; without the flush the server might not know the window when
        // xdotool, a separate client, asks for it.
        xcb_flush(c);
        // The window manager may not manage the window yet: ask again until it has the focus.
        waitUntil([&] {
            runCommand({"xdotool", "windowactivate", "--sync", std::to_string(window_)});
            return focusOwner() == window_;
        });
    }
    xcb_window_t focusOwner() {
        x11::Reply<xcb_get_input_focus_reply_t> r(
            xcb_get_input_focus_reply(connection_.get(), xcb_get_input_focus(connection_.get()), nullptr));
        // A failed request gives no reply and counts as no focus, so the polling loop simply tries
        // again.
        return r ? r->focus : XCB_NONE;
    }
    xcb_window_t id() const { return window_; }

private:
    x11::Connection connection_;
    xcb_window_t window_ = XCB_NONE;
};

// Another program's passive grab of a key on the root window.
class ForeignGrab {
public:
    explicit ForeignGrab(xcb_keysym_t sym) {
        xcb_connection_t* c = connection_.get();
        keycode_ = keycodeOf(c, sym);
        // The checked request waits for the server's verdict: a null error means the grab was
        // granted, while a key combination already held by another client gives an error. The
        // modifier mask is 0, so only the key without modifiers is grabbed.
        x11::Reply<xcb_generic_error_t> error(xcb_request_check(
            c, xcb_grab_key_checked(c, 1, connection_.root(), 0, keycode_, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC)));
        ok_ = !error;
    }
    bool ok() const { return ok_; }

    static xcb_keycode_t keycodeOf(xcb_connection_t* c, xcb_keysym_t sym) {
        const xcb_setup_t* setup = xcb_get_setup(c);
        // X keycodes run from 8 to 255 at most, so the count is at most 255 - 8 + 1 = 248 and fits
        // in eight bits.
        const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
        x11::Reply<xcb_get_keyboard_mapping_reply_t> r(
            xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, setup->min_keycode, count), nullptr));
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r.get());
        const int n = xcb_get_keyboard_mapping_keysyms_length(r.get());
        for (int i = 0; i < n; ++i) {
            // The reply is one flat array with keysyms_per_keycode entries for each keycode,
            // starting at min_keycode. With min_keycode 8 and 7 entries per keycode, index 308
            // gives 8 + 308 / 7 = 52. The first match wins.
            if (syms[i] == sym) return static_cast<xcb_keycode_t>(setup->min_keycode + i / r->keysyms_per_keycode);
        }
        // 0 lies below the valid keycode range and stands for a keysym that no key produces.
        return 0;
    }

private:
    x11::Connection connection_;
    xcb_keycode_t keycode_ = 0;
    bool ok_ = false;
};

// Num Lock or Caps Lock switched on for the scope (pressed once more at the end, whatever happened).
class LockKeyOn {
public:
    // A lock key toggles, so one press here and one in the destructor cancel out. An empty name
    // makes the guard do nothing.
    explicit LockKeyOn(std::string key) : key_(std::move(key)) {
        if (!key_.empty()) runCommand({"xdotool", "key", key_});
    }
    ~LockKeyOn() {
        if (!key_.empty()) runCommand({"xdotool", "key", key_});
    }
    // A copy would press the key once more when destroyed and leave the lock flipped for later
    // tests.
    LockKeyOn(const LockKeyOn&) = delete;
    LockKeyOn& operator=(const LockKeyOn&) = delete;

private:
    std::string key_;
};

class X11GlobalShortcut : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        session_ = new XvfbSession("1280x800x24");
        // Fast auto-repeat, so that holding a key repeats it within a fraction of a second.
        runCommand({"xset", "r", "on"});
        // Repeats start after 150 ms and then come 40 times a second, one every 25 ms.
        runCommand({"xset", "r", "rate", "150", "40"});
    }
    static void TearDownTestSuite() {
        delete session_;
        session_ = nullptr;
    }

    void SetUp() override {
        backend_ = std::make_unique<X11ShortcutBackend>(
            [this](const std::string& shortcut, ShortcutState state) { recorder_.add(shortcut, state); });
    }

    // Holds the keys until the server has auto-repeated the grabbed key a few times, then lets go.
    void holdAndRelease(const std::string& keys) {
        const std::uint64_t before = backend_->keyPressesSeen();
        ASSERT_EQ(runCommand({"xdotool", "keydown", keys}), 0);
        // Four presses are the first one plus three repeats, due about 150 + 2 * 25 = 200 ms after
        // the key goes down. This is EXPECT and not ASSERT so that a timeout still reaches the
        // keyup below; a key left down would disturb the following tests.
        EXPECT_TRUE(waitUntil([&] { return backend_->keyPressesSeen() >= before + 4; })) << "no auto-repeat seen";
        ASSERT_EQ(runCommand({"xdotool", "keyup", keys}), 0);
    }

    static XvfbSession* session_;
    Recorder recorder_;
    // Declared after the recorder, so it is destroyed first and its listener cannot write to a
    // recorder that is gone.
    std::unique_ptr<X11ShortcutBackend> backend_;
};

XvfbSession* X11GlobalShortcut::session_ = nullptr;

struct HoldCase {
    std::string shortcut;
    std::string xdotoolKeys;
    std::string lockKey; // toggled on before and off after, or empty
};

void PrintTo(const HoldCase& c, std::ostream* os) {
    *os << c.shortcut << (c.lockKey.empty() ? "" : " with " + c.lockKey);
}

class X11HoldKey : public X11GlobalShortcut, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(X11HoldKey, HoldingTheKeyGivesOnePressAndOneRelease) {
    const HoldCase& c = GetParam();
    FocusedWindow other;
    ASSERT_EQ(other.focusOwner(), other.id());
    backend_->grab(c.shortcut, *parseShortcut(c.shortcut));
    // Num Lock and Caps Lock are modifier bits to the X server, and a passive grab matches the
    // exact modifier state. F9 with Num Lock on is therefore another combination than plain F9,
    // and the grab made above must cover both.
    const LockKeyOn lock(c.lockKey);
    holdAndRelease(c.xdotoolKeys);
    ASSERT_TRUE(recorder_.waitForCount(2));
    const std::vector<std::pair<std::string, ShortcutState>> expected{{c.shortcut, ShortcutState::Pressed},
                                                                      {c.shortcut, ShortcutState::Released}};
    EXPECT_EQ(recorder_.events(), expected);
    // Shows that the repeats did reach the backend, so the single Pressed event comes from folding
    // them together and not from a lack of repeats.
    EXPECT_GE(backend_->keyPressesSeen(), 4U);
    backend_->ungrab(c.shortcut);
}

INSTANTIATE_TEST_SUITE_P(Keys, X11HoldKey,
                         ::testing::Values(HoldCase{"F9", "F9", ""}, HoldCase{"F9", "F9", "Num_Lock"},
                                           HoldCase{"F9", "F9", "Caps_Lock"},
                                           HoldCase{"Control+Alt+KeyA", "ctrl+alt+a", ""},
                                           HoldCase{"Control+Alt+KeyA", "ctrl+alt+a", "Num_Lock"},
                                           HoldCase{"Shift+Digit1", "shift+1", ""}, HoldCase{"Backquote", "grave", ""},
                                           HoldCase{"Numpad1", "KP_1", "Num_Lock"}));

TEST_F(X11GlobalShortcut, WithoutItsModifiersTheKeyIsNotTaken) {
    backend_->grab("Control+KeyB", *parseShortcut("Control+KeyB"));
    // The plain b goes first on purpose: had it been taken, its events would stand ahead of those
    // from ctrl+b and the list would not match.
    ASSERT_EQ(runCommand({"xdotool", "key", "b"}), 0);
    ASSERT_EQ(runCommand({"xdotool", "key", "ctrl+b"}), 0);
    ASSERT_TRUE(recorder_.waitForCount(2));
    const std::vector<std::pair<std::string, ShortcutState>> expected{{"Control+KeyB", ShortcutState::Pressed},
                                                                      {"Control+KeyB", ShortcutState::Released}};
    EXPECT_EQ(recorder_.events(), expected);
}

TEST_F(X11GlobalShortcut, AKeyAnotherProgramHoldsIsAClearError) {
    // A named object, so the competing grab stays in place while the backend tries its own.
    ForeignGrab foreign(XK_F10);
    ASSERT_TRUE(foreign.ok());
    try {
        backend_->grab("F10", *parseShortcut("F10"));
        FAIL() << "grabbed a key another client holds";
    } catch (const ShortcutError& e) {
        EXPECT_STREQ(e.what(), "Клавиша «F10» уже занята другой программой");
    }
}

TEST_F(X11GlobalShortcut, UnregisterReleasesTheGrab) {
    backend_->grab("F11", *parseShortcut("F11"));
    // Tries the key as another client would: refused while the backend holds F11, granted after
    // ungrab. The temporary ends with the statement, so the probe does not stay around as a
    // holder.
    EXPECT_FALSE(ForeignGrab(XK_F11).ok());
    backend_->ungrab("F11");
    EXPECT_TRUE(ForeignGrab(XK_F11).ok());
    // F12 serves as a marker: F11 is pressed before it, so events from a leftover F11 grab would
    // come first in the list.
    backend_->grab("F12", *parseShortcut("F12"));
    ASSERT_EQ(runCommand({"xdotool", "key", "F11"}), 0); // no longer ours
    ASSERT_EQ(runCommand({"xdotool", "key", "F12"}), 0);
    ASSERT_TRUE(recorder_.waitForCount(2));
    const std::vector<std::pair<std::string, ShortcutState>> expected{{"F12", ShortcutState::Pressed},
                                                                      {"F12", ShortcutState::Released}};
    EXPECT_EQ(recorder_.events(), expected);
}

// The keyboard's layout for the scope; the US layout again at the end, whatever happened.
class Layout {
public:
    // EXPECT is used because the ASSERT macros return from the function and cannot be used in a
    // constructor.
    explicit Layout(const std::vector<std::string>& command) { EXPECT_EQ(runCommand(command), 0); }
    ~Layout() { runCommand({"setxkbmap", "us"}); }
    Layout(const Layout&) = delete;
    Layout& operator=(const Layout&) = delete;
};

struct RemapCase {
    // Used as the test's name suffix, so it may hold only letters, digits and underscores.
    std::string name;
    std::vector<std::string> command; // moves the key "z" to another keycode
};

void PrintTo(const RemapCase& c, std::ostream* os) { *os << c.name; }

class X11Remap : public X11GlobalShortcut, public ::testing::WithParamInterface<RemapCase> {
protected:
    // Waits until the backend holds the key where the current mapping puts it, presses it and expects
    // one more press and release.
    void pressAndExpect(std::size_t eventsBefore) {
        x11::Connection probe;
        const xcb_keycode_t now = ForeignGrab::keycodeOf(probe.get(), XK_z);
        // The backend learns of a keymap change asynchronously, so pressing at once could hit the
        // key before it is grabbed at its new place.
        ASSERT_TRUE(waitUntil([&] { return backend_->grabbedKeycode("KeyZ") == now; }))
            << "the key was not grabbed where it is now (" << int(now) << ")";
        ASSERT_EQ(runCommand({"xdotool", "key", "z"}), 0);
        // Each press adds two events, so the successive calls pass 0, 2 and 4 and look only at the
        // newest pair.
        ASSERT_TRUE(recorder_.waitForCount(eventsBefore + 2)) << "the press was not reported";
        const auto events = recorder_.events();
        EXPECT_EQ(events[eventsBefore], std::make_pair(std::string("KeyZ"), ShortcutState::Pressed));
        EXPECT_EQ(events[eventsBefore + 1], std::make_pair(std::string("KeyZ"), ShortcutState::Released));
    }
};

TEST_P(X11Remap, AKeyMovedByAKeymapChangeIsGrabbedWhereItIsNow) {
    runCommand({"setxkbmap", "us"});
    x11::Connection probe;
    const xcb_keycode_t before = ForeignGrab::keycodeOf(probe.get(), XK_z);
    backend_->grab("KeyZ", *parseShortcut("KeyZ"));
    pressAndExpect(0);
    {
        const Layout moved(GetParam().command);
        x11::Connection after;
        // Without a real move the rest would pass even if the backend ignored keymap changes.
        ASSERT_NE(ForeignGrab::keycodeOf(after.get(), XK_z), before) << "the command did not move the key";
        pressAndExpect(2);
    }
    // The guard's destructor has restored the US layout by now, so the backend has to follow the
    // key a second time.
    pressAndExpect(4); // and back where it was
    backend_->ungrab("KeyZ");
    // A grab left behind on this keycode would make the foreign one fail.
    EXPECT_TRUE(ForeignGrab(XK_z).ok());
}

INSTANTIATE_TEST_SUITE_P(Changes, X11Remap,
                         ::testing::Values(RemapCase{"setxkbmap_de", {"setxkbmap", "de"}},
                                           RemapCase{"xmodmap", {"xmodmap", "-e", "keycode 52 = y Y", "-e",
                                                                 "keycode 29 = z Z"}}),
                         [](const ::testing::TestParamInfo<RemapCase>& info) { return info.param.name; });

TEST_F(X11GlobalShortcut, UnknownKeysAreRefused) {
    // Both texts must parse, since the optional is dereferenced; the refusal is expected from
    // grab, which has to find a key for the code on this keyboard.
    EXPECT_THROW(backend_->grab("F30", *parseShortcut("F30")), ShortcutError);
    EXPECT_THROW(backend_->grab("Lang1", *parseShortcut("Lang1")), ShortcutError);
}

} // namespace
} // namespace kelvra
