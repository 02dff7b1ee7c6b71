// The X11 sources and capture sessions against a real X server (Xvfb) with a real window manager
// (openbox) and windows of our own test client.
#include "screen/screen_commands.h"
#include "screen/capture.h"
#include "screen/seams_linux.h"
#include "screen/x11_helpers.h"
#include "screen/tests/xvfb_session.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <xcb/randr.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <sstream>

namespace kelvra {
namespace {

using namespace std::chrono_literals;
using testing::runCommand;
using testing::XvfbSession;

// Our test client: windows from specs, commands over a pipe.
class TestClient {
public:
    // Starts the client with one argument per spec and its stdin and stdout on pipes, then blocks
    // until it reports its windows. When this returns, window(i) is the X id of the window made
    // from specs[i].
    explicit TestClient(const std::vector<std::string>& specs) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
        std::vector<std::string> argv{KELVRA_X11_TEST_CLIENT};
        argv.insert(argv.end(), specs.begin(), specs.end());
        std::vector<char*> args;
        // The pointers refer into the strings of argv, so argv must not change from here until the
        // spawn.
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // The child drops the parent's pipe ends; if it kept the write end of its own stdin, it
        // would not see end of file when the parent closes that pipe.
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        // Passing environ hands the client the same DISPLAY as this process, so its windows open
        // on the test's X server.
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0)
            throw std::runtime_error("spawn client");
        posix_spawn_file_actions_destroy(&actions);
        // The parent gives up the child's ends. With the write end of the output pipe still open
        // here, a client that died early would leave readLine() blocked instead of giving it end
        // of file.
        close(in[0]);
        close(out[1]);
        toClient_ = fdopen(in[1], "w");
        fromClient_ = fdopen(out[0], "r");
        // The first line is the word "ready" followed by the window ids, for example "ready
        // 4194305 4194306". An empty line, as after end of file, fails the check on the word.
        std::istringstream ready(readLine());
        std::string word;
        ready >> word;
        if (word != "ready") throw std::runtime_error("client did not start");
        std::uint32_t id = 0;
        while (ready >> id) windows_.push_back(id);
    }
    // Asks the client to quit and closes both pipes before stopping the process, so it has the
    // chance to leave by itself.
    ~TestClient() {
        send("quit");
        std::fclose(toClient_);
        std::fclose(fromClient_);
        testing::stopProcess(pid_);
    }
    // Sends one command and waits for one line in reply, whose text is ignored. The wait keeps
    // commands and replies paired, so each command must be answered by exactly one line.
    void command(const std::string& line) {
        send(line);
        readLine();
    }
    std::uint32_t window(std::size_t i) const { return windows_.at(i); }
    pid_t pid() const { return pid_; }

private:
    void send(const std::string& line) {
        std::fputs((line + "\n").c_str(), toClient_);
        // A stream on a pipe is fully buffered; without the flush the command would stay in this
        // process while readLine() waits for its answer.
        std::fflush(toClient_);
    }
    // Returns the line with its newline, or an empty string at end of file. A line longer than the
    // buffer would come back in pieces.
    std::string readLine() {
        char buffer[4096];
        if (std::fgets(buffer, sizeof buffer, fromClient_) == nullptr) return {};
        return buffer;
    }
    pid_t pid_ = 0;
    FILE* toClient_ = nullptr;
    FILE* fromClient_ = nullptr;
    std::vector<std::uint32_t> windows_;
};

struct Picture {
    int width = 0, height = 0;
    Bytes bgrx;
    // Returns red, green, blue from pixels stored blue first. In a picture 320 wide, (60,100) is
    // at byte (100 * 320 + 60) * 4 = 128240. The coordinates are not checked, so they must lie
    // inside the picture.
    std::array<int, 3> at(int x, int y) const {
        const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
        return {bgrx[i + 2], bgrx[i + 1], bgrx[i]};
    }
};

