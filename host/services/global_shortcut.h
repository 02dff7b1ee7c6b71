// System-wide keyboard shortcuts (push-to-talk): a key held while another program has the focus
// reaches the window that registered it as "Pressed" once and "Released" once, however long it is held.
//
//   "global_shortcut:register"       {shortcut} → null   error: the key cannot be taken
//   "global_shortcut:unregister"     {shortcut} → null   (also when it was not registered)
//   "global_shortcut:unregister_all" {}         → null   (the caller's shortcuts)
//   "global_shortcut:is_registered"  {shortcut} → bool   (registered by the caller)
//   "global_shortcut:available"      {}         → bool   (false: this desktop gives no global keys)
//   "global_shortcut:trigger"        {shortcut} → string | null: the key the desktop says triggers the
//                                    caller's shortcut, in the desktop's own words (it may have let the
//                                    user pick another one); null where the desktop says nothing (X11)
//   event "global-shortcut://event" → {shortcut, state: "Pressed" | "Released"}, to the registering window only
//   event "global-shortcut://trigger" → {shortcut, trigger}, to the registering window, when the desktop
//                                    tells a shortcut's trigger (bound, or changed there later)
//
// A shortcut text is the modifiers in the order "Control", "Alt", "Shift", "Super", then the key's
// physical code as the web platform names it ("KeyA", "Digit1", "F9", "Numpad1", "Backquote"), joined
// by "+". A shortcut belongs to one window at a time.
//
// Threads: commands run on the bridge's threads; the platform backend delivers key events from its own
// thread. `GlobalShortcuts` guards its table with one lock, never held while calling the backend (an X
// round trip) or emitting an event.
#pragma once

#include "bridge/command.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kelvra {

inline constexpr const char* kGlobalShortcutEvent = "global-shortcut://event";
inline constexpr const char* kGlobalShortcutTriggerEvent = "global-shortcut://trigger";
// In an error text: this desktop gives the program no global keys at all (the page then keeps the key
// working inside its own window and says why), as opposed to one key being taken.
inline constexpr const char* kShortcutsUnavailable = "GLOBAL_SHORTCUTS_UNAVAILABLE";

struct ShortcutKey {
    bool control = false;
    bool alt = false;
    bool shift = false;
    bool super = false;
    std::string code; // physical key code, e.g. "KeyA"
};

// The key a shortcut text names; nothing when the text is not one (unknown or repeated modifier,
// modifiers out of order, no key, a modifier key as the key).
std::optional<ShortcutKey> parseShortcut(std::string_view text);

enum class ShortcutState { Pressed, Released };

// A key the backend cannot take; `what()` is a Russian sentence for the user.
class ShortcutError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The platform's key grabbing. `grab` and `ungrab` are called from any thread, one call at a time per
// shortcut text; the listener is called on the backend's own thread.
class ShortcutBackend {
public:
    using Listener = std::function<void(const std::string& shortcut, ShortcutState state)>;
    virtual ~ShortcutBackend() = default;
    // Throws ShortcutError when the key is unknown or another program holds it.
    virtual void grab(const std::string& shortcut, const ShortcutKey& key) = 0;
    virtual void ungrab(const std::string& shortcut) = 0;
    // The key that triggers a grabbed shortcut as the desktop describes it, where the desktop chooses
    // it (a portal); nothing elsewhere.
    virtual std::optional<std::string> trigger(const std::string&) { return std::nullopt; }
    // Called (on the backend's thread) when the desktop changed a grabbed shortcut's trigger. Set once,
    // before the first grab.
    using TriggerChanged = std::function<void(const std::string& shortcut)>;
    virtual void setTriggerChanged(TriggerChanged) {}
};

// Throws ShortcutError when the platform has no global shortcuts (no X display).
std::unique_ptr<ShortcutBackend> makePlatformShortcutBackend(ShortcutBackend::Listener listener);

// Which window owns which shortcut, and the events back to it.
class GlobalShortcuts {
public:
    // Makes the backend at once; when the platform has none, registrations fail with its reason.
    using BackendFactory = std::function<std::unique_ptr<ShortcutBackend>(ShortcutBackend::Listener)>;
    GlobalShortcuts(HostEvents& events, const BackendFactory& backendFactory);
    ~GlobalShortcuts();
    GlobalShortcuts(const GlobalShortcuts&) = delete;
    GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

    // Throws CommandError with a text for the user.
    void registerShortcut(std::string_view label, const std::string& shortcut);
    void unregisterShortcut(std::string_view label, const std::string& shortcut);
    void unregisterAll(std::string_view label);
    bool isRegistered(std::string_view label, const std::string& shortcut) const;
    // What the desktop says triggers the caller's shortcut; nothing when it is not the caller's or the
    // desktop says nothing.
    std::optional<std::string> trigger(std::string_view label, const std::string& shortcut) const;
    // False when the platform has no backend, or the desktop's last answer to a registration was that
    // it gives no global keys (kShortcutsUnavailable); true again once a key is bound.
    bool available() const;

private:
    struct Entry {
        std::string shortcut;
        std::string label;
    };
    void deliver(const std::string& shortcut, ShortcutState state);
    void announceTrigger(const std::string& shortcut);
    std::optional<std::string> ownerOf(const std::string& shortcut) const;
    void release(const std::vector<std::string>& shortcuts);

    HostEvents& events_;
    std::string unavailable_;  // why there is no backend
    std::atomic<bool> refused_{false}; // the desktop said it gives no global keys
    mutable std::mutex mutex_; // guards entries_; never held while calling the backend or emitting
    std::vector<Entry> entries_;
    // Last, so that it goes first: its thread calls deliver() until it is destroyed.
    std::unique_ptr<ShortcutBackend> backend_;
};

void bindGlobalShortcuts(CommandTable& table, std::shared_ptr<GlobalShortcuts> shortcuts);
void bindGlobalShortcuts(CommandTable& table, HostEvents& events);

} // namespace kelvra
