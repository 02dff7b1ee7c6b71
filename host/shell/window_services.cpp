/*
 * Turns window and web-view commands from the bridge into work on the UI thread. Arguments are
 * decoded and checked in the command handler, so a bad call throws a CommandError before a window
 * is touched. Actions are then queued through a WindowDesk and answer null at once, while queries
 * wait for the UI thread and return what it read. Both find their window by label only when the UI
 * task runs. A request for a new window passes decodeWindowOptions and ownPageUrl first, and its
 * outcome is reported later as an event.
 */
#include "shell/window_services.h"

#include "bridge/permissions.h"
#include "shell/events.h"
#include "shell/ui_thread.h"
#include "shell/windows.h"
#include "shell/workspaces.h"

#include <QUrl>
#include <QWebEngineView>
#include <QWindow>

#include <algorithm>
#include <limits>

namespace kelvra {
namespace {

constexpr int kMaxWindowSide = 16384;

// JSON null gives an empty string, so a caller cannot tell null from a given "".
std::string optionalString(Args& args, std::string_view key, std::string_view command) {
    const Json& v = args.raw(key);
    if (v.is_null()) return {};
    if (!v.is_string())
        throw CommandError("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                           "`: expected a string");
    return v.get<std::string>();
}

// The error text names webview:create outright, so this helper suits only that command's
// arguments.
std::optional<bool> optionalBool(Args& args, std::string_view key) {
    const Json& v = args.raw(key);
    if (v.is_null()) return std::nullopt;
    if (!v.is_boolean())
        throw CommandError("invalid args `" + std::string(key) + "` for command `webview:create`: expected a boolean");
    return v.get<bool>();
}

// Null gives nullopt, which lets each caller choose its own default or treat the side as required.
std::optional<int> optionalSide(Args& args, std::string_view key, std::string_view command) {
    const Json& v = args.raw(key);
    if (v.is_null()) return std::nullopt;
    if (!v.is_number())
        throw CommandError("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                           "`: expected a number");
    const double d = v.get<double>();
    // The range is checked before the cast, so the conversion to int cannot overflow. Fractions
    // are cut afterwards: 800.7 becomes 800, while 0.5 is rejected for being below 1.
    if (!(d >= 1 && d <= kMaxWindowSide))
        throw CommandError("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                           "`: expected a size from 1 to " + std::to_string(kMaxWindowSide));
    return static_cast<int>(d);
}

int signedCoordinate(Args& args, std::string_view key, std::string_view command) {
    const Json& v = args.raw(key);
    // The unsigned test catches numbers too large for int64: 18446744073709551615 reads as -1
    // there and would pass the first two range checks, but compared as uint64 it is refused. Null
    // and fractional numbers fail is_number_integer, so a coordinate is always required.
    if (!v.is_number_integer() || v.get<std::int64_t>() < std::numeric_limits<std::int32_t>::min() ||
        v.get<std::int64_t>() > std::numeric_limits<std::int32_t>::max() ||
        (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int32_t>::max())))
        throw CommandError("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                           "`: expected a signed 32-bit integer");
    return static_cast<int>(v.get<std::int64_t>());
}

// Accepts exactly "#" and six hex digits in either case; short forms such as "#fff" give nullopt.
// Each pair of digits makes one component: "#1a2b3c" yields 1*16+10 = 26, 2*16+11 = 43 and 3*16+12
// = 60.
std::optional<Rgb> parseColour(const std::string& text) {
    if (text.size() != 7 || text[0] != '#') return std::nullopt;
    const auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    int v[6];
    for (int i = 0; i < 6; ++i) {
        v[i] = nibble(text[std::size_t(i) + 1]);
        if (v[i] < 0) return std::nullopt;
    }
    return Rgb{std::uint8_t(v[0] * 16 + v[1]), std::uint8_t(v[2] * 16 + v[3]), std::uint8_t(v[4] * 16 + v[5])};
}

// The label a window operation acts on: the caller's own window, or, for the main window only,
// another one named by `label`.
std::string targetLabel(Args& args, const CallContext& call) {
    // A null or empty label means the caller's own window. A pop-out may also name itself; naming
    // another window throws unless the caller is the main window. Whether the named window exists
    // is not checked here but later, on the UI thread.
    const std::string named = optionalString(args, "label", call.command);
    if (named.empty() || named == call.windowLabel) return std::string(call.windowLabel);
    if (call.windowLabel != kMainWindowLabel)
        throw CommandError("window " + std::string(call.windowLabel) + " may only control itself");
    return named;
}

// The shell's web-view windows, reached on the UI thread.
class WebWindowDesk final : public WindowDesk {
public:
    WebWindowDesk(WebWindows& windows, QtUiThread& ui, EventHub& events) : windows_(windows), ui_(ui), events_(events) {}

    // The label is looked up when the task runs, not when it is queued, so a window closed in
    // between is skipped silently instead of being reached through a stale pointer. The task
    // captures this, so the desk must still exist when it runs.
    void post(const std::string& label, std::function<void(WebWindow&)> action) override {
        ui_.post([this, label, action = std::move(action)] {
            if (WebWindow* w = windows_.find(label)) action(*w);
        });
    }

    // Blocks the caller until the UI thread has read the value, which is why the lambda may
    // capture locals by reference. The caller must not hold a lock the UI thread may take.
    Json query(const std::string& label, const std::function<Json(WebWindow&)>& read) override {
        Json out;
        bool found = false;
        ui_.runAndWait([&] {
            if (WebWindow* w = windows_.find(label)) {
                found = true;
                out = read(*w);
            }
        });
        // found also stays false when runAndWait returns without running the task because the
        // event loop has ended, so that case is reported as a missing window too.
        if (!found) throw CommandError("window not found: " + label);
        return out;
    }

    Json labels() override {
        Json labels = Json::array();
        // The result of runAndWait is ignored: once the event loop has ended, the answer is an
        // empty array, not an error.
        ui_.runAndWait([&] {
            for (WebWindow* w : windows_.all()) labels.push_back(w->label());
        });
        return labels;
    }

    Json pages() override {
        Json list = Json::array();
        ui_.runAndWait([&] {
            for (WebWindow* w : windows_.all())
                list.push_back(Json{{"label", w->label()}, {"url", w->page()->url().toString().toStdString()}});
        });
        return list;
    }

    // The command has already been answered when this task runs, so a failure cannot be returned
    // to the caller. The exception is caught inside the task and sent as an event carrying the
    // label and the error text; the created event is sent only after windows_.create has returned.
    void create(WindowConfig config, std::string url) override {
        ui_.post([this, config = std::move(config), url = std::move(url)] {
            try {
                windows_.create(config, QUrl(QString::fromStdString(url)));
            } catch (const std::exception& e) {
                events_.emit(kWindowCreationErrorEvent, Json{{"label", config.label}, {"error", e.what()}});
                return;
            }
            events_.emit(kWindowCreatedEvent, Json{{"label", config.label}});
        });
    }

private:
    WebWindows& windows_;
    QtUiThread& ui_;
    EventHub& events_;
};

} // namespace

// Returns the full encoded address when the given one leads to a page of the program itself,
// otherwise nullopt.
std::optional<std::string> ownPageUrl(const AppConfig& config, const std::string& url) {
    const QUrl base(QStringLiteral("kelvra://app/"));
    const QUrl given(QString::fromStdString(url));
    if (!given.isValid() || url.empty()) return std::nullopt;
    // A relative address such as "popout.html" takes the program's scheme and host from the base.
    // An absolute one replaces them, so the comparison below must look at the resolved address and
    // not at the given text.
    const QUrl resolved = base.resolved(given);
    if (resolved.scheme() != QLatin1String(kAppScheme) || resolved.host() != QLatin1String(kAppHost) ||
        !resolved.userInfo().isEmpty() || resolved.port() != -1)
        return std::nullopt;
    const std::string path = resolved.path().toStdString();
    // rfind with position 0 can match only at the start, which makes this a prefix test: paths
    // under the bridge's own endpoint are not pages and cannot be opened as windows.
    if (path.rfind(kIpcPath, 0) == 0) return std::nullopt;
    // Without a development server the path must name an embedded HTML asset, so scripts or images
    // are refused. With one configured, the embedded assets are not consulted. Only the path is
    // looked up; a query or fragment stays in the returned address.
    if (config.devServer.empty()) {
        const EmbeddedAsset* asset = config.assets.find(path);
        if (asset == nullptr || asset->mimeType != "text/html") return std::nullopt;
    }
    return resolved.toString(QUrl::FullyEncoded).toStdString();
}

// Label and url are required, the rest falls back to defaults. The url is only copied into page
// here; the webview:create handler checks it with ownPageUrl before a window is requested.
WindowConfig decodeWindowOptions(Args& args) {
    constexpr std::string_view command = "webview:create";
    WindowConfig c;
    c.label = args.string("label");
    if (!isPopoutLabel(c.label))
        throw CommandError("invalid args `label` for command `webview:create`: expected \"popout-\" followed by 8 "
                           "hexadecimal digits and an optional \"-\" and key, at most 80 characters");
    c.page = args.string("url");
    c.title = optionalString(args, "title", command);
    c.width = optionalSide(args, "width", command).value_or(800);
    c.height = optionalSide(args, "height", command).value_or(600);
    // The minimum sides have no default: nullopt is kept, so the config still shows that no
    // minimum was asked for.
    c.minWidth = optionalSide(args, "minWidth", command);
    c.minHeight = optionalSide(args, "minHeight", command);
    c.center = optionalBool(args, "center").value_or(false);
    c.decorations = optionalBool(args, "decorations").value_or(true);
    c.resizable = optionalBool(args, "resizable").value_or(true);
    c.focus = optionalBool(args, "focus").value_or(true);
    c.visible = optionalBool(args, "visible").value_or(true);
    c.alwaysOnTop = optionalBool(args, "alwaysOnTop").value_or(false);
    c.fullscreen = optionalBool(args, "fullscreen").value_or(false);
    const std::string background = optionalString(args, "background", command);
    if (!background.empty()) {
        const auto colour = parseColour(background);
        if (!colour) throw CommandError("invalid args `background` for command `webview:create`: expected \"#rrggbb\"");
        c.background = *colour;
    } else {
        c.background = Rgb{0xff, 0xff, 0xff};
    }
    return c;
}

// Wraps the real windows in a desk and hands over to the overload below, whose handlers know only
// the WindowDesk interface. They share ownership of the desk, so it lives as long as they do.
void bindWindowServices(CommandTable& table, const AppConfig& config, WebWindows& windows, QtUiThread& ui,
                        EventHub& events) {
    bindWindowServices(table, config, std::make_shared<WebWindowDesk>(windows, ui, events));
}

void bindWindowServices(CommandTable& table, const AppConfig& config, std::shared_ptr<WindowDesk> desk) {
    // A window request: decode the arguments now, act on the UI thread later.
    const auto action = [&table, desk](const char* name,
                                       std::function<std::function<void(WebWindow&)>(Args&)> decode) {
        // The target is settled first, then decode runs in the handler, so a refused label or a
        // bad argument throws to the caller and nothing is queued. The null answer means the
        // action was queued, not that it has happened.
        table.add(name, [desk, decode](Args& args, const CallContext& call) -> Answer {
            const std::string label = targetLabel(args, call);
            desk->post(label, decode(args));
            return nullptr;
        });
    };
    // For actions without arguments of their own: decode ignores args and returns the same
    // function on every call. The optional label still applies, because action reads it.
    const auto simple = [&action](const char* name, std::function<void(WebWindow&)> act) {
        action(name, [act](Args&) { return act; });
    };
    // Unlike an action, a query waits for the UI thread and fails when the window does not exist.
    const auto query = [&table, desk](const char* name, std::function<Json(WebWindow&)> read) {
        table.add(name, [desk, read](Args& args, const CallContext& call) -> Answer {
            return desk->query(targetLabel(args, call), read);
        });
    };

    simple("window:show", [](WebWindow& w) { w.show(); });
    simple("window:hide", [](WebWindow& w) { w.hide(); });
    // close() sends a close event, which the closeRequested hook may cancel, so the window can
    // outlive this command.
    simple("window:close", [](WebWindow& w) { w.close(); });
    simple("window:set_focus", [](WebWindow& w) {
        w.show();
        w.raise();
        w.activateWindow();
    });
    simple("window:unminimize", [](WebWindow& w) {
        // Only the minimised bit is cleared, so a window that was maximised before keeps that
        // state when it comes back.
        if (w.windowState() & Qt::WindowMinimized) w.setWindowState(w.windowState() & ~Qt::WindowMinimized);
    });
    simple("window:toggle_maximize", [](WebWindow& w) {
        if (w.isMaximized())
            w.showNormal();
        else
            w.showMaximized();
    });
    action("window:set_size", [](Args& args) -> std::function<void(WebWindow&)> {
        const int width = optionalSide(args, "width", "window:set_size").value_or(0);
        const int height = optionalSide(args, "height", "window:set_size").value_or(0);
        // Zero can only stand for a null side here, since optionalSide rejects numbers below 1.
        if (width == 0 || height == 0)
            throw CommandError("invalid args for command `window:set_size`: `width` and `height` are required");
        return [width, height](WebWindow& w) { w.resize(width, height); };
    });
    action("window:set_position", [](Args& args) -> std::function<void(WebWindow&)> {
        const int x = signedCoordinate(args, "x", "window:set_position");
        const int y = signedCoordinate(args, "y", "window:set_position");
        return [x, y](WebWindow& w) { w.move(x, y); };
    });
    action("window:set_always_on_top", [](Args& args) -> std::function<void(WebWindow&)> {
        const bool on = args.boolean("alwaysOnTop");
        return [on](WebWindow& w) { w.setAlwaysOnTop(on); };
    });
    action("window:set_fullscreen", [](Args& args) -> std::function<void(WebWindow&)> {
        const bool on = args.boolean("fullscreen");
        return [on](WebWindow& w) { w.setFullScreenState(on); };
    });
    action("window:set_ignore_cursor_events", [](Args& args) -> std::function<void(WebWindow&)> {
        const bool ignore = args.boolean("ignore");
        return [ignore](WebWindow& w) {
            // A widget has no window handle until its native window is created; until then the
            // request does nothing.
            if (QWindow* handle = w.windowHandle()) handle->setFlag(Qt::WindowTransparentForInput, ignore);
        };
    });
    action("window:set_visible_on_all_workspaces", [](Args& args) -> std::function<void(WebWindow&)> {
        const bool all = args.boolean("visibleOnAllWorkspaces");
        return [all](WebWindow& w) { setVisibleOnAllWorkspaces(w, all); };
    });
    action("window:set_title", [](Args& args) -> std::function<void(WebWindow&)> {
        std::string title = args.string("title");
        if (title.size() > 1024) title.resize(1024);
        return [title](WebWindow& w) { w.setWindowTitle(QString::fromStdString(title)); };
    });

    query("window:is_fullscreen", [](WebWindow& w) { return Json(w.isFullScreen()); });
    query("window:is_visible", [](WebWindow& w) { return Json(w.isVisible()); });
    query("window:is_minimized", [](WebWindow& w) { return Json(w.isMinimized()); });
    query("window:is_maximized", [](WebWindow& w) { return Json(w.isMaximized()); });
    query("window:is_focused", [](WebWindow& w) { return Json(w.isActiveWindow()); });
    query("window:is_always_on_top", [](WebWindow& w) { return Json(w.alwaysOnTop()); });
    query("window:is_decorated", [](WebWindow& w) { return Json(!w.windowFlags().testFlag(Qt::FramelessWindowHint)); });
    // Resizability is derived from the size limits: a window whose minimum equals its maximum
    // cannot change size.
    query("window:is_resizable", [](WebWindow& w) { return Json(w.minimumSize() != w.maximumSize()); });
    query("window:title", [](WebWindow& w) { return Json(w.windowTitle().toStdString()); });
    query("window:scale_factor", [](WebWindow& w) { return Json(w.devicePixelRatioF()); });
    query("window:inner_size", [](WebWindow& w) { return Json{{"width", w.width()}, {"height", w.height()}}; });
    query("window:outer_position", [](WebWindow& w) {
        // frameGeometry includes the title bar and borders, so this is the outer corner, the same
        // one that move() places, whereas the inner size above leaves the frame out.
        const QRect frame = w.frameGeometry();
        return Json{{"x", frame.x()}, {"y", frame.y()}};
    });
    table.add("window:list", [desk](Args&, const CallContext&) -> Answer { return desk->labels(); });

    // config is captured by reference and must outlive the table, because ownPageUrl reads it on
    // each call. The resolved address travels separately from c, whose page still holds the text
    // as given.
    table.add("webview:create", [desk, &config](Args& args, const CallContext&) -> Answer {
        WindowConfig c = decodeWindowOptions(args);
        const auto url = ownPageUrl(config, c.page);
        if (!url)
            throw CommandError("invalid args `url` for command `webview:create`: only the program's own pages can be "
                               "opened");
        desk->create(std::move(c), *url);
        return nullptr;
    });
    table.add("webview:list", [desk](Args&, const CallContext&) -> Answer { return desk->pages(); });
    query("webview:position", [](WebWindow& w) {
        // The view's position is relative to the window that contains it, not to the screen.
        const QPoint p = w.view()->pos();
        return Json{{"x", p.x()}, {"y", p.y()}};
    });
    query("webview:size", [](WebWindow& w) {
        return Json{{"width", w.view()->width()}, {"height", w.view()->height()}};
    });
}

void bindAppInfo(CommandTable& table, const AppConfig& config) {
    // Each handler keeps its own copy of the string, so these commands do not need config to stay
    // alive after binding.
    table.add("app:name", [name = config.productName](Args&, const CallContext&) -> Answer { return name; });
    table.add("app:version", [v = config.version](Args&, const CallContext&) -> Answer { return v; });
    table.add("app:identifier", [id = config.identifier](Args&, const CallContext&) -> Answer { return id; });
}

} // namespace kelvra
