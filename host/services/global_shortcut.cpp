/*
 * Keeps a table of which window owns which shortcut and ties it to the platform's key grabbing. A
 * registration is parsed, reserved in the table and then grabbed by the backend; key events come
 * back by shortcut text, are matched to the owning window and emitted to it alone. The table's
 * lock is released before the backend is called or an event is emitted, so an entry may vanish
 * between two steps, and events without an owner are dropped.
 */
#include "services/global_shortcut.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace kelvra {
namespace {

// The order is part of the syntax, and an index here also selects the flag in `parseShortcut`, so
// both lists must change together.
constexpr std::array<std::string_view, 4> kModifiers = {"Control", "Alt", "Shift", "Super"};

// Physical codes of modifier keys (and lock keys): never a shortcut's key.
bool isModifierCode(std::string_view code) {
    constexpr std::string_view kCodes[] = {"ControlLeft", "ControlRight", "ShiftLeft", "ShiftRight", "AltLeft",
                                           "AltRight",    "MetaLeft",     "MetaRight", "OSLeft",     "OSRight",
                                           "AltGraph",    "CapsLock",     "NumLock",   "Fn",         "FnLock"};
    // The bare names count too: in "Control+Shift" the last part is "Shift", which passes
    // `isCodeText` and has to be turned down here.
    return std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes) ||
           std::find(kModifiers.begin(), kModifiers.end(), code) != kModifiers.end();
}

bool isCodeText(std::string_view code) {
    // The emptiness test must precede `front()`. The casts to unsigned char matter because the
    // ctype functions are undefined for negative char values, which non-ASCII bytes can give.
    if (code.empty() || code.size() > 32 || !std::isupper(static_cast<unsigned char>(code.front()))) return false;
    return std::all_of(code.begin(), code.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

std::string quoted(const std::string& shortcut) { return "«" + shortcut + "»"; }

} // namespace

// Consumes modifiers up to the last '+', and what remains is the key. For "Control+Shift+KeyA",
// "Control" is found at index 0, "Shift" is then sought from index 1 and found at 2, and "KeyA" is
// left. "Shift+Control+KeyA" fails because after "Shift" the search starts at index 3. A trailing
// '+' leaves an empty key, which is rejected.
std::optional<ShortcutKey> parseShortcut(std::string_view text) {
    ShortcutKey key;
    std::size_t nextModifier = 0;
    while (true) {
        const std::size_t plus = text.find('+');
        if (plus == std::string_view::npos) break;
        const std::string_view part = text.substr(0, plus);
        const auto it =
            std::find(kModifiers.begin() + static_cast<std::ptrdiff_t>(nextModifier), kModifiers.end(), part);
        if (it == kModifiers.end()) return std::nullopt; // unknown, repeated or out of order
        const std::size_t index = static_cast<std::size_t>(it - kModifiers.begin());
        bool* flags[] = {&key.control, &key.alt, &key.shift, &key.super};
        *flags[index] = true;
        nextModifier = index + 1;
        text.remove_prefix(plus + 1);
    }
    if (!isCodeText(text) || isModifierCode(text)) return std::nullopt;
    key.code = std::string(text);
    return key;
}

GlobalShortcuts::GlobalShortcuts(HostEvents& events, const BackendFactory& backendFactory) : events_(events) {
    // A `ShortcutError` leaves `backend_` null and its text is kept for later registrations; other
    // exceptions leave the constructor. Both callbacks capture `this`, so the backend must not
    // outlive this object.
    try {
        backend_ =
            backendFactory([this](const std::string& shortcut, ShortcutState state) { deliver(shortcut, state); });
        backend_->setTriggerChanged([this](const std::string& shortcut) { announceTrigger(shortcut); });
    } catch (const ShortcutError& e) {
        unavailable_ = e.what();
    }
}

GlobalShortcuts::~GlobalShortcuts() {
    backend_.reset(); // stops the backend's thread before the table goes
}

// The text is checked first, so a malformed shortcut is reported as such even where there is no
// backend.
void GlobalShortcuts::registerShortcut(std::string_view label, const std::string& shortcut) {
    const std::optional<ShortcutKey> key = parseShortcut(shortcut);
    if (!key) throw CommandError("Неверное сочетание клавиш " + quoted(shortcut));
    if (!backend_) throw CommandError(unavailable_);
    {
        // Lookup and reservation share one lock, so two windows asking for the same key at once
        // cannot both reach the backend.
        std::lock_guard lock(mutex_);
        const auto it =
            std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.shortcut == shortcut; });
        if (it != entries_.end()) {
            // Repeating one's own registration succeeds without a second grab.
            if (it->label == label) return;
            throw CommandError("Клавиша " + quoted(shortcut) + " уже занята другим окном программы");
        }
        entries_.push_back({shortcut, std::string(label)}); // reserved while the grab runs
    }
    try {
        backend_->grab(shortcut, *key);
    } catch (const ShortcutError& e) {
        // Just the marker text sets the flag; an ordinary conflict over one key leaves
        // `available()` as it was.
        if (std::string_view(e.what()).find(kShortcutsUnavailable) != std::string_view::npos) refused_ = true;
        std::lock_guard lock(mutex_);
        // Gives the reservation back, otherwise the key would stay taken though it was never
        // grabbed.
        std::erase_if(entries_, [&](const Entry& entry) { return entry.shortcut == shortcut; });
        throw CommandError(e.what());
    }
    refused_ = false;
    announceTrigger(shortcut);
}

