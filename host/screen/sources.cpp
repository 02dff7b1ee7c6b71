/*
 * Lists the monitors and windows that can be shared and turns an id from such a listing back into
 * bounds or a capture target. A listing of sources asks the platform for candidates and, under one
 * registry scan, gives an id to each window it keeps. Later calls split on isWindowId: a monitor
 * id is a position in the platform's list, a window id goes through the registry and must still be
 * among the current top-level windows. A window must therefore be listed once before sourceBounds
 * or resolve can find it.
 */
#include "screen/sources.h"

#include "bridge/command.h"
#include "screen/utf8_text.h"

#include <algorithm>
#include <limits>

namespace kelvra {

// ---------------------------------------------------------------------------------------------
// WindowRegistry

WindowRegistry& WindowRegistry::instance() {
    static WindowRegistry registry;
    return registry;
}

std::uint32_t WindowRegistry::Scan::idFor(WindowHandle handle) {
    WindowRegistry& r = registry_;
    if (const auto found = r.byHandle_.find(handle); found != r.byHandle_.end()) return found->second;
    // An id is counter_ plus kFirstWindowId: a counter of 5 gives 0x40000005. The counter stops at
    // 0xBFFFFFFF, whose id is 0xFFFFFFFF, so the sum cannot wrap round to small numbers; from then
    // on each new handle shares that last id.
    const std::uint32_t id = r.counter_ <= 0xBFFFFFFFU ? r.counter_ + kFirstWindowId : 0xFFFFFFFFU;
    if (r.counter_ <= 0xBFFFFFFEU) ++r.counter_;
    r.byHandle_.emplace(handle, id);
    return id;
}

// Replaces the entry at each listing, so when a handle now belongs to another process the id stays
// and lookupWindowProcess gives the new owner.
void WindowRegistry::Scan::refresh(std::uint32_t id, WindowHandle handle, ProcessId process) {
    registry_.byId_[id] = Entry{handle, process};
}

std::optional<WindowHandle> WindowRegistry::lookupWindow(std::uint32_t id) const {
    // A scan holds this same non-recursive mutex, so a lookup from the thread that is scanning
    // would deadlock.
    std::lock_guard lock(mutex_);
    const auto found = byId_.find(id);
    if (found == byId_.end()) return std::nullopt;
    return found->second.handle;
}

std::optional<ProcessId> WindowRegistry::lookupWindowProcess(std::uint32_t id) const {
    std::lock_guard lock(mutex_);
    const auto found = byId_.find(id);
    if (found == byId_.end()) return std::nullopt;
    return found->second.process;
}

// ---------------------------------------------------------------------------------------------
// SourceCatalog

std::vector<MonitorDesc> SourceCatalog::monitors() {
    try {
        return platform_.monitors();
    } catch (const EnumerationError& e) {
        throw CommandError(e.what());
    }
}

MonitorDesc SourceCatalog::monitorAt(std::uint32_t id) {
    // Ids start at 1, so id 2 is list[1]. Zero is refused first because it would pass the size
    // test below and id - 1 would wrap to a huge index.
    if (id == 0) throw CommandError("The monitor index must be greater than zero.");
    std::vector<MonitorDesc> list = monitors();
    // A gone monitor still fills its slot: with the second of three gone, id 3 still finds list[2]
    // and id 2 fails.
    if (id > list.size() || list[id - 1].gone) throw CommandError("Failed to find the specified monitor.");
    return std::move(list[id - 1]);
}

WindowHandle SourceCatalog::listedWindow(std::uint32_t id) {
    const std::optional<WindowHandle> handle = registry_.lookupWindow(id);
    if (!handle) throw CommandError("Окно не найдено");
    // The registry keeps windows that have closed, so the lookup above can succeed for one of
    // them; the fresh list tells whether it exists now.
    const std::vector<WindowHandle> current = currentTopLevelWindows();
    if (std::find(current.begin(), current.end(), *handle) == current.end()) throw CommandError("Окно не найдено");
    return *handle;
}

std::vector<ScreenInfo> SourceCatalog::listScreens() {
    std::vector<MonitorDesc> list = monitors();
    std::vector<ScreenInfo> out;
    out.reserve(list.size());
    for (auto& monitor : list) {
        if (!monitor.gone) out.push_back(std::move(monitor.info));
    }
    return out;
}

std::vector<WindowHandle> SourceCatalog::currentTopLevelWindows() {
    try {
        return platform_.topLevelWindows();
    } catch (const EnumerationError& e) {
        throw CommandError(e.what());
    }
}

SystemChoice SourceCatalog::pickWithSystemDialog() {
    if (!platform_.systemPicker()) throw CommandError("Системный выбор источника недоступен");
    try {
        return platform_.pickWithSystemDialog();
    } catch (const EnumerationError& e) {
        throw CommandError(e.what());
    }
}

std::vector<CaptureSource> SourceCatalog::listSources() {
    std::vector<CaptureSource> out;
    if (const std::optional<SystemPicker> picker = platform_.systemPicker()) {
        CaptureSource row;
        row.picker = true;
        row.pickerWindows = picker->windows;
        out.push_back(std::move(row));
    }
    for (auto& screen : listScreens()) {
        CaptureSource source;
        source.window = false;
        source.id = screen.id;
        source.name = std::move(screen.name);
        source.width = screen.width;
        source.height = screen.height;
        source.primary = screen.primary;
        out.push_back(std::move(source));
    }
    const std::vector<WindowHandle> candidates = currentTopLevelWindows();
    const ProcessId own = platform_.ownProcessId();

    std::vector<CaptureSource> windows;
    {
        // Held until the sort is done. On X11 describeWindow takes the platform's own lock inside
        // this one, so the order is registry first, platform second, and platform code must not
        // call back into the registry.
        WindowRegistry::Scan scan = registry_.beginScan();
        for (const WindowHandle handle : candidates) {
            const WindowFacts facts = platform_.describeWindow(handle);
            const std::string_view name = trimWhiteSpace(facts.title);
            // Skipped windows get no new id, since this test comes before idFor. Process 0 means
            // an unknown owner and passes only for a window chosen in the system's dialog. The
            // minimum of 2 matches the one in sourceBounds.
            if ((facts.process == 0 && !facts.chosenBySystem) || facts.process == own || facts.minimised || facts.hidden || facts.width < 2 ||
                facts.height < 2 || name.empty()) {
                continue;
            }
            const std::uint32_t id = scan.idFor(handle);
            scan.refresh(id, handle, facts.process);
            CaptureSource source;
            source.window = true;
            source.id = id;
            source.name = std::string(name);
            if (auto image = platform_.processImageName(facts.process); image && !trimWhiteSpace(*image).empty()) {
                source.appName = std::move(image);
            }
            source.width = facts.width;
            source.height = facts.height;
            source.pid = facts.process;
            windows.push_back(std::move(source));
        }
        // "Zoom" comes before "apps", as Z is 0x5A and a is 0x61. The id settles equal titles,
        // since std::sort keeps no order among them.
        std::sort(windows.begin(), windows.end(), [](const CaptureSource& a, const CaptureSource& b) {
            if (const int order = a.name.compare(b.name); order != 0) return order < 0; // byte-wise
            return a.id < b.id;
        });
    }
    for (auto& window : windows) out.push_back(std::move(window));
    return out;
}

namespace {

std::int32_t saturate32(std::int64_t value) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

} // namespace

SourceBounds SourceCatalog::sourceBounds(std::uint32_t id) {
    std::optional<DesktopRect> rect;
    if (!isWindowId(id)) {
        rect = monitorAt(id).rect;
        if (!rect) throw CommandError("Не удалось узнать размер экрана");
    } else {
        rect = platform_.windowRect(listedWindow(id));
        if (!rect) throw CommandError("Не удалось узнать размер окна");
    }
    // With the primary monitor at desktop x 1920, a screen spanning 0 to 1920 gets left -1920,
    // right 0 and width 1920, while desktopX stays 0.
    const auto [originX, originY] = platform_.virtualOrigin();
    const std::int32_t left = saturate32(rect->left - originX);
    const std::int32_t top = saturate32(rect->top - originY);
    const std::int32_t right = saturate32(rect->right - originX);
    const std::int32_t bottom = saturate32(rect->bottom - originY);
    const std::int32_t width = saturate32(std::int64_t{right} - left);
    const std::int32_t height = saturate32(std::int64_t{bottom} - top);
    // Also rejects zero and negative sizes, so the unsigned casts below cannot wrap.
    if (width < 2 || height < 2) throw CommandError("Источник слишком мал");
    SourceBounds bounds;
    bounds.x = left;
    bounds.y = top;
    bounds.width = static_cast<std::uint32_t>(width);
    bounds.height = static_cast<std::uint32_t>(height);
    bounds.desktopX = rect->left;
    bounds.desktopY = rect->top;
    return bounds;
}

CaptureTarget SourceCatalog::resolve(std::uint32_t id) {
    CaptureTarget target;
    target.id = id;
    if (isWindowId(id)) {
        const WindowHandle handle = listedWindow(id);
        const WindowFacts facts = platform_.describeWindow(handle);
        if (facts.minimised || facts.hidden) throw CommandError("SOURCE_CLOSED");
        target.window = true;
        target.windowHandle = handle;
        return target;
    }
    const MonitorDesc monitor = monitorAt(id);
    target.monitorHandle = monitor.handle;
    if (monitor.rect) target.monitorRect = *monitor.rect;
    return target;
}

} // namespace kelvra