// Decodes the JPEG that follows the record's 12-byte header. The record must be longer than that,
// because the unsigned size() - 12 would wrap. If the JPEG header cannot be read, the pixel buffer
// stays empty.
Picture decode(const Bytes& record) {
    Picture picture;
    tjhandle decoder = tjInitDecompress();
    int subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(decoder, record.data() + 12, record.size() - 12, &picture.width, &picture.height,
                            &subsampling, &colorspace) == 0) {
        picture.bgrx.resize(static_cast<std::size_t>(picture.width) * picture.height * 4);
        tjDecompress2(decoder, record.data() + 12, record.size() - 12, picture.bgrx.data(), picture.width, 0,
                      picture.height, TJPF_BGRX, 0);
    }
    tjDestroy(decoder);
    return picture;
}

// Reads a little-endian field of the record header: sequence number at 0, width at 4, height at 8.
// The top byte is widened to unsigned so that shifting a value of 0x80 or more does not overflow
// an int.
std::uint32_t u32At(const Bytes& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// JPEG is lossy, so each channel may be off by up to 12.
void expectColour(const Picture& p, int x, int y, std::array<int, 3> rgb) {
    const auto got = p.at(x, y);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], rgb[i], 12) << "channel " << i << " at " << x << "," << y;
}

// Turns a command's failure into text that can be compared, with "(no error)" for success. Other
// exception types pass through and fail the test.
std::string errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const CommandError& e) {
        return e.what();
    }
    return "(no error)";
}

// Polls until `done` holds or about five seconds pass.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 250; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// GoogleTest builds a new fixture for each test, so each gets its own X server. Member order
// matters: the session comes first and so is up before the platform and backend are created and
// goes down after them, and the capture, built from the other members, comes last and is destroyed
// first.
class X11Capture : public ::testing::Test {
protected:
    XvfbSession session;
    std::unique_ptr<SourcePlatform> sources = makeX11SourcePlatform();
    std::unique_ptr<CaptureBackend> backend = makeX11CaptureBackend();
    WindowRegistry registry;
    std::vector<std::string> lines;
    ScreenCapture capture{*sources, *backend, registry, [this](std::string_view line) { lines.emplace_back(line); }};

    // Looks a window up by its exact title. Zero means not listed; it cannot be mistaken for a
    // window, whose ids start at kFirstWindowId.
    std::uint32_t idOf(const std::string& name) {
        for (const auto& s : capture.listSources()) {
            if (s.window && s.name == name) return s.id;
        }
        return 0;
    }
    // Polls until a record carries a picture. On timeout it returns the last short record instead
    // of failing, so callers check the size before decoding.
    Bytes nextFrame(std::uint32_t id, std::uint32_t since) {
        Bytes record;
        eventually([&] {
            record = capture.frame(id, since);
            return record.size() > 12;
        });
        return record;
    }
};

// The X server lists the primary monitor first, so the monitor left of it is id 2.
TEST_F(X11Capture, TwoMonitorsWithThePrimaryRightOfTheOther) {
    // The geometry is width/mm x height/mm + x + y, an asterisk marks the primary monitor, and the
    // last argument names the output the monitor uses, or "none". These make two monitors side by
    // side inside the one virtual screen.
    ASSERT_EQ(runCommand({"xrandr", "--setmonitor", "left", "1280/338x1080/285+0+0", "screen"}), 0);
    ASSERT_EQ(runCommand({"xrandr", "--setmonitor", "*right", "1280/338x1000/285+1280+0", "none"}), 0);
    const auto screens = capture.listScreens();
    ASSERT_EQ(screens.size(), 2U);
    EXPECT_EQ(screens[0].id, 1U);
    EXPECT_EQ(screens[0].name, "right");
    EXPECT_TRUE(screens[0].primary);
    EXPECT_EQ(screens[0].width, 1280U);
    EXPECT_EQ(screens[0].height, 1000U);
    EXPECT_EQ(screens[1].id, 2U);
    EXPECT_EQ(screens[1].name, "left");
    EXPECT_FALSE(screens[1].primary);

    const SourceBounds left = capture.sourceBounds(2);
    // x is measured from the primary monitor, which starts at 1280 on the X screen, so the left
    // one is at 0 - 1280 = -1280. desktopX below stays in X screen coordinates and is 0.
    EXPECT_EQ(left.x, -1280) << "left of the primary monitor";
    EXPECT_EQ(left.y, 0);
    EXPECT_EQ(left.width, 1280U);
    EXPECT_EQ(left.height, 1080U);
    EXPECT_EQ(left.desktopX, 0);
    EXPECT_EQ(capture.sourceBounds(1).x, 0);
    EXPECT_EQ(errorOf([&] { capture.sourceBounds(3); }), "Failed to find the specified monitor.");

    const auto all = capture.listSources();
    ASSERT_GE(all.size(), 2U);
    // Monitors come before windows in the combined list.
    EXPECT_FALSE(all[0].window);
    EXPECT_FALSE(all[1].window);
}

