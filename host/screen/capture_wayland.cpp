// Screen capture in a Wayland session. The X11 mechanisms would see only the XWayland windows there
// and capture black where Wayland windows are, so until capture goes through the desktop portal the
// Wayland session has no sources: listing them says so, and nothing can be opened.
#include "screen/seams_linux.h"

#include <unistd.h>

namespace kelvra {
namespace {

constexpr const char* kUnavailable = "Показ экрана в сеансе Wayland пока недоступен";

class UnavailableSourcePlatform final : public SourcePlatform {
public:
    std::vector<MonitorDesc> monitors() override { throw EnumerationError(kUnavailable); }
    std::vector<WindowHandle> topLevelWindows() override { throw EnumerationError(kUnavailable); }
    WindowFacts describeWindow(WindowHandle) override { return {}; }
    std::optional<std::string> processImageName(ProcessId) override { return std::nullopt; }
    std::optional<DesktopRect> windowRect(WindowHandle) override { return std::nullopt; }
    std::pair<std::int64_t, std::int64_t> virtualOrigin() override { return {0, 0}; }
    ProcessId ownProcessId() override { return static_cast<ProcessId>(::getpid()); }
};

class UnavailableCaptureBackend final : public CaptureBackend {
public:
    std::unique_ptr<CaptureStream> open(const CaptureTarget&, std::chrono::milliseconds) override {
        throw CaptureError(kUnavailable);
    }
};

} // namespace

std::unique_ptr<SourcePlatform> makeWaylandSourcePlatform() { return std::make_unique<UnavailableSourcePlatform>(); }

std::unique_ptr<CaptureBackend> makeWaylandCaptureBackend() { return std::make_unique<UnavailableCaptureBackend>(); }

} // namespace kelvra
