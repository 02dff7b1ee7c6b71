// The Wayland capture backend: a chosen source's portal stream, read through a PipeWire remote of
// its own that the portal opens for each capture session.
#include "screen/pipewire_stream_linux.h"
#include "screen/seams_linux.h"
#include "screen/portal_casts_linux.h"

namespace kelvra {
namespace {

// A portal stream whose end also marks its source closed in the table: a desktop that ends a cast
// does not always close its session (and say so) as well.
class PortalCaptureStream final : public CaptureStream, private CaptureEvents {
public:
    PortalCaptureStream(std::unique_ptr<CaptureStream> stream, PortalCasts& casts, std::string session)
        : stream_(std::move(stream)), casts_(casts), session_(std::move(session)) {}

    std::shared_ptr<CaptureWakeup> wakeup() override { return stream_->wakeup(); }
    void run(CaptureEvents& events, const std::atomic<bool>& halt) override {
        events_ = &events;
        stream_->run(*this, halt);
    }

private:
    void frameArrived(FrameSource& frame) override { events_->frameArrived(frame); }
    void itemClosed() override {
        casts_.sessionClosed(session_);
        events_->itemClosed();
    }

    std::unique_ptr<CaptureStream> stream_;
    PortalCasts& casts_;
    const std::string session_;
    CaptureEvents* events_ = nullptr;
};

class WaylandCaptureBackend final : public CaptureBackend {
public:
    explicit WaylandCaptureBackend(PortalCasts& casts) : casts_(casts) {}

    std::unique_ptr<CaptureStream> open(const CaptureTarget& target, std::chrono::milliseconds interval) override {
        const std::optional<PortalCasts::Entry> entry =
            casts_.find(target.window ? target.windowHandle : target.monitorHandle, target.window);
        // A monitor whose session the desktop closed stays listed in its place until chosen again.
        if (!entry || !entry->live) throw CaptureError("SOURCE_CLOSED");
        int remote = -1;
        try {
            remote = casts_.openRemote(entry->session);
        } catch (const PortalError& e) {
            throw CaptureError(std::string("Graphics capture error: ") + e.what());
        }
        return std::make_unique<PortalCaptureStream>(openPipeWireCapture(remote, entry->stream.node, interval), casts_,
                                                     entry->session);
    }

private:
    PortalCasts& casts_;
};

} // namespace

std::unique_ptr<CaptureBackend> makeWaylandCaptureBackend() { return makeWaylandCaptureBackend(PortalCasts::instance()); }

std::unique_ptr<CaptureBackend> makeWaylandCaptureBackend(PortalCasts& casts) { return std::make_unique<WaylandCaptureBackend>(casts); }

} // namespace kelvra
