// Host → page events and events between windows.
//
// A page subscribes with "event:listen" and gets a listener id back; the hub remembers which windows
// listen to which event and delivers each emitted event once to every such window (the page fans it
// out to its own callbacks). Emitting is safe from any thread; delivery happens on the UI thread.
#pragma once

#include "bridge/command.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kelvra {

// Window lifecycle events, payload {"label": ...} (+ "error" for creation errors).
inline constexpr const char* kWindowCreatedEvent = "window://created";
inline constexpr const char* kWindowCreationErrorEvent = "window://creation-error";
inline constexpr const char* kWindowDestroyedEvent = "window://destroyed";

// [A-Za-z0-9] and "-/:_", 1..200 characters.
bool isValidEventName(std::string_view name);

class EventHub final : public HostEvents {
public:
    // Called on the UI thread, once per window that listens to the event.
    using Deliver = std::function<void(const std::string& label, const std::string& event, const Json& payload)>;

    EventHub(UiThread& ui, Deliver deliver);

    void emit(std::string_view event, Json payload, std::string_view target = {}) override;

    std::uint64_t listen(std::string_view label, std::string_view event);
    // Removes the listener if it belongs to `label`; false otherwise.
    bool unlisten(std::string_view label, std::uint64_t id);
    // A window went away (or reloaded its page): its listeners go with it.
    void forgetWindow(std::string_view label);

    // Labels currently listening to `event` (optionally only `target`).
    std::vector<std::string> listeners(std::string_view event, std::string_view target = {}) const;

private:
    struct Listener {
        std::uint64_t id;
        std::string label;
        std::string event;
    };

    UiThread& ui_;
    Deliver deliver_;
    mutable std::mutex mutex_; // guards listeners_ and nextId_; taken alone, never held while posting
    std::vector<Listener> listeners_;
    std::uint64_t nextId_ = 1;
};

// Binds "event:listen" {event} → id, "event:unlisten" {id}, "event:emit" {event, payload?} and
// "event:emit_to" {target, event, payload?}.
void bindEventService(CommandTable& table, EventHub& hub);

} // namespace kelvra