// A 128-byte EDID base block whose second display descriptor is a product name (tag 0xFC) of
// the 13 given bytes.
std::vector<std::uint8_t> edidWithName(const std::string& thirteenBytes) {
    // Everything not set below stays zero, the other descriptors included.
    std::vector<std::uint8_t> edid(128, 0);
    const std::uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::copy(std::begin(header), std::end(header), edid.begin());
    edid[18] = 1; // EDID 1.4
    edid[19] = 4;
    // Display descriptors are 18 bytes each and start at byte 54, so the second starts at 72. Its
    // tag is at 72 + 3 = 75 and its text fills bytes 77 to 89, which is why the name must be 13
    // bytes long: a longer one would run into the next descriptor.
    edid[75] = 0xFC;
    std::copy(thirteenBytes.begin(), thirteenBytes.end(), edid.begin() + 77);
    unsigned sum = 0;
    for (std::size_t i = 0; i < 127; ++i) sum += edid[i];
    // All 128 bytes of a block must add up to a multiple of 256. If the first 127 add up to 1000,
    // the remainder is 232 and the last byte is 24. For a remainder of 0 the cast turns 256 into
    // 0.
    edid[127] = static_cast<std::uint8_t>(256 - sum % 256);
    return edid;
}

TEST(EdidProductName, TakesTheNameDescriptorTrimmedOrNothing) {
    struct Case {
        std::vector<std::uint8_t> edid;
        std::optional<std::string> name;
    };
    std::vector<std::uint8_t> noName = edidWithName("Kelvra 27Q\n  ");
    noName[75] = 0xFE; // an unspecified text descriptor, not a name
    std::vector<std::uint8_t> truncated = edidWithName("Kelvra 27Q\n  ");
    // One byte short of a full base block, so the parser has to refuse it by length.
    truncated.resize(127);
    const Case cases[] = {
        {edidWithName("Kelvra 27Q\n  "), "Kelvra 27Q"},
        {edidWithName("ABCDEFGHIJKLM"), "ABCDEFGHIJKLM"}, // 13 characters, no terminator
        {edidWithName("  Wide 34   \n"), "Wide 34"},
        {edidWithName("\n            "), std::nullopt},    // empty name
        {edidWithName("     \n       "), std::nullopt},    // blank name
        {edidWithName("Caf\xE9\n        "), std::nullopt}, // not printable ASCII
        {noName, std::nullopt},
        {truncated, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(x11::edidProductName(c.edid), c.name) << (c.name ? *c.name : "(none)");
}

// An output with an EDID names its monitor after the product; a monitor without one keeps the
// RandR name.
TEST_F(X11Capture, AMonitorWithAnEdidIsCalledByItsProductName) {
    // With null arguments xcb takes the display from DISPLAY. It returns a connection object even
    // on failure, so the error state is checked rather than the pointer.
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    ASSERT_EQ(xcb_connection_has_error(c), 0);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto* resources = xcb_randr_get_screen_resources_reply(c, xcb_randr_get_screen_resources(c, root), nullptr);
    ASSERT_NE(resources, nullptr);
    ASSERT_GT(xcb_randr_get_screen_resources_outputs_length(resources), 0);
    // The id is copied out before the reply that holds the list is freed. Replies from xcb are
    // allocated with malloc and belong to the caller.
    const xcb_randr_output_t output = xcb_randr_get_screen_resources_outputs(resources)[0];
    std::free(resources);
    // The zero allows the server to create the atom if nobody has used the name yet; 4 is the
    // length of the name.
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 4, "EDID"), nullptr);
    ASSERT_NE(atom, nullptr);
    const std::vector<std::uint8_t> edid = edidWithName("Kelvra 27Q\n  ");
    // The checked request waits for the server's verdict, so the property is in place before the
    // monitors are listed, and a refusal shows here instead of as a wrong name later.
    xcb_generic_error_t* error = xcb_request_check(
        c, xcb_randr_change_output_property_checked(c, output, atom->atom, XCB_ATOM_INTEGER, 8, XCB_PROP_MODE_REPLACE,
                                                    static_cast<std::uint32_t>(edid.size()), edid.data()));
    std::free(atom);
    EXPECT_EQ(error, nullptr) << "the X server refused the EDID property";
    std::free(error);
    xcb_disconnect(c);

    // The left monitor is tied to the output that now has the EDID; the right one has no output
    // and therefore nothing to take a product name from.
    ASSERT_EQ(runCommand({"xrandr", "--setmonitor", "*left", "1280/338x1080/285+0+0", "screen"}), 0);
    ASSERT_EQ(runCommand({"xrandr", "--setmonitor", "right", "1280/338x1080/285+1280+0", "none"}), 0);
    const auto screens = capture.listScreens();
    ASSERT_EQ(screens.size(), 2U);
    EXPECT_EQ(screens[0].name, "Kelvra 27Q");
    EXPECT_EQ(screens[1].name, "right");
}

