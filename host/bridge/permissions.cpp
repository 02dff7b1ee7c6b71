/*
 * Decides from a window's label and a command's name whether the call may go ahead. A name without
 * a colon passes at once; a name with one is looked up by exact text in one of two fixed tables,
 * picked by the label, and a label that fits neither is refused. The tables are compile-time
 * constants and nothing here is modified, so checks can run on several threads at once. The same
 * arrays are handed out as spans, so code that lists the grants sees exactly what the check reads.
 */
#include "bridge/permissions.h"

#include <algorithm>
#include <iterator>

namespace kelvra {
namespace {

// The main window: events, window and web-view control, application information and the desktop
// services. Read-only window queries are part of the default read-only set.
constexpr std::string_view kMainServices[] = {
    // events between windows
    "event:emit",
    "event:emit_to",
    "event:listen",
    "event:unlisten",
    // window control
    "window:show",
    "window:hide",
    "window:close",
    "window:set_focus",
    "window:set_size",
    "window:set_position",
    "window:set_always_on_top",
    "window:set_ignore_cursor_events",
    "window:set_visible_on_all_workspaces",
    "window:unminimize",
    "window:toggle_maximize",
    "window:is_fullscreen",
    "window:set_fullscreen",
    // window read-only queries
    "window:list",
    "window:is_visible",
    "window:is_minimized",
    "window:is_maximized",
    "window:is_focused",
    "window:is_always_on_top",
    "window:is_decorated",
    "window:is_resizable",
    "window:inner_size",
    "window:outer_position",
    "window:scale_factor",
    "window:title",
    // web views
    "webview:create",
    "webview:list",
    "webview:position",
    "webview:size",
    "webview:toggle_devtools",
    // application information
    "app:name",
    "app:version",
    "app:identifier",
    // autostart
    "autostart:enable",
    "autostart:disable",
    "autostart:is_enabled",
    // global shortcuts
    "global_shortcut:register",
    "global_shortcut:unregister",
    "global_shortcut:unregister_all",
    "global_shortcut:is_registered",
    "global_shortcut:available",
    "global_shortcut:trigger",
    // notifications
    "notification:is_permission_granted",
    "notification:request_permission",
    "notification:notify",
    // opener, process
    "opener:open_url",
    "process:relaunch",
    // updater
    "updater:mode",
    "updater:check",
    "updater:download",
    "updater:install",
    "updater:download_and_install",
};

// Pop-outs control only their own window.
constexpr std::string_view kPopoutServices[] = {
    "window:close", "window:is_fullscreen", "window:set_fullscreen", "window:set_always_on_top", "window:set_title",
};

// Written as plain ranges because std::isxdigit depends on the C locale and has undefined
// behaviour for a negative char.
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isKeyChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
}

// N is deduced from the array, so a new table row needs no count changed elsewhere.
template <std::size_t N> bool contains(const std::string_view (&set)[N], std::string_view name) {
    return std::find(std::begin(set), std::end(set), name) != std::end(set);
}

} // namespace

// A colon anywhere counts, even first or last, so an odd name such as ":x" goes through the tables
// and is refused there.
bool isShellService(std::string_view command) { return command.find(':') != std::string_view::npos; }

bool isPopoutLabel(std::string_view label) {
    constexpr std::string_view prefix = "popout-";
    // The shortest label is 7 + 8 = 15 characters. Checking that first guarantees that the hash
    // below is a full 8 characters.
    if (label.size() > 80 || label.size() < prefix.size() + 8 || label.substr(0, prefix.size()) != prefix) return false;
    const std::string_view hash = label.substr(prefix.size(), 8);
    if (!std::all_of(hash.begin(), hash.end(), isHex)) return false;
    const std::string_view rest = label.substr(prefix.size() + 8);
    if (rest.empty()) return true;
    // A lone "-" after the hash fails the size test: "popout-0a1b2c3d-" leaves a rest of length 1.
    return rest.size() >= 2 && rest.front() == '-' && std::all_of(rest.begin() + 1, rest.end(), isKeyChar);
}

// The span views a static array, so it stays valid for the whole run.
std::span<const std::string_view> mainWindowServices() { return kMainServices; }

std::span<const std::string_view> popoutServices() { return kPopoutServices; }

bool mayCall(std::string_view label, std::string_view command) {
    // Names that no feature bound pass here too; the lookup in the dispatcher has to reject them.
    if (!isShellService(command)) return true;
    if (label == kMainWindowLabel) return contains(kMainServices, command);
    // The pop-out table is not a subset of the main one: "window:set_title" is granted here and
    // refused to "main".
    if (isPopoutLabel(label)) return contains(kPopoutServices, command);
    return false;
}

} // namespace kelvra
