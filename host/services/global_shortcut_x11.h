// The X11 backend of the global shortcuts: passive key grabs on the root window, one per modifier
// combination of the key plus each state of Num Lock and Caps Lock, on the backend's own connection.
// XKB's detectable auto-repeat turns a held key into presses without releases; only the first press
// of a held key is reported. Keys are found by their US-layout key symbol in the current keyboard
// mapping; when the mapping changes (another layout, xmodmap) every shortcut is looked up and grabbed
// again where its key sits now, and a shortcut held at that moment is reported released.
//
// Threads: a thread named "global-shortcut" waits for X events and calls the listener; `grab` and
// `ungrab` run on the caller's thread (XCB is thread-safe) and wake it afterwards, since a reply read
// on the caller's thread may have queued events that arrived meanwhile. Re-grabbing after a mapping
// change runs on the "global-shortcut" thread; a grab made against an older mapping asks it to run
// again, and a shortcut unregistered meanwhile has its new grab given back. `mutex_` guards the grab
// table and is never held across an X round trip or the listener.
#pragma once

#include "services/global_shortcut.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace kelvra {

class X11ShortcutBackend final : public ShortcutBackend {
public:
    // Throws ShortcutError when there is no X server or it lacks XKB.
    explicit X11ShortcutBackend(Listener listener);
    ~X11ShortcutBackend() override;
    X11ShortcutBackend(const X11ShortcutBackend&) = delete;
    X11ShortcutBackend& operator=(const X11ShortcutBackend&) = delete;

    void grab(const std::string& shortcut, const ShortcutKey& key) override;
    void ungrab(const std::string& shortcut) override;

    // Key presses of grabbed keys received so far, auto-repeats included (for tests and diagnostics).
    std::uint64_t keyPressesSeen() const { return pressesSeen_.load(); }
    // The keycode a registered shortcut is grabbed on now; 0 when it is not registered or the current
    // mapping lacks its key (for tests and diagnostics).
    std::uint8_t grabbedKeycode(const std::string& shortcut) const;

private:
    struct State;
    std::unique_ptr<State> state_;
    std::atomic<std::uint64_t> pressesSeen_{0};
};

} // namespace kelvra
