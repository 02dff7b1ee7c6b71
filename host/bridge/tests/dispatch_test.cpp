// Dispatch of one call through the features' own command tables: who may call what, exact names,
// decoding before the handler acts, and what the page receives.
#include "audio/audio_commands.h"
#include "audio/tests/fake_audio.h"
#include "bridge/dispatcher.h"
#include "bridge/permissions.h"
#include "ink/ink_commands.h"
#include "screen/screen_commands.h"
#include "screen/tests/fake_platform.h"
#include "services/autostart.h"
#include "services/global_shortcut.h"
#include "services/notifications.h"
#include "services/opener.h"
#include "services/relaunch.h"
#include "services/updater_commands.h"
#include "shell/app_config.h"
#include "shell/events.h"
#include "shell/host_state.h"
#include "shell/window_services.h"
#include "vault/session_commands.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

namespace kelvra {
namespace {

// What reached the devices during a call, one line per request, in order.
class Activity {
public:
    void add(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    // Joins the lines with "; ", so two requests read "a; b". The result is empty when nothing was
    // noted, which is what rows with an empty `activity` compare against.
    std::string text() {
        std::lock_guard lock(mutex_);
        std::string out;
        for (const std::string& line : lines_) out += (out.empty() ? "" : "; ") + line;
        return out;
    }
    // Lets a test forget what its own preparation caused, so that only the call under test is
    // compared.
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The UI thread: posted work is noted and dropped (the windows and overlays it would reach are
// devices).
class NotingUiThread final : public UiThread {
public:
    explicit NotingUiThread(Activity& activity) : activity_(activity) {}
    // The task is destroyed without running. A row that expects "ui task" therefore shows that the
    // handler accepted its arguments and posted work, not what the work would do.
    void post(std::function<void()>) override { activity_.add("ui task"); }

private:
    Activity& activity_;
};

// Stands in for the real windows. Requests and queries are noted with the label they were aimed
// at, which is how rows tell a call on the caller's own window from a call on another one.
class NotingDesk final : public WindowDesk {
public:
    explicit NotingDesk(Activity& activity) : activity_(activity) {}
    // The function is not run, as there is no window to pass to it; the label alone is noted.
    void post(const std::string& label, std::function<void(WebWindow&)>) override {
        activity_.add("window request to " + label);
    }
    // Answers false for each query, whatever was asked. The row for "window:is_fullscreen" expects
    // "json:false" for this reason.
    Json query(const std::string& label, const std::function<Json(WebWindow&)>&) override {
        activity_.add("window query to " + label);
        return false;
    }
    Json labels() override {
        activity_.add("window list");
        return Json::array({"main"});
    }
    Json pages() override {
        activity_.add("page list");
        return Json::array();
    }
    void create(WindowConfig config, std::string url) override { activity_.add("create " + config.label + " " + url); }

private:
    Activity& activity_;
};

// Holds the token by reference in a variable of the owner. The bind code takes a factory for
// vaults, so what one vault object stored has to remain readable through the next one.
class NotingVault final : public CredentialVault {
public:
    NotingVault(Activity& activity, std::optional<std::string>& stored) : activity_(activity), stored_(stored) {}
    std::optional<SecretText> read(std::string_view, std::string_view) override {
        activity_.add("vault read");
        // With nothing stored it returns no value, and session_load then answers null instead of
        // an error.
        return stored_ ? std::optional<SecretText>(SecretText(*stored_)) : std::nullopt;
    }
    // The secret goes into `stored_` but not into the activity text, so the text is the same for
    // any token.
    void write(std::string_view, std::string_view, std::string_view secret) override {
        activity_.add("vault write");
        stored_ = std::string(secret);
    }
    void remove(std::string_view, std::string_view) override {
        activity_.add("vault remove");
        stored_.reset();
    }

private:
    Activity& activity_;
    std::optional<std::string>& stored_;
};

// Notes the request and passes it on to the fake backend, because the rows that read a frame or
// stop a capture need a stream that works.
class NotingCaptureBackend final : public CaptureBackend {
public:
    explicit NotingCaptureBackend(Activity& activity) : activity_(activity) {}
    std::unique_ptr<CaptureStream> open(const CaptureTarget& target, std::chrono::milliseconds interval) override {
        activity_.add("screen capture opened");
        return fake_.open(target, interval);
    }

private:
    Activity& activity_;
    testing::FakeBackend fake_;
};

class NoOverlays final : public InkOverlayPlatform {
public:
    // No overlay window exists in these tests. The UI tasks that the ink commands post are
    // dropped, so the rows look only at the posting.
    std::unique_ptr<InkOverlayWindow> create(const InkBounds&) override { return nullptr; }
};

// Neither method throws, so every shortcut that reaches this backend counts as grabbed.
class NotingShortcutBackend final : public ShortcutBackend {
public:
    explicit NotingShortcutBackend(Activity& activity) : activity_(activity) {}
    void grab(const std::string& shortcut, const ShortcutKey&) override { activity_.add("grab " + shortcut); }
    void ungrab(const std::string& shortcut) override { activity_.add("ungrab " + shortcut); }

private:
    Activity& activity_;
};

class NotingAutostart final : public Autostart {
public:
    explicit NotingAutostart(Activity& activity) : activity_(activity) {}
    // Does not follow enable() or disable(): the answer stays false, and only the activity text
    // shows that a switch was asked for.
    bool isEnabled() override {
        activity_.add("autostart query");
        return false;
    }
    void enable() override { activity_.add("autostart on"); }
    void disable() override { activity_.add("autostart off"); }

private:
    Activity& activity_;
};

class NotingNotifier final : public DesktopNotifier {
public:
    explicit NotingNotifier(Activity& activity) : activity_(activity) {}
    // Reports a working notifier, so that a notification can get as far as show(). Only the title
    // is noted there; the body is left out.
    bool available() override { return true; }
    void show(const std::string& title, const std::string&) override { activity_.add("notify " + title); }

private:
    Activity& activity_;
};

// The dispatcher, noting every name a feature binds.
class NamingTable final : public CommandTable {
public:
    explicit NamingTable(Dispatcher& dispatcher) : dispatcher_(dispatcher) {}
    void add(std::string name, Handler handler) override {
        // The copy must be taken before the next line moves the name away.
        names.push_back(name);
        dispatcher_.add(std::move(name), std::move(handler));
    }
    // In binding order, and with host commands as well as shell services, so a reader that wants
    // services only has to filter by the colon.
    std::vector<std::string> names;

private:
    Dispatcher& dispatcher_;
};

// The only monitor the fake source list offers. The rows that start a capture ask for id 1, and
// the size in `info` agrees with `rect`.
MonitorDesc oneMonitor() {
    MonitorDesc m;
    m.info = ScreenInfo{1, "Экран 1", 1920, 1080, true};
    m.handle = 1001;
    m.rect = DesktopRect{0, 0, 1920, 1080};
    return m;
}

// Every feature's command table, bound by the feature's own bind function as the shell binds them
// (shell/bindings.cpp, services/shell_services.cpp and the ink commands in lib.cpp); only what a
// handler would reach outside the program is a stand-in that notes what reached it.
struct HostTables {
    Activity activity;
    NotingUiThread ui{activity};
    // The delivery function is empty, so an emitted event reaches no page and leaves no line of
    // its own in the activity.
    EventHub events{ui, [](const std::string&, const std::string&, const Json&) {}};
    HostState state;
    // Starts empty, so a session_load before any session_save finds nothing. Each HostTables has
    // its own token.
    std::optional<std::string> storedToken;
    const AppConfig config = buildAppConfig();

    testing::FakeSources sources;
    NotingCaptureBackend captureBackend{activity};
    WindowRegistry registry;
    ScreenCapture capture{sources, captureBackend, registry, [](std::string_view) {}};
    testing::FakeAudioBackend audioBackend;
    AudioTable audio{audioBackend, [](std::uint32_t) { return std::optional<ProcessId>(); }, 4242,
                     [](std::string_view) {}};
    NoOverlays overlayPlatform;
    // The lookup of bounds finds nothing for any source id.
    InkOverlays overlays{overlayPlatform, [](std::uint32_t) { return std::optional<InkBounds>(); }};

    // Declared after everything the handlers refer to, and so destroyed before it: no handler
    // outlives the state, capture or activity it was bound to.
    Dispatcher dispatcher;
    NamingTable table{dispatcher};

    HostTables() {
        // `capture` was constructed with a reference to `sources` before this body runs, so the
        // monitor list can still be filled in here, ahead of the first call.
        sources.monitorList = {oneMonitor()};

        // Host commands.
        bindHostStateCommands(table, state,
                              [this](bool on) { activity.add(on ? "capture protection on" : "capture protection off"); });
        // The factory makes a new vault each time it is invoked; the token itself lives in
        // `storedToken`.
        bindSessionCommands(table, [this] { return std::make_unique<NotingVault>(activity, storedToken); });
        bindScreenCommands(table, capture);
        bindScreenAudioCommands(table, audio);
        bindInkCommands(table, ui, overlays);

        // Shell services.
        bindEventService(table, events);
        bindWindowServices(table, config, std::make_shared<NotingDesk>(activity));
        bindAppInfo(table, config);
        UpdaterSettings updates;
        // The endpoint is on the local machine, and no row gets as far as using it: the updater
        // rows stop at the permission check or at the missing `id`.
        updates.endpoint = "http://127.0.0.1:9/vid/latest.json";
        updates.currentVersion = config.version;
        updates.platformKey = updatePlatformKey();
        updates.allowInsecureHttp = true;
        bindUpdater(table, events, std::make_shared<Updater>(updates));
        // The listener handed to the factory is ignored, so no key press is ever reported back.
        // These tests cover registering only.
        bindGlobalShortcuts(table, std::make_shared<GlobalShortcuts>(events, [this](ShortcutBackend::Listener) {
                                return std::make_unique<NotingShortcutBackend>(activity);
                            }));
        bindAutostart(table, std::make_shared<NotingAutostart>(activity));
        // Returning true reports that the link was opened. A link the service refuses must not get
        // here, which the file link row checks through its empty activity.
        bindOpener(table, [this](const std::string& url) {
            activity.add("open " + url);
            return true;
        });
        // The program path does not exist, and the quit callback only adds a line, so a relaunch
        // could not end the test program. The one relaunch row is refused before its handler runs.
        bindRelaunch(
            table, ui, "/nonexistent/kelvra-zav", [] { return std::vector<std::string>{}; },
            [this] { activity.add("quit"); });
        bindNotifications(table, std::make_shared<NotingNotifier>(activity));
    }

    Outcome call(std::string_view command, std::string_view args, std::string_view window) {
        // Has to be read before the dispatch, as the handler may change it.
        const bool closeToTray = state.closeToTray.load();
        Outcome out = dispatcher.dispatch(command, args, window);
        // `closeToTray` is the old value, so true here means the call has just switched it off.
        // The line is added after whatever the handler noted, and setting the value it already had
        // adds nothing.
        if (state.closeToTray.load() != closeToTray) activity.add(closeToTray ? "close to tray off" : "close to tray on");
        return out;
    }
};

// A label with the optional part: "popout-", the hash "0a1b2c3d", then "-screen_7". The underscore
// is one of the characters allowed there.
const char* const kPopout = "popout-0a1b2c3d-screen_7";

// One call and all that should come of it. The answer and the device activity are checked
// separately, so a call that fails but still touched a device does not pass.
struct CallCase {
    const char* name;
    const char* window;
    const char* command;
    const char* args;
    const char* expected; // "json:<dump>", "bytes" or "error:<substring>"
    const char* activity; // what reached the devices ("" when nothing did)
    const char* before = nullptr; // start_screen arguments of a capture started first (by "main")
};

class DispatchTable : public ::testing::TestWithParam<CallCase> {};

TEST_P(DispatchTable, answers) {
    const CallCase& c = GetParam();
    // Each row builds its own tables, so captures, tokens and settings do not carry over and the
    // rows can run in any order.
    HostTables t;
    if (c.before != nullptr) {
        // An assertion and not an expectation: if the capture did not start, the rest of the row
        // would report a misleading failure.
        ASSERT_TRUE(t.call("start_screen", c.before, "main").ok);
        // Removes "screen capture opened", which belongs to the preparation.
        t.activity.clear();
    }
    const Outcome out = t.call(c.command, c.args, c.window);
    std::string got;
    // Reduces the three kinds of outcome to one string. The error case must come first, because a
    // failure also carries a JSON null as its answer and would otherwise read as "json:null".
    // Bytes are not compared by content; only a record of at least 4 bytes counts as "bytes".
    if (!out.ok)
        got = "error:" + out.error;
    else if (std::holds_alternative<Bytes>(out.answer))
        got = std::get<Bytes>(out.answer).size() >= 4 ? "bytes" : "short bytes";
    else
        got = "json:" + std::get<Json>(out.answer).dump();
    // Error rows give only a part of the message: "error:`fps`" passes for any failure text that
    // contains `fps` in backticks. Rows without that prefix must match completely, including the
    // key order in the JSON dump.
    const std::string expected = c.expected;
    if (expected.rfind("error:", 0) == 0) {
        // Stops the row if the call succeeded, before a search through the text of an answer that
        // is no error.
        ASSERT_FALSE(out.ok) << got;
        EXPECT_NE(got.find(expected.substr(6)), std::string::npos) << got;
    } else {
        EXPECT_EQ(got, expected);
    }
    EXPECT_EQ(t.activity.text(), c.activity);
}

// Arguments that start a capture of source 1, for the rows that need one running. `quality` is
// left out, which is allowed because it is optional.
constexpr const char* kStart = R"({"id":1,"maxWidth":640,"maxHeight":360,"fps":30})";

// These names have no colon, so the caller's label does not matter: a pop-out may save the
// session, and even the label "devtools" may change a setting. Names are neither trimmed nor
// folded, so "ink_show " and "Start_Screen" are unknown commands. The row with `color` given twice
// needs the separate record of repeated keys, since the parsed value keeps only the last one. The
// rows with a capture started first expect an empty activity, because reading a frame or stopping
// opens nothing new.
INSTANTIATE_TEST_SUITE_P(
    HostCommands, DispatchTable,
    ::testing::Values(
        CallCase{"ink_show_ok", "main", "ink_show", R"({"id":1,"seq":2,"strokes":[]})", "json:null", "ui task"},
        CallCase{"ink_show_seq_fraction", "main", "ink_show", R"({"id":1,"seq":1.5,"strokes":[]})",
                 "error:invalid args `seq` for command `ink_show`", ""},
        CallCase{"ink_show_negative_id", "main", "ink_show", R"({"id":-1,"seq":1,"strokes":[]})",
                 "error:invalid args `id` for command `ink_show`", ""},
        CallCase{"ink_show_stroke_field_twice", "main", "ink_show",
                 R"({"id":1,"seq":1,"strokes":[{"color":"#000000","color":"#ffffff","alpha":1,"points":[]}]})",
                 "error:duplicate field `color`", ""},
        CallCase{"ink_hide_from_popout", kPopout, "ink_hide", R"({"id":5,"seq":1})", "json:null", "ui task"},
        CallCase{"ink_hide_seq_string", "main", "ink_hide", R"({"id":5,"seq":"1"})", "error:`seq`", ""},
        CallCase{"start_screen_fps_string", "main", "start_screen",
                 R"({"id":1,"maxWidth":1920,"maxHeight":1080,"fps":"30"})", "error:`fps`", ""},
        CallCase{"start_screen_fps_decimal", "main", "start_screen",
                 R"({"id":1,"maxWidth":1920,"maxHeight":1080,"fps":5.0})", "error:`fps`", ""},
        CallCase{"start_screen_quality_absent", "main", "start_screen",
                 R"({"id":1,"maxWidth":1920,"maxHeight":1080,"fps":30})", "json:null", "screen capture opened"},
        CallCase{"start_screen_quality_null", "main", "start_screen",
                 R"({"id":1,"maxWidth":1920,"maxHeight":1080,"fps":30,"quality":null})", "json:null",
                 "screen capture opened"},
        CallCase{"start_screen_quality_256", "main", "start_screen",
                 R"({"id":1,"maxWidth":1920,"maxHeight":1080,"fps":30,"quality":256})", "error:`quality`", ""},
        CallCase{"byte_answer_is_raw", "main", "screen_frame", R"({"id":1,"since":0})", "bytes", "", kStart},
        CallCase{"handler_error_text_is_passed_as_is", "main", "screen_frame", R"({"id":7,"since":0,"quality":90})",
                 "error:Захват экрана не запущен", ""},
        CallCase{"stop_screen_ignores_extra_keys", "main", "stop_screen", R"({"id":1,"quality":90})", "json:null",
                 "", kStart},
        CallCase{"source_bounds_id_string", "main", "source_bounds", R"({"id":"1"})", "error:`id`", ""},
        CallCase{"start_screen_audio_mode_number", "main", "start_screen_audio", R"({"sourceId":1,"mode":1})",
                 "error:`mode`", ""},
        CallCase{"start_screen_audio_unknown_mode", "main", "start_screen_audio",
                 R"({"sourceId":1,"mode":"loud"})", "error:Неизвестный режим звука", ""},
        CallCase{"stop_screen_audio_source_id_fraction", "main", "stop_screen_audio", R"({"sourceId":0.5})",
                 "error:`sourceId`", ""},
        CallCase{"session_save_from_popout", kPopout, "session_save", R"({"refreshToken":"r1"})", "json:null",
                 "vault write"},
        CallCase{"session_save_token_number", "main", "session_save", R"({"refreshToken":5})",
                 "error:`refreshToken`", ""},
        CallCase{"session_load_nothing_stored", "main", "session_load", "{}", "json:null", "vault read"},
        CallCase{"host_command_from_unknown_label", "devtools", "set_close_to_tray", R"({"enabled":false})",
                 "json:null", "close to tray off"},
        CallCase{"set_capture_protection_string", "main", "set_capture_protection", R"({"enabled":"yes"})",
                 "error:`enabled`", ""},
        CallCase{"set_capture_protection_on", kPopout, "set_capture_protection", R"({"enabled":true})", "json:null",
                 "capture protection on"},
        CallCase{"one_letter_off_is_unknown", "main", "start_screem", "{}", "error:not found", ""},
        CallCase{"letter_case_is_unknown", "main", "Start_Screen", "{}", "error:not found", ""},
        CallCase{"trailing_space_is_unknown", "main", "ink_show ", "{}", "error:not found", ""},
        CallCase{"arguments_not_an_object", "main", "ink_show", "[1]", "error:expected a JSON object", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// "not allowed" comes from the permission table, before any argument is decoded. Closing "main"
// from a pop-out is different: "window:close" is granted to pop-outs, so the table lets it
// through, and it is the `label` argument that gets it refused with "may only control itself".
// Without a `label` the request goes to the calling window, while the main window may name a
// pop-out. The title row for "main" is refused because that service is granted to pop-outs alone.
// "main_listens" expects 1, the answer to the first listener of a fresh event hub.
INSTANTIATE_TEST_SUITE_P(
    ShellServices, DispatchTable,
    ::testing::Values(
        CallCase{"popout_may_close_itself", kPopout, "window:close", "{}", "json:null",
                 "window request to popout-0a1b2c3d-screen_7"},
        CallCase{"popout_may_set_title", kPopout, "window:set_title", R"({"title":"Экран 1"})", "json:null",
                 "window request to popout-0a1b2c3d-screen_7"},
        CallCase{"popout_set_title_needs_title", kPopout, "window:set_title", "{}", "error:`title`", ""},
        CallCase{"popout_may_go_fullscreen", kPopout, "window:set_fullscreen", R"({"fullscreen":true})", "json:null",
                 "window request to popout-0a1b2c3d-screen_7"},
        CallCase{"popout_may_ask_fullscreen", kPopout, "window:is_fullscreen", "{}", "json:false",
                 "window query to popout-0a1b2c3d-screen_7"},
        CallCase{"popout_may_stay_on_top", kPopout, "window:set_always_on_top", R"({"alwaysOnTop":true})",
                 "json:null", "window request to popout-0a1b2c3d-screen_7"},
        CallCase{"popout_controls_only_itself", kPopout, "window:close", R"({"label":"main"})",
                 "error:may only control itself", ""},
        CallCase{"popout_refused_hide", kPopout, "window:hide", "{}", "error:not allowed", ""},
        CallCase{"popout_refused_position", kPopout, "window:set_position", R"({"x":0,"y":0})", "error:not allowed",
                 ""},
        CallCase{"popout_refused_events", kPopout, "event:listen", R"({"event":"x"})", "error:not allowed", ""},
        CallCase{"popout_refused_webview_create", kPopout, "webview:create",
                 R"({"label":"popout-11111111","url":"index.html"})", "error:not allowed", ""},
        CallCase{"popout_refused_updater", kPopout, "updater:check", R"({"id":1})", "error:not allowed", ""},
        CallCase{"popout_refused_autostart", kPopout, "autostart:enable", "{}", "error:not allowed", ""},
        CallCase{"popout_refused_relaunch", kPopout, "process:relaunch", "{}", "error:not allowed", ""},
        CallCase{"popout_refused_open_url", kPopout, "opener:open_url", R"({"url":"https://example.org/"})",
                 "error:not allowed", ""},
        CallCase{"popout_refused_shortcuts", kPopout, "global_shortcut:register", R"({"shortcut":"F9"})",
                 "error:not allowed", ""},
        CallCase{"popout_refused_notifications", kPopout, "notification:notify", R"({"title":"x"})",
                 "error:not allowed", ""},
        CallCase{"popout_refused_app_info", kPopout, "app:version", "{}", "error:not allowed", ""},
        CallCase{"main_may_hide", "main", "window:hide", "{}", "json:null", "window request to main"},
        CallCase{"main_may_hide_a_popout", "main", "window:hide", R"({"label":"popout-0a1b2c3d"})", "json:null",
                 "window request to popout-0a1b2c3d"},
        CallCase{"main_refused_set_title", "main", "window:set_title", R"({"title":"x"})", "error:not allowed", ""},
        CallCase{"main_set_size_needs_both", "main", "window:set_size", R"({"width":100})",
                 "error:`width` and `height` are required", ""},
        CallCase{"main_set_position_fraction", "main", "window:set_position", R"({"x":1.5,"y":0})", "error:`x`", ""},
        CallCase{"main_lists_windows", "main", "window:list", "{}", "json:[\"main\"]", "window list"},
        CallCase{"main_creates_popout", "main", "webview:create",
                 R"({"label":"popout-11111111","url":"index.html?popout=a"})", "json:null",
                 "create popout-11111111 kelvra://app/index.html?popout=a"},
        CallCase{"main_creates_only_own_pages", "main", "webview:create",
                 R"({"label":"popout-11111111","url":"https://example.org/"})", "error:only the program's own pages",
                 ""},
        CallCase{"main_create_needs_popout_label", "main", "webview:create", R"({"label":"main","url":"index.html"})",
                 "error:`label`", ""},
        CallCase{"unknown_label_refused_services", "devtools", "window:close", "{}", "error:not allowed", ""},
        CallCase{"main_autostart_on", "main", "autostart:enable", "{}", "json:null", "autostart on"},
        CallCase{"main_opens_web_link", "main", "opener:open_url", R"({"url":"https://example.org/a"})", "json:null",
                 "open https://example.org/a"},
        CallCase{"main_refuses_file_link", "main", "opener:open_url", R"({"url":"file:///etc/passwd"})",
                 "error:Можно открыть только ссылки http и https", ""},
        CallCase{"main_notify_body_number", "main", "notification:notify", R"({"title":"t","body":5})",
                 "error:`body`", ""},
        CallCase{"main_notifies", "main", "notification:notify", R"({"title":"Новое сообщение"})", "json:null",
                 "notify Новое сообщение"},
        CallCase{"main_registers_shortcut", "main", "global_shortcut:register", R"({"shortcut":"F9"})", "json:null",
                 "grab F9"},
        CallCase{"main_shortcut_number", "main", "global_shortcut:register", R"({"shortcut":9})", "error:`shortcut`",
                 ""},
        CallCase{"main_updater_check_needs_id", "main", "updater:check", "{}", "error:`id`", ""},
        CallCase{"main_listens", "main", "event:listen", R"({"event":"updater://done"})", "json:1", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The permission table and the features' tables name the same services: a service granted to a
// window but bound by no feature, or bound but granted to no window, is a name that went astray.
TEST(HostTables, everyGrantedServiceIsBoundAndEveryBoundServiceIsGranted) {
    // Granted to the main window, but the host has no developer tools to toggle and the page never
    // asks: the call is unknown.
    const std::set<std::string> grantedButAbsent = {"webview:toggle_devtools"};
    // Constructing the tables runs every bind function, which is all this test needs; it makes no
    // call.
    HostTables t;
    const std::set<std::string> bound(t.table.names.begin(), t.table.names.end());
    // First direction: each granted name must have been bound, apart from the listed exceptions.
    for (const std::string_view name : mainWindowServices()) {
        if (grantedButAbsent.count(std::string(name))) continue;
        EXPECT_TRUE(bound.count(std::string(name))) << name << " is granted to the main window but bound by no feature";
    }
    // No exceptions apply here, so each service granted to pop-outs has to be bound.
    for (const std::string_view name : popoutServices())
        EXPECT_TRUE(bound.count(std::string(name))) << name << " is granted to pop-outs but bound by no feature";
    for (const std::string& name : bound) {
        // Host commands are skipped because mayCall lets them through for any label, so checking
        // them would prove nothing.
        if (isShellService(name)) {
            // One of the two windows is enough: "window:set_title" is granted to pop-outs only,
            // and most services to the main window only.
            EXPECT_TRUE(mayCall(kMainWindowLabel, name) || mayCall(kPopout, name))
                << name << " is bound but granted to no window";
        }
    }
    // Keeps the exception list honest: once a feature binds such a name, this fails until the name
    // is taken off the list.
    for (const std::string& name : grantedButAbsent) EXPECT_FALSE(bound.count(name)) << name << " is bound now";
}

TEST(Dispatcher, aGrantedServiceThatNothingBoundIsUnknown) {
    Dispatcher table;
    // The main window holds this grant, so the permission check passes and the empty table is what
    // fails. The text must therefore say "not found" and not "not allowed".
    const Outcome out = table.dispatch("autostart:enable", "{}", "main");
    ASSERT_FALSE(out.ok);
    EXPECT_NE(out.error.find("not found"), std::string::npos) << out.error;
}

TEST(Dispatcher, refusesBindingANameTwice) {
    Dispatcher table;
    table.add("set_close_to_tray", [](Args&, const CallContext&) -> Answer { return nullptr; });
    // The handlers are the same in effect, yet the second add must still throw: the name alone
    // decides.
    EXPECT_THROW(table.add("set_close_to_tray", [](Args&, const CallContext&) -> Answer { return nullptr; }),
                 std::logic_error);
}

struct LabelCase {
    const char* label;
    bool popout;
};

class PopoutLabels : public ::testing::TestWithParam<LabelCase> {};

TEST_P(PopoutLabels, recognised) { EXPECT_EQ(isPopoutLabel(GetParam().label), GetParam().popout) << GetParam().label; }

// The refused labels each break one rule. "popout-0a1b2c3" has 7 digits and is 14 characters long,
// one below the minimum; "0a1b2c3g" has the right length but g is no hex digit; a trailing "-" has
// nothing after it; a blank is not an allowed character; an x directly after the hash lacks the
// "-"; and the capital P fails because the prefix is compared exactly.
INSTANTIATE_TEST_SUITE_P(Labels, PopoutLabels,
                         ::testing::Values(LabelCase{"popout-0a1b2c3d", true}, LabelCase{"popout-0A1B2C3D-x", true},
                                           LabelCase{"popout-deadbeef-user_1-screen-1073741824", true},
                                           LabelCase{"popout-0a1b2c3", false}, LabelCase{"popout-0a1b2c3g", false},
                                           LabelCase{"popout-0a1b2c3d-", false},
                                           LabelCase{"popout-0a1b2c3d-a b", false},
                                           LabelCase{"popout-0a1b2c3dx", false}, LabelCase{"Popout-0a1b2c3d", false},
                                           LabelCase{"main", false}, LabelCase{"", false}));

TEST(PopoutLabels, atMostEightyCharacters) {
    const std::string base = "popout-0a1b2c3d-";
    // The base is 16 characters long, so 64 more make exactly 80, the longest label accepted. The
    // next line adds 65 and gets 81. Both use only allowed characters, so the length alone
    // decides.
    EXPECT_TRUE(isPopoutLabel(base + std::string(80 - base.size(), 'k')));
    EXPECT_FALSE(isPopoutLabel(base + std::string(81 - base.size(), 'k')));
}

} // namespace
} // namespace kelvra