TEST_F(X11Capture, WindowsAreFilteredSortedAndKeepTheirIds) {
    // Each spec is title:size:colour with an optional state. The first three should be listed; the
    // rest each have one reason to be left out: an empty or blank title, a minimised, tool,
    // utility or skipped window, or a width of one pixel.
    TestClient client({"b:200x100:ff0000", "B:200x100:00ff00", "a:200x100:0000ff", ":200x100:808080",
                       "   :200x100:808080", "Minimised:200x100:808080:iconic", "Tool:200x100:808080:tool",
                       "Utility:200x100:808080:utility", "Skipped:200x100:808080:skip", "Thin:1x100:808080"});
    // A window of our own process is never offered.
    xcb_connection_t* own = xcb_connect(nullptr, nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(own)).data;
    const xcb_window_t ours = xcb_generate_id(own);
    xcb_create_window(own, XCB_COPY_FROM_PARENT, ours, screen->root, 0, 0, 300, 200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    // The window gets a title and an ordinary size, so a missing name or a tiny size cannot be
    // what keeps it off the list.
    xcb_change_property(own, XCB_PROP_MODE_REPLACE, ours, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 4, "Ours");
    xcb_map_window(own, ours);
    // xcb queues requests in the client; without the flush the window might not exist on the
    // server while the list is being checked.
    xcb_flush(own);

    std::vector<CaptureSource> windows;
    // Three listed windows do not prove that the client's other windows have been handled yet, so
    // after this wait the test pauses and lists again, and judges that second list.
    ASSERT_TRUE(eventually([&] {
        windows.clear();
        for (auto& s : capture.listSources()) {
            if (s.window) windows.push_back(s);
        }
        return windows.size() >= 3;
    }));
    std::this_thread::sleep_for(300ms); // let the window manager finish with the rest
    windows.clear();
    for (auto& s : capture.listSources()) {
        if (s.window) windows.push_back(s);
    }
    std::vector<std::string> names;
    for (const auto& w : windows) names.push_back(w.name);
    // The order is by character code, capitals first: B is 0x42, a is 0x61, b is 0x62. The client
    // creates them as b, B, a, so creation order would not pass.
    EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b"}));
    for (const auto& w : windows) {
        EXPECT_EQ(w.pid, static_cast<ProcessId>(client.pid()));
        EXPECT_EQ(w.appName, "kelvra_x11_test_client");
        EXPECT_EQ(w.width, 200U);
        EXPECT_EQ(w.height, 100U);
        EXPECT_GE(w.id, kFirstWindowId);
    }
    const auto again = capture.listSources();
    std::vector<std::uint32_t> first, second;
    for (const auto& w : windows) first.push_back(w.id);
    for (const auto& s : again) {
        if (s.window) second.push_back(s.id);
    }
    // A second listing must give the same ids in the same order, because callers keep an id
    // between listing and starting.
    EXPECT_EQ(first, second);

    EXPECT_EQ(errorOf([&] { capture.start(0x40000100U, CaptureParams::from(640, 360, 30, 72)); }), "Окно не найдено");
    // Closing the connection makes the server destroy the window, so it stays open until the last
    // listing has been checked.
    xcb_disconnect(own);
}

// A title that Latin-1 cannot carry: Xlib (here xprop, in a UTF-8 locale) writes WM_NAME as
// Compound Text, switching character sets inside the title. The window is offered under that title.
TEST_F(X11Capture, AWindowTitledInCompoundTextIsListedUnderItsTitle) {
    TestClient client({"untitled:240x120:808080:untitled", "Neighbour:200x100:808080"});
    const std::string title = "Отчёт — Ελλάδα 日本語 😀";
    const std::string window = std::to_string(client.window(0));
    // The UTF-8 locale lets xprop read the title correctly; the number passed is the X window id,
    // not the id the sources hand out.
    ASSERT_EQ(runCommand({"env", "LC_ALL=C.UTF-8", "xprop", "-id", window, "-set", "WM_NAME", title}), 0);

    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    ASSERT_EQ(xcb_connection_has_error(c), 0);
    auto* compound = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 13, "COMPOUND_TEXT"), nullptr);
    ASSERT_NE(compound, nullptr);
    // Asking for any type makes the reply report the type actually stored. The length is counted
    // in 4-byte units, so up to 4096 bytes are fetched.
    auto* property = xcb_get_property_reply(
        c, xcb_get_property(c, 0, client.window(0), XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr);
    ASSERT_NE(property, nullptr);
    // Checks the test's own premise: if the title had been stored as another type, the listing
    // could succeed without Compound Text being read at all.
    EXPECT_EQ(property->type, compound->atom) << "xprop did not write Compound Text";
    std::free(property);
    std::free(compound);
    xcb_disconnect(c);

    std::uint32_t id = 0;
    // The title is looked up once the ordinary window is listed, so a failure points to the title
    // and not to a client that is still starting.
    ASSERT_TRUE(eventually([&] { return idOf("Neighbour") != 0 && (id = idOf(title)) != 0; }))
        << "the window is missing from the sources";
    for (const auto& source : capture.listSources()) {
        if (source.id != id) continue;
        EXPECT_EQ(source.width, 240U);
        EXPECT_EQ(source.height, 120U);
        EXPECT_EQ(source.pid, static_cast<ProcessId>(client.pid()));
    }
}

