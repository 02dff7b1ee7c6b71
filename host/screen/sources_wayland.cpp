// Monitors and windows on Wayland: only what the user chose in the desktop portal's dialog, in the
// order chosen. The portal names none of them and gives no window's process, so monitors are
// "Экран N", windows "Окно N"; a window's process (and so its application's sound) is known only
// where the compositor tells which window it is, else it stays 0.
#include "screen/seams_linux.h"
#include "screen/portal_casts_linux.h"

#include <unistd.h>

namespace kelvra {
namespace {

class WaylandSourcePlatform final : public SourcePlatform {
public:
    explicit WaylandSourcePlatform(PortalCasts& casts) : casts_(casts) {}

    std::vector<MonitorDesc> monitors() override {
        std::vector<MonitorDesc> out;
        for (const PortalCasts::Entry& e : casts_.monitors()) {
            MonitorDesc monitor;
            monitor.info.id = static_cast<std::uint32_t>(out.size() + 1);
            monitor.info.name = "Экран " + std::to_string(monitor.info.id);
            monitor.info.width = static_cast<std::uint32_t>(std::max(e.stream.width, 0));
            monitor.info.height = static_cast<std::uint32_t>(std::max(e.stream.height, 0));
            monitor.info.primary = out.empty();
            monitor.handle = e.handle;
            const auto [x, y] = e.stream.position.value_or(std::pair<std::int32_t, std::int32_t>{0, 0});
            monitor.rect = DesktopRect{x, y, std::int64_t{x} + e.stream.width, std::int64_t{y} + e.stream.height};
            // Its place stays taken until another monitor is chosen: the ids after it do not change.
            monitor.gone = !e.live;
            out.push_back(std::move(monitor));
        }
        return out;
    }

    std::vector<WindowHandle> topLevelWindows() override {
        std::vector<WindowHandle> out;
        for (const PortalCasts::Entry& e : casts_.windows()) out.push_back(e.handle);
        return out;
    }

    WindowFacts describeWindow(WindowHandle window) override {
        WindowFacts facts;
        const std::optional<PortalCasts::Entry> e = casts_.find(window, true);
        if (!e) return facts;
        facts.title = "Окно " + std::to_string(e->ordinal);
        facts.width = static_cast<std::uint32_t>(std::max(e->stream.width, 0));
        facts.height = static_cast<std::uint32_t>(std::max(e->stream.height, 0));
        // The portal does not always say a window's size before its first frame.
        if (facts.width < 2 || facts.height < 2) facts.width = facts.height = 2;
        facts.process = e->process;
        facts.hidden = !e->live;
        facts.chosenBySystem = true;
        return facts;
    }

    std::optional<std::string> processImageName(ProcessId process) override {
        if (process == 0) return std::nullopt;
        return linuxProcessImageName(process);
    }
    // Where a window lies is the compositor's secret.
    std::optional<DesktopRect> windowRect(WindowHandle) override { return std::nullopt; }
    std::pair<std::int64_t, std::int64_t> virtualOrigin() override { return {0, 0}; }
    ProcessId ownProcessId() override { return static_cast<ProcessId>(::getpid()); }

    std::optional<SystemPicker> systemPicker() override { return casts_.picker(); }

    SystemChoice pickWithSystemDialog() override {
        try {
            return casts_.pick();
        } catch (const PortalError& e) {
            throw EnumerationError(std::string("Системный выбор источника не удался: ") + e.what());
        }
    }

private:
    PortalCasts& casts_;
};

} // namespace

std::unique_ptr<SourcePlatform> makeWaylandSourcePlatform() { return makeWaylandSourcePlatform(PortalCasts::instance()); }

std::unique_ptr<SourcePlatform> makeWaylandSourcePlatform(PortalCasts& casts) { return std::make_unique<WaylandSourcePlatform>(casts); }

} // namespace kelvra
