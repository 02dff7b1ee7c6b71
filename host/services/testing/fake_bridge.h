// A command table and event sink for unit tests of bound commands. Calls are decoded by the bridge's
// own decoder (args.h), so handlers see their arguments the way the shell hands them over.
#pragma once

#include "bridge/args.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kelvra::testing {

class FakeTable final : public CommandTable {
public:
    void add(std::string name, Handler handler) override { handlers_[std::move(name)] = std::move(handler); }

    bool has(const std::string& name) const { return handlers_.count(name) != 0; }

    // Runs the command; a CommandError propagates as in the shell.
    Json call(const std::string& name, Json args = Json::object(), std::string_view window = "main") {
        // Decoded as the bridge decodes a call: from the arguments' JSON text.
        JsonArgs decoded(name, parseArgs(name, args.dump()));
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

    template <typename Pred> bool waitFor(Pred pred, std::chrono::seconds deadline = std::chrono::seconds(30)) {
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