TEST_F(X11Capture, CapturesAWindowAndEndsWithSourceClosedWhenItCloses) {
    TestClient client({"Painter:320x200:ff0000"});
    std::uint32_t id = 0;
    ASSERT_TRUE(eventually([&] { return (id = idOf("Painter")) != 0; }));
    const SourceBounds bounds = capture.sourceBounds(id);
    EXPECT_EQ(bounds.width, 320U);
    EXPECT_EQ(bounds.height, 200U);

    // The requested 1920x1080 is an upper bound: a 320x200 window is delivered at its own size,
    // not enlarged.
    capture.start(id, CaptureParams::from(1920, 1080, 30, 90));
    const Bytes record = nextFrame(id, 0);
    ASSERT_GT(record.size(), 12U);
    EXPECT_EQ(u32At(record, 4), 320U);
    EXPECT_EQ(u32At(record, 8), 200U);
    const Picture picture = decode(record);
    ASSERT_EQ(picture.width, 320);
    expectColour(picture, 60, 100, {255, 0, 0});    // left half: the window's colour
    expectColour(picture, 260, 100, {0, 255, 255}); // right half: its inverse

    // Identical start: the same session goes on (its numbering continues).
    const std::uint32_t seq = u32At(record, 0);
    capture.start(id, CaptureParams::from(1920, 1080, 30, 90));
    // A single call without polling: the running session must already hold a picture.
    const Bytes later = capture.frame(id, 0);
    ASSERT_GT(later.size(), 12U);
    EXPECT_GE(u32At(later, 0), seq);
    // A different start restarts it: numbering begins again.
    capture.start(id, CaptureParams::from(160, 100, 30, 72));
    // The poll passes a sequence number far above anything the restarted session has reached and
    // must still get its first picture, so a caller holding a number from the earlier session is
    // not left waiting.
    const Bytes small = nextFrame(id, 0xFFFFFFFFU);
    EXPECT_EQ(u32At(small, 0), 1U);
    // The 320x200 window fits 160x100 at exactly half size.
    EXPECT_EQ(u32At(small, 4), 160U);
    EXPECT_EQ(u32At(small, 8), 100U);

    client.command("destroy 0");
    std::string error;
    EXPECT_TRUE(eventually([&] {
        error = errorOf([&] { capture.frame(id, 0); });
        return error == "SOURCE_CLOSED";
    })) << error;
    // A closed source keeps answering SOURCE_CLOSED until it is stopped; after that, frame()
    // reports that nothing is running, and a second stop does no harm.
    EXPECT_NO_THROW(capture.stop(id));
    EXPECT_EQ(errorOf([&] { capture.frame(id, 0); }), "Захват экрана не запущен");
    EXPECT_NO_THROW(capture.stop(id));
    EXPECT_TRUE(lines.empty());
}

