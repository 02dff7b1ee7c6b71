// A command table, argument decoder and event sink for unit tests of bound commands. They follow the
// bridge's contract (command.h) closely enough to call handlers the way the shell does.
#pragma once

#include "bridge/command.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kelvra::testing {

class JsonArgs final : public Args {
public:
    JsonArgs(Json object, std::string command) : object_(std::move(object)), command_(std::move(command)) {}

    std::uint32_t u32(std::string_view key) override {
        const Json& v = need(key);
        if (!v.is_number_integer() || v.get<std::int64_t>() < 0 || v.get<std::uint64_t>() > 0xFFFFFFFFu) bad(key);
        return v.get<std::uint32_t>();
    }
    std::uint64_t u64(std::string_view key) override {
        const Json& v = need(key);
        if (!v.is_number_integer() || (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0)) bad(key);
        return v.get<std::uint64_t>();
    }
    std::optional<std::uint8_t> optionalU8(std::string_view key) override {
        const Json& v = raw(key);
        if (v.is_null()) return std::nullopt;
        if (!v.is_number_integer() || v.get<std::int64_t>() < 0 || v.get<std::int64_t>() > 255) bad(key);
        return v.get<std::uint8_t>();
    }
    bool boolean(std::string_view key) override {
        const Json& v = need(key);
        if (!v.is_boolean()) bad(key);
        return v.get<bool>();
    }
    std::string string(std::string_view key) override {
        const Json& v = need(key);
        if (!v.is_string()) bad(key);
        return v.get<std::string>();
    }
    std::vector<InkStroke> inkStrokes(std::string_view key) override { bad(key); }
    const Json& raw(std::string_view key) override {
        static const Json kNull;
        if (!object_.is_object()) return kNull;
        auto it = object_.find(std::string(key));
        return it == object_.end() ? kNull : *it;
    }

private:
    const Json& need(std::string_view key) {
        const Json& v = raw(key);
        if (v.is_null()) throw CommandError("missing required key " + std::string(key) + " for command " + command_);
        return v;
    }
    [[noreturn]] void bad(std::string_view key) {
        throw CommandError("invalid args `" + std::string(key) + "` for command `" + command_ + "`");
    }

    Json object_;
    std::string command_;
};

class FakeTable final : public CommandTable {
public:
    void add(std::string name, Handler handler) override { handlers_[std::move(name)] = std::move(handler); }

    bool has(const std::string& name) const { return handlers_.count(name) != 0; }

    // Runs the command; a CommandError propagates as in the shell.
    Json call(const std::string& name, Json args = Json::object(), std::string_view window = "main") {
        JsonArgs decoded(std::move(args), name);
        const CallContext context{name, window};
        Answer answer = handlers_.at(name)(decoded, context);
        return std::get<Json>(answer);
    }

    // The error text of a failing call, or "" when it succeeded.
    std::string error(const std::string& name, Json args = Json::object(), std::string_view window = "main") {
        try {
            call(name, std::move(args), window);
        } catch (const CommandError& e) {
            return e.what();
        }
        return {};
    }

private:
    std::map<std::string, Handler> handlers_;
};

// Records events; waitFor blocks until an event matches or a generous deadline passes.
class RecordingEvents final : public HostEvents {
public:
    struct Event {
        std::string name;
        Json payload;
        std::string target;
    };

    void emit(std::string_view event, Json payload, std::string_view target) override {
        {
            std::lock_guard lock(mutex_);
            events_.push_back({std::string(event), std::move(payload), std::string(target)});
        }
        changed_.notify_all();
    }

    template <typename Pred>
    bool waitFor(Pred pred, std::chrono::seconds deadline = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] {
            for (const auto& e : events_)
                if (pred(e)) return true;
            return false;
        });
    }

    std::vector<Event> snapshot() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

// Runs posted tasks on the caller's thread when drained.
class QueueUiThread final : public UiThread {
public:
    void post(std::function<void()> task) override {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    std::size_t drain() {
        std::vector<std::function<void()>> tasks;
        {
            std::lock_guard lock(mutex_);
            tasks.swap(tasks_);
        }
        for (auto& t : tasks) t();
        return tasks.size();
    }

private:
    std::mutex mutex_;
    std::vector<std::function<void()>> tasks_;
};

} // namespace kelvra::testing
