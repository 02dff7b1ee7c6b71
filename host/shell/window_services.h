// Window and web-view control for the pages ("window:*", "webview:*") and application information
// ("app:*"). The permission table decides who may call what; here every window operation targets the
// caller's own window unless the main window names another one with `label`.
//
// Window requests are posted to the UI thread and answered at once with null; queries read the
// window on the UI thread. Creating a web-view window answers null at once and reports the outcome
// with the events "window://created" or "window://creation-error" ({label[, error]}); a window that
// goes away reports "window://destroyed".
//
// webview:create {label, url, title?, width?, height?, minWidth?, minHeight?, center?, decorations?,
//                 resizable?, focus?, visible?, alwaysOnTop?, fullscreen?, background? "#rrggbb"}
//   label: a pop-out label ("popout-" + 8 hex digits [+ "-" + key], at most 80 characters)
//   url:   a page of the program, relative ("index.html?popout=…") or under kelvra://app/
#pragma once

#include "bridge/command.h"
#include "shell/app_config.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kelvra {

class WebWindows;
class WebWindow;
class QtUiThread;
class EventHub;

// What the window services do to the windows. The shell's are its web-view windows on the UI
// thread; the bridge's tests put a recording stand-in here, so they run the real handlers.
class WindowDesk {
public:
    virtual ~WindowDesk() = default;
    // Runs `action` on the window `label` later, on the UI thread; a window gone by then is skipped.
    virtual void post(const std::string& label, std::function<void(WebWindow&)> action) = 0;
    // Reads from the window `label` on the UI thread; throws CommandError when there is none.
    virtual Json query(const std::string& label, const std::function<Json(WebWindow&)>& read) = 0;
    // Every window's label; every window's label and page address ({label, url}).
    virtual Json labels() = 0;
    virtual Json pages() = 0;
    // Creates the window later, on the UI thread, and reports the outcome with the window events.
    virtual void create(WindowConfig config, std::string url) = 0;
};

// The page address for `url` when it names one of the program's own pages; nothing otherwise.
std::optional<std::string> ownPageUrl(const AppConfig& config, const std::string& url);

// Decodes webview:create's options (throws CommandError naming the bad option).
WindowConfig decodeWindowOptions(Args& args);

void bindWindowServices(CommandTable& table, const AppConfig& config, WebWindows& windows, QtUiThread& ui,
                        EventHub& events);
// Same on another desk; `config` must outlive the table.
void bindWindowServices(CommandTable& table, const AppConfig& config, std::shared_ptr<WindowDesk> desk);

void bindAppInfo(CommandTable& table, const AppConfig& config);

} // namespace kelvra