// Reads `refused_` without the lock, which works because it is atomic.
bool GlobalShortcuts::available() const { return backend_ != nullptr && !refused_; }

void GlobalShortcuts::unregisterShortcut(std::string_view label, const std::string& shortcut) {
    bool found = false;
    {
        std::lock_guard lock(mutex_);
        // Matching the label as well keeps one window from removing another's shortcut; without a
        // match the backend is not called.
        found = std::erase_if(entries_, [&](const Entry& e) { return e.shortcut == shortcut && e.label == label; }) > 0;
    }
    if (found) release({shortcut});
}

void GlobalShortcuts::unregisterAll(std::string_view label) {
    // The texts are copied out before the entries are erased, since the backend needs them after
    // the lock is gone.
    std::vector<std::string> gone;
    {
        std::lock_guard lock(mutex_);
        for (const Entry& e : entries_) {
            if (e.label == label) gone.push_back(e.shortcut);
        }
        std::erase_if(entries_, [&](const Entry& e) { return e.label == label; });
    }
    release(gone);
}

bool GlobalShortcuts::isRegistered(std::string_view label, const std::string& shortcut) const {
    std::lock_guard lock(mutex_);
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const Entry& e) { return e.shortcut == shortcut && e.label == label; });
}

std::optional<std::string> GlobalShortcuts::trigger(std::string_view label, const std::string& shortcut) const {
    // `isRegistered` takes and drops the lock itself, so the backend call below runs without it.
    if (!backend_ || !isRegistered(label, shortcut)) return std::nullopt;
    return backend_->trigger(shortcut);
}

std::optional<std::string> GlobalShortcuts::ownerOf(const std::string& shortcut) const {
    std::lock_guard lock(mutex_);
    const auto it =
        std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.shortcut == shortcut; });
    if (it == entries_.end()) return std::nullopt;
    // Returns a copy of the label, which stays valid once the lock is released and the entry is
    // erased.
    return it->label;
}

// Reached both after a successful registration and from the backend's change callback. A backend
// that describes no trigger produces no event.
void GlobalShortcuts::announceTrigger(const std::string& shortcut) {
    const std::optional<std::string> label = ownerOf(shortcut);
    if (!label || !backend_) return;
    const std::optional<std::string> trigger = backend_->trigger(shortcut);
    if (!trigger) return;
    events_.emit(kGlobalShortcutTriggerEvent, Json{{"shortcut", shortcut}, {"trigger", *trigger}}, *label);
}

void GlobalShortcuts::release(const std::vector<std::string>& shortcuts) {
    if (!backend_) return;
    for (const std::string& s : shortcuts) backend_->ungrab(s);
}

// Runs on the backend's thread. A key event still under way when its shortcut is unregistered
// finds no owner and ends here.
void GlobalShortcuts::deliver(const std::string& shortcut, ShortcutState state) {
    const std::optional<std::string> label = ownerOf(shortcut);
    if (!label) return;
    events_.emit(kGlobalShortcutEvent,
                 Json{{"shortcut", shortcut}, {"state", state == ShortcutState::Pressed ? "Pressed" : "Released"}},
                 *label);
}

void bindGlobalShortcuts(CommandTable& table, HostEvents& events) {
    bindGlobalShortcuts(table, std::make_shared<GlobalShortcuts>(events, makePlatformShortcutBackend));
}

// The window label comes from the call context, not from the arguments, so a page acts on its own
// window's shortcuts. The handlers share ownership of `shortcuts`, which keeps it alive while the
// table holds them.
void bindGlobalShortcuts(CommandTable& table, std::shared_ptr<GlobalShortcuts> shortcuts) {
    table.add("global_shortcut:register", [shortcuts](Args& args, const CallContext& call) -> Answer {
        shortcuts->registerShortcut(call.windowLabel, args.string("shortcut"));
        return Json(nullptr);
    });
    table.add("global_shortcut:unregister", [shortcuts](Args& args, const CallContext& call) -> Answer {
        shortcuts->unregisterShortcut(call.windowLabel, args.string("shortcut"));
        return Json(nullptr);
    });
    table.add("global_shortcut:unregister_all", [shortcuts](Args&, const CallContext& call) -> Answer {
        shortcuts->unregisterAll(call.windowLabel);
        return Json(nullptr);
    });
    table.add("global_shortcut:is_registered", [shortcuts](Args& args, const CallContext& call) -> Answer {
        return Json(shortcuts->isRegistered(call.windowLabel, args.string("shortcut")));
    });
    table.add("global_shortcut:available", [shortcuts](Args&, const CallContext&) -> Answer {
        return Json(shortcuts->available());
    });
    table.add("global_shortcut:trigger", [shortcuts](Args& args, const CallContext& call) -> Answer {
        const std::optional<std::string> trigger = shortcuts->trigger(call.windowLabel, args.string("shortcut"));
        // Null covers both a shortcut the caller does not own and a desktop that names no trigger.
        return trigger ? Json(*trigger) : Json(nullptr);
    });
}

} // namespace kelvra
