/*
 * Keeps the table of monitors and windows the user has chosen in the desktop portal's dialog.
 * pick() runs the dialog and files each returned stream as an entry with a handle, which find()
 * later resolves; openRemote() opens the PipeWire socket for an entry's session. When the portal
 * reports a session closed, its entries are marked as no longer live but stay in the table, so
 * handles are not given to a different window. One mutex guards the table, and it is released
 * around calls to the portal and the compositor, which may take long.
 */
#include "screen/portal_casts_linux.h"

#include "platform/sway_ipc_linux.h"

#include <QCoreApplication>
#include <QSettings>

#include <unistd.h>

#include <algorithm>

namespace kelvra {

namespace {
// The application's own settings file, beside its others: ~/.config/<application>/screen-capture.conf.
#define KELVRA_SCREEN_SETTINGS(name) QSettings name(QCoreApplication::applicationName(), QStringLiteral("screen-capture"))
const QString kTokenKey = QStringLiteral("screencast/restoreToken");
} // namespace

PortalCasts& PortalCasts::instance() {
    static PortalCasts casts(nullptr);
    return casts;
}

// Looks up the window's process by the stream's size. 0 stands for unknown: no sway connection, no
// usable size, or no answer from the lookup.
std::uint32_t PortalCasts::compositorWindowOwner(const PortalStream& stream) {
    if (!swayIpcAvailable() || stream.width <= 0 || stream.height <= 0) return 0;
    const std::optional<std::vector<SwayView>> views = swayViews();
    if (!views) return 0;
    return swayWindowProcessOfSize(*views, stream.width, stream.height, static_cast<std::uint32_t>(::getpid())).value_or(0);
}

PortalCasts::PortalCasts(std::unique_ptr<PortalScreenCast> portal, WindowOwner owner)
    : portal_(std::move(portal)), owner_(std::move(owner)) {
    if (portal_) portal_->setSessionClosedHandler([this](const std::string& session) { sessionClosed(session); });
}

PortalCasts::~PortalCasts() {
    // The table's casts end with it; the portal goes first, so no closed-session call reaches a
    // half-destroyed table.
    std::unique_ptr<PortalScreenCast> portal;
    // One choice can bring several streams under one session, so the names are collected without
    // duplicates and each session is closed once.
    std::vector<std::string> sessions;
    {
        std::lock_guard lock(mutex_);
        // Moved out so that the closing below runs without the lock, which sessionClosed() also
        // takes.
        portal = std::move(portal_);
        for (const auto* list : {&monitors_, &windows_}) {
            for (const Entry& e : *list) {
                if (e.live && std::find(sessions.begin(), sessions.end(), e.session) == sessions.end()) {
                    sessions.push_back(e.session);
                }
            }
        }
    }
    // At the process's end (the application object is gone) the bus connection's close ends them.
    if (!portal || QCoreApplication::instance() == nullptr) return;
    portal->setSessionClosedHandler({});
    for (const std::string& session : sessions) portal->close(session);
}

// Creates the portal on first use. The lock covers the creation, so two threads cannot make two;
// the reference stays valid until the table's destructor.
PortalScreenCast& PortalCasts::portal() {
    std::lock_guard lock(mutex_);
    if (!portal_) {
        portal_ = std::make_unique<PortalScreenCast>();
        portal_->setSessionClosedHandler([this](const std::string& session) { sessionClosed(session); });
    }
    return *portal_;
}

std::optional<SystemPicker> PortalCasts::picker() {
    {
        std::lock_guard lock(mutex_);
        if (offer_ && *offer_) {
            const PortalOffer& o = **offer_;
            return SystemPicker{(o.sourceTypes & kPortalMonitor) != 0, (o.sourceTypes & kPortalWindow) != 0};
        }
    }
    // Asked without the lock, because portal() takes the same non-recursive mutex and would
    // deadlock.
    const std::optional<PortalOffer> offered = portal().offer();
    if (!offered || (offered->sourceTypes & (kPortalMonitor | kPortalWindow)) == 0) return std::nullopt;
    std::lock_guard lock(mutex_);
    offer_ = offered; // kept once found; a desktop without the portal is asked again next time
    return SystemPicker{(offered->sourceTypes & kPortalMonitor) != 0, (offered->sourceTypes & kPortalWindow) != 0};
}

SystemChoice PortalCasts::pick() {
    const std::optional<SystemPicker> offered = picker();
    if (!offered) throw PortalError("the desktop offers no screen casts");
    bool open = false;
    {
        std::lock_guard lock(mutex_);
        open = std::any_of(monitors_.begin(), monitors_.end(), [](const Entry& e) { return e.live; }) ||
               std::any_of(windows_.begin(), windows_.end(), [](const Entry& e) { return e.live; });
    }
    // Once a source of this run is open, the button means "another source": the dialog.
    const std::string token = open ? std::string() : loadToken();
    // Asks only for the source types the desktop offers. The token is empty when a source is open,
    // and a non-empty one lets the portal restore the earlier choice.
    const std::uint32_t types = (offered->monitors ? kPortalMonitor : 0U) | (offered->windows ? kPortalWindow : 0U);
    std::optional<PortalSelection> chosen = portal().select(types, token);
    if (!chosen) return SystemChoice::cancelled;
    // The portal may issue a new token with each selection, so the stored one is replaced; an
    // empty answer leaves it as it was.
    if (!chosen->restoreToken.empty()) saveToken(chosen->restoreToken);
    // Asked before the lock: the compositor may take a moment to answer.
    std::vector<std::uint32_t> owners;
    for (const PortalStream& stream : chosen->streams) {
        const bool window = stream.sourceType == kPortalWindow || (stream.sourceType == 0 && types == kPortalWindow);
        // One owner is stored for every stream, 0 for monitors, so that owners[i] below matches
        // streams[i].
        owners.push_back(window && owner_ ? owner_(stream) : 0);
    }

    std::lock_guard lock(mutex_);
    // Stays cancelled if the selection holds no streams. In a mixed selection a window outranks a
    // monitor, whatever their order.
    SystemChoice result = SystemChoice::cancelled;
    for (std::size_t i = 0; i < chosen->streams.size(); ++i) {
        const PortalStream& stream = chosen->streams[i];
        Entry entry;
        entry.stream = stream;
        entry.session = chosen->session;
        // A stream the portal does not type is a monitor unless only windows were asked for.
        entry.window = stream.sourceType == kPortalWindow || (stream.sourceType == 0 && types == kPortalWindow);
        if (entry.window) {
            entry.process = owners[i];
            entry.handle = nextWindow_++;
            // Closed windows are not removed, so the number keeps rising: after two windows, one
            // of them closed, the next is 3.
            entry.ordinal = static_cast<std::uint32_t>(windows_.size() + 1);
            windows_.push_back(entry);
            result = SystemChoice::window;
            continue;
        }
        // The same monitor chosen again keeps its place (and so its id); a closed one's place is
        // taken by the next monitor.
        auto same = std::find_if(monitors_.begin(), monitors_.end(), [&](const Entry& e) {
            return e.stream.position == stream.position && e.stream.width == stream.width &&
                   e.stream.height == stream.height;
        });
        if (same == monitors_.end()) {
            same = std::find_if(monitors_.begin(), monitors_.end(), [](const Entry& e) { return !e.live; });
        }
        if (same != monitors_.end()) {
            entry.handle = same->handle;
            *same = entry;
        } else {
            // Reached only when each known monitor is live and differs in position or size. Places
            // are not removed, so with two in the list the new handle is 3, which is not yet in
            // use.
            entry.handle = monitors_.size() + 1;
            monitors_.push_back(entry);
        }
        if (result == SystemChoice::cancelled) result = SystemChoice::monitor;
    }
    return result;
}

// Returns copies, closed monitors included, since their places are kept for reuse; windows() below
// leaves closed ones out.
std::vector<PortalCasts::Entry> PortalCasts::monitors() {
    std::lock_guard lock(mutex_);
    return monitors_;
}

std::vector<PortalCasts::Entry> PortalCasts::windows() {
    std::lock_guard lock(mutex_);
    std::vector<Entry> out;
    for (const Entry& e : windows_) {
        if (e.live) out.push_back(e);
    }
    return out;
}

// Monitors and windows are numbered separately, so the caller must say which kind the handle
// means. A closed entry is found too; its live flag tells.
std::optional<PortalCasts::Entry> PortalCasts::find(std::uint64_t handle, bool window) {
    std::lock_guard lock(mutex_);
    for (const Entry& e : window ? windows_ : monitors_) {
        if (e.handle == handle) return e;
    }
    return std::nullopt;
}

int PortalCasts::openRemote(const std::string& session) { return portal().openPipeWireRemote(session); }

// Called by the portal's handler. One session may cover several entries in both lists, so the
// search does not stop at the first match.
void PortalCasts::sessionClosed(const std::string& session) {
    std::lock_guard lock(mutex_);
    for (auto* list : {&monitors_, &windows_}) {
        for (Entry& e : *list) {
            if (e.session == session) e.live = false;
        }
    }
}

// Gives an empty string when no token has been stored, which pick() passes on as no earlier
// choice.
std::string PortalCasts::loadToken() {
    KELVRA_SCREEN_SETTINGS(s);
    return s.value(kTokenKey).toString().toStdString();
}

void PortalCasts::saveToken(const std::string& token) {
    KELVRA_SCREEN_SETTINGS(s);
    s.setValue(kTokenKey, QString::fromStdString(token));
}

} // namespace kelvra