// A window its program hides (withdraws) is as good as closed; the window manager drops it from its
// list. Minimising does not close a capture (the picture just stops changing).
TEST_F(X11Capture, AWithdrawnWindowEndsTheCaptureAMinimisedOneDoesNot) {
    TestClient client({"Hidden:200x100:ffff00", "Iconified:200x100:00ffff"});
    std::uint32_t hidden = 0, iconified = 0;
    ASSERT_TRUE(eventually([&] { return (hidden = idOf("Hidden")) != 0 && (iconified = idOf("Iconified")) != 0; }));
    capture.start(hidden, CaptureParams::from(640, 360, 30, 72));
    capture.start(iconified, CaptureParams::from(640, 360, 30, 72));
    ASSERT_GT(nextFrame(hidden, 0).size(), 12U);
    ASSERT_GT(nextFrame(iconified, 0).size(), 12U);
    // Minimised before the other window is withdrawn, so the polling below also gives a wrongly
    // ended capture time to show itself.
    ASSERT_EQ(runCommand({"xdotool", "windowminimize", "--sync", std::to_string(client.window(1))}), 0);
    client.command("unmap 0");
    std::string error;
    EXPECT_TRUE(eventually([&] {
        error = errorOf([&] { capture.frame(hidden, 0); });
        return error == "SOURCE_CLOSED";
    })) << error;
    // An answer without a new picture is fine here; what matters is that frame() does not throw.
    EXPECT_EQ(errorOf([&] { capture.frame(iconified, 0); }), "(no error)");
    capture.stop(hidden);
    capture.stop(iconified);
}

TEST_F(X11Capture, ResizingAWindowChangesTheFrameSize) {
    TestClient client({"Stretchy:300x200:00ff00"});
    std::uint32_t id = 0;
    ASSERT_TRUE(eventually([&] { return (id = idOf("Stretchy")) != 0; }));
    capture.start(id, CaptureParams::from(1920, 1080, 30, 72));
    const Bytes before = nextFrame(id, 0);
    ASSERT_EQ(u32At(before, 4), 300U);
    client.command("resize 0 400 240");
    Bytes after;
    EXPECT_TRUE(eventually([&] {
        after = capture.frame(id, 0);
        // Frames of the old 300x200 size may still arrive after the resize, so the loop waits for
        // the new width and not merely for the next picture.
        return after.size() > 12 && u32At(after, 4) == 400U;
    }));
    EXPECT_EQ(u32At(after, 8), 240U);
    const Picture picture = decode(after);
    // x = 50 lies in the left half, which the client paints in the window's own colour.
    expectColour(picture, 50, 120, {0, 255, 0});
    capture.stop(id);
}

