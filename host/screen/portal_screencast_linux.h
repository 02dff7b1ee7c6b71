// The desktop portal's screen casts (org.freedesktop.portal.ScreenCast) over the session bus: what
// the desktop offers, a session whose sources the system's own dialog chooses (or a restore token
// brings back without one), and the PipeWire remote its streams are read through.
//
// Each portal request answers through a Response signal on a request object whose path the caller
// can predict from its own bus name and a token it picks; the signal is subscribed before the call
// so that a fast answer is never missed. Signals are received through the application's event loop
// (the UI thread, which never waits for the portal); every method blocks its caller until the
// portal answered and may be called from any other thread. Needs the application object.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvra {

// The portal's source type bits.
inline constexpr std::uint32_t kPortalMonitor = 1;
inline constexpr std::uint32_t kPortalWindow = 2;

// A failed portal call; what() says which call and why.
class PortalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct PortalOffer {
    std::uint32_t sourceTypes = 0; // kPortalMonitor | kPortalWindow | …
    std::uint32_t cursorModes = 0; // 1 hidden, 2 embedded, 4 as metadata
};

struct PortalStream {
    std::uint32_t node = 0;       // the PipeWire node behind the session's remote
    std::uint32_t sourceType = 0; // kPortalMonitor or kPortalWindow (0 when the portal does not say)
    std::int32_t width = 0;       // 0 when not given
    std::int32_t height = 0;
    std::optional<std::pair<std::int32_t, std::int32_t>> position; // monitors, when given
};

struct PortalSelection {
    std::string session; // the session's object path
    std::vector<PortalStream> streams;
    std::string restoreToken; // empty when the portal gave none
};

class PortalScreenCast {
public:
    PortalScreenCast();
    ~PortalScreenCast();
    PortalScreenCast(const PortalScreenCast&) = delete;
    PortalScreenCast& operator=(const PortalScreenCast&) = delete;

    // What the desktop's backend offers; nothing when there is no ScreenCast portal on the bus.
    std::optional<PortalOffer> offer();

    // Creates a session, selects one source of `types` with the pointer drawn in when the desktop
    // can, asks for a restore token kept until revoked, and starts it: the system dialog asks the
    // user unless `restoreToken` brings back an earlier choice. Nothing when the user cancelled.
    // Waits up to `dialogTimeout` for the user. Throws PortalError.
    std::optional<PortalSelection> select(std::uint32_t types, const std::string& restoreToken,
                                          std::chrono::milliseconds dialogTimeout = std::chrono::minutes(10));

    // A new connection to the session's PipeWire remote (the caller owns the descriptor). Throws
    // PortalError.
    int openPipeWireRemote(const std::string& session);

    // Ends a session (its streams stop); a session already gone is no error.
    void close(const std::string& session);

    // Called on the application's thread when the desktop closed a session (the user stopped sharing).
    void setSessionClosedHandler(std::function<void(const std::string& session)> handler);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace kelvra
