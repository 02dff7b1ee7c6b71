// The sources the desktop portal gave this process: one entry per chosen monitor or window, with
// the portal session its stream belongs to. The Wayland source platform lists them and the Wayland
// capture backend reads them; both are thin over this one process-wide table. Thread-safe; no lock
// is held across a D-Bus call.
#pragma once

#include "screen/portal_screencast_linux.h"
#include "screen/seams.h"

#include <functional>
#include <mutex>

namespace kelvra {

class PortalCasts {
public:
    struct Entry {
        std::uint64_t handle = 0; // monitors: the monitor handle; windows: the window handle
        bool window = false;
        std::uint32_t ordinal = 0; // 1-based among the windows chosen, for their names
        PortalStream stream;
        std::string session;
        bool live = true; // false once the desktop closed its session
        // A window's process, where the compositor tells which window it is; 0 when it cannot be known.
        std::uint32_t process = 0;
    };

    // Which process shows a window the portal gave (it names none): 0 when that cannot be known.
    using WindowOwner = std::function<std::uint32_t(const PortalStream& stream)>;
    // On sway: the one window of the stream's size (other than this process's); elsewhere nothing.
    static std::uint32_t compositorWindowOwner(const PortalStream& stream);

    // The process's table; its restore token is kept in the application's settings.
    static PortalCasts& instance();

    std::optional<SystemPicker> picker();
    // The dialog; a restore token kept from an earlier run brings that choice back without one
    // while no session of this process is open yet. Throws PortalError.
    SystemChoice pick();
    std::vector<Entry> monitors();
    std::vector<Entry> windows(); // the live ones
    std::optional<Entry> find(std::uint64_t handle, bool window);
    // Throws PortalError.
    int openRemote(const std::string& session);
    // The desktop closed `session`, or its stream ended: its sources are gone.
    void sessionClosed(const std::string& session);

    // A table of its own over `portal` (tests; the process's one makes its portal client when first
    // asked).
    explicit PortalCasts(std::unique_ptr<PortalScreenCast> portal, WindowOwner owner = compositorWindowOwner);
    ~PortalCasts();

private:
    PortalScreenCast& portal();
    std::string loadToken();
    void saveToken(const std::string& token);

    std::mutex mutex_; // guards everything below
    std::unique_ptr<PortalScreenCast> portal_;
    const WindowOwner owner_;
    std::optional<std::optional<PortalOffer>> offer_;
    std::vector<Entry> monitors_;
    std::vector<Entry> windows_;
    std::uint64_t nextWindow_ = 1;
};

} // namespace kelvra
