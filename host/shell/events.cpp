/*
 * Keeps the list of which window listens to which event and delivers emitted events to those
 * windows on the UI thread. Commands add and remove entries under a mutex, so any thread may emit.
 * An emit picks its receivers at once, then posts the delivery, which runs without the lock.
 */
#include "shell/events.h"

#include <algorithm>

namespace kelvra {

bool isValidEventName(std::string_view name) {
    if (name.empty() || name.size() > 200) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
               c == ':' || c == '_';
    });
}

EventHub::EventHub(UiThread& ui, Deliver deliver) : ui_(ui), deliver_(std::move(deliver)) {}

// An empty target matches every window. Each label appears once, so a window with two listeners
// for the same event still gets a single delivery.
std::vector<std::string> EventHub::listeners(std::string_view event, std::string_view target) const {
    std::vector<std::string> labels;
    std::lock_guard lock(mutex_);
    for (const Listener& l : listeners_) {
        if (l.event == event && (target.empty() || l.label == target) &&
            std::find(labels.begin(), labels.end(), l.label) == labels.end())
            labels.push_back(l.label);
    }
    return labels;
}

void EventHub::emit(std::string_view event, Json payload, std::string_view target) {
    const std::vector<std::string> labels = listeners(event, target);
    if (labels.empty()) return;
    // The receivers are fixed before posting: a listener added later misses this event, and one
    // removed meanwhile may still have it delivered to its window. The task uses `this`, so the
    // hub must outlive queued deliveries.
    ui_.post([this, labels, name = std::string(event), payload = std::move(payload)] {
        for (const std::string& label : labels) deliver_(label, name, payload);
    });
}

std::uint64_t EventHub::listen(std::string_view label, std::string_view event) {
    std::lock_guard lock(mutex_);
    // Ids come from one counter for all windows and are not reused after unlisten.
    const std::uint64_t id = nextId_++;
    listeners_.push_back(Listener{id, std::string(label), std::string(event)});
    return id;
}

bool EventHub::unlisten(std::string_view label, std::uint64_t id) {
    std::lock_guard lock(mutex_);
    // The label must match as well as the id, so a window can remove only its own listeners.
    const auto it = std::find_if(listeners_.begin(), listeners_.end(),
                                 [&](const Listener& l) { return l.id == id && l.label == label; });
    if (it == listeners_.end()) return false;
    listeners_.erase(it);
    return true;
}

void EventHub::forgetWindow(std::string_view label) {
    std::lock_guard lock(mutex_);
    std::erase_if(listeners_, [&](const Listener& l) { return l.label == label; });
}

namespace {

std::string eventName(Args& args) {
    std::string name = args.string("event");
    if (!isValidEventName(name))
        throw CommandError("invalid event name: only letters, digits and -/:_ are allowed (1 to 200 characters)");
    return name;
}

} // namespace

void bindEventService(CommandTable& table, EventHub& hub) {
    table.add("event:listen", [&hub](Args& args, const CallContext& call) -> Answer {
        const std::string name = eventName(args);
        // The label comes from the call context and not from the arguments, so a page can register
        // only its own window.
        return hub.listen(call.windowLabel, name);
    });
    table.add("event:unlisten", [&hub](Args& args, const CallContext& call) -> Answer {
        // The result is ignored: removing an unknown or already removed id also answers null.
        hub.unlisten(call.windowLabel, args.u64("id"));
        return nullptr;
    });
    table.add("event:emit", [&hub](Args& args, const CallContext&) -> Answer {
        const std::string name = eventName(args);
        hub.emit(name, args.raw("payload"));
        return nullptr;
    });
    table.add("event:emit_to", [&hub](Args& args, const CallContext&) -> Answer {
        const std::string target = args.string("target");
        const std::string name = eventName(args);
        // The hub reads an empty target as every window, so letting it through would turn a
        // directed event into a broadcast.
        if (target.empty()) throw CommandError("invalid args `target` for command `event:emit_to`: empty window label");
        hub.emit(name, args.raw("payload"), target);
        return nullptr;
    });
}

} // namespace kelvra
