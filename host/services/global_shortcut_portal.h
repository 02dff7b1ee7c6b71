// The desktop portal's backend of the global shortcuts (Wayland, where no program may grab keys):
// org.freedesktop.portal.GlobalShortcuts on the session bus. Each registered shortcut gets a portal
// session of its own with one shortcut bound in it, the shortcut's text as its id and the key as the
// preferred trigger; the desktop may let the user pick another key. Activated / Deactivated of that
// session are reported as Pressed / Released (a repeated Activated while held is not reported again).
// The trigger the desktop describes (when binding, and again in ShortcutsChanged when the user picks
// another key there) is kept for the page.
// Unregistering closes the session.
//
// Failures carry kShortcutsUnavailable: the portal has no GlobalShortcuts interface (no backend of
// the desktop implements it), or the desktop refused to bind the key. The page then keeps the key
// working inside its own window and says why in the voice settings.
//
// Threads: a Qt thread named "global-shortcut" receives the portal's signals and calls the listener;
// `grab` and `ungrab` make their D-Bus calls on the caller's thread and wait there for the portal's
// answer, holding no lock. `mutex_` (inside) guards the session table and the answers received.
#pragma once

#include "services/global_shortcut.h"

#include <memory>

namespace kelvra {

class PortalShortcutBackend final : public ShortcutBackend {
public:
    // Throws ShortcutError (with kShortcutsUnavailable) when the session bus or the portal's
    // GlobalShortcuts interface is missing. Needs a Qt application object.
    explicit PortalShortcutBackend(Listener listener);
    ~PortalShortcutBackend() override;
    PortalShortcutBackend(const PortalShortcutBackend&) = delete;
    PortalShortcutBackend& operator=(const PortalShortcutBackend&) = delete;

    void grab(const std::string& shortcut, const ShortcutKey& key) override;
    void ungrab(const std::string& shortcut) override;
    // The trigger_description the desktop gave when binding, or later in ShortcutsChanged.
    std::optional<std::string> trigger(const std::string& shortcut) override;
    void setTriggerChanged(TriggerChanged changed) override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The key as the desktop's shortcut notation names it ("CTRL+ALT+a", "LOGO+F9", "grave").
std::string portalTrigger(const ShortcutKey& key);

} // namespace kelvra