TEST_F(X11Capture, CapturesAMonitorAndClosesWhenItDisappears) {
    ASSERT_EQ(runCommand({"xrandr", "--setmonitor", "left", "1280/338x1080/285+0+0", "screen"}), 0);
    ASSERT_EQ(runCommand({"xrandr", "--setmonitor", "*right", "1280/338x1080/285+1280+0", "none"}), 0);
    TestClient client({"Marker:400x300:0000ff"});
    std::uint32_t id = 0;
    ASSERT_TRUE(eventually([&] { return (id = idOf("Marker")) != 0; }));
    const SourceBounds window = capture.sourceBounds(id);
    // The marker is 400x300, so 100 to the right and 150 down from its corner is the middle of its
    // left half, away from the inverse-coloured right half.
    const std::int64_t cx = window.desktopX + 100, cy = window.desktopY + 150; // left half of the marker

    // Capture the monitor that holds the marker's left half, at full size (the primary "right" is 1).
    const std::uint32_t monitor = cx < 1280 ? 2 : 1;
    const std::int64_t monitorLeft = monitor == 2 ? 0 : 1280;
    // The limit is larger than the monitor, so the picture is not scaled and desktop distances
    // equal picture distances.
    capture.start(monitor, CaptureParams::from(3840, 2160, 10, 90));
    const Bytes record = nextFrame(monitor, 0);
    ASSERT_GT(record.size(), 12U);
    EXPECT_EQ(u32At(record, 4), 1280U);
    EXPECT_EQ(u32At(record, 8), 1080U);
    const Picture picture = decode(record);
    expectColour(picture, static_cast<int>(cx - monitorLeft), static_cast<int>(cy), {0, 0, 255});

    // The monitor goes away.
    ASSERT_EQ(runCommand({"xrandr", "--delmonitor", monitor == 2 ? "left" : "right"}), 0);
    std::string error;
    EXPECT_TRUE(eventually([&] {
        error = errorOf([&] { capture.frame(monitor, 0); });
        return error == "SOURCE_CLOSED";
    })) << error;
    EXPECT_NO_THROW(capture.stop(monitor));
}

TEST_F(X11Capture, StartingAMinimisedWindowAnswersSourceClosed) {
    TestClient client({"Visible:200x100:808080", "Later:200x100:808080"});
    std::uint32_t id = 0;
    ASSERT_TRUE(eventually([&] { return (id = idOf("Later")) != 0; }));
    ASSERT_EQ(runCommand({"xdotool", "windowminimize", "--sync", std::to_string(client.window(1))}), 0);
    // On a busy machine xdotool can return before the window manager has minimised the window;
    // the listing leaves minimised windows out, so wait until it does.
    ASSERT_TRUE(eventually([&] { return idOf("Later") == 0; }));
    // The id was given out while the window was visible and stays known after it leaves the list,
    // so the answer is that the source closed, not that it was not found.
    EXPECT_EQ(errorOf([&] { capture.start(id, CaptureParams::from(640, 360, 30, 72)); }), "SOURCE_CLOSED");
    // A failed start must not leave a session behind.
    EXPECT_EQ(capture.sessionCount(), 0U);
}

// Concurrent start, stop and polling against real capture threads (also run under ThreadSanitizer).
TEST_F(X11Capture, ConcurrentStartStopAndPolling) {
    TestClient client({"One:320x200:ff00ff", "Two:320x200:00ffff"});
    std::uint32_t one = 0, two = 0;
    ASSERT_TRUE(eventually([&] { return (one = idOf("One")) != 0 && (two = idOf("Two")) != 0; }));
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 6; ++round) {
                // The two workers swap windows each round: in round 0 thread 0 takes one and
                // thread 1 takes two, in round 1 the reverse. Each window is thus started and
                // stopped by both threads.
                const std::uint32_t id = (t + round) % 2 == 0 ? one : two;
                try {
                    // The third value alternates between 30 and 31, so a start that finds the
                    // other thread's session still open has different parameters and must restart
                    // it rather than carry on.
                    capture.start(id, CaptureParams::from(320, 200, 30 + static_cast<std::uint32_t>(round % 2), 72));
                } catch (const CommandError&) {}
                std::this_thread::sleep_for(30ms);
                try {
                    capture.stop(id);
                } catch (const CommandError&) {}
            }
        });
    }
    // Polls both windows throughout. Errors are expected and ignored, since a window may be
    // stopped at any moment; the test is about crashes, deadlocks and races.
    threads.emplace_back([&] {
        while (!done.load()) {
            for (std::uint32_t id : {one, two}) {
                try {
                    capture.frame(id, 0);
                } catch (const CommandError&) {}
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    // Joins the two workers but not the last thread, the poller, which ends only once done is set;
    // joining it in this loop would wait forever.
    for (std::size_t i = 0; i + 1 < threads.size(); ++i) threads[i].join();
    done = true;
    threads.back().join();
    // Stops whatever the last overlapping start may have left running; after that no session may
    // remain.
    capture.stop(one);
    capture.stop(two);
    EXPECT_EQ(capture.sessionCount(), 0U);
}

} // namespace
} // namespace kelvra
