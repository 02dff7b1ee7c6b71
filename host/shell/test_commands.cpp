/*
 * Lets a test occupy bridge threads for a set time or until told otherwise. test_hold and
 * test_release meet in one process-wide set of keys, guarded by a mutex and signalled by a
 * condition variable.
 */
#include "shell/test_commands.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace kelvra {
namespace {

constexpr std::uint32_t kLongestHoldMs = 30000;

// Keys released by "test_release" that no "test_hold" has taken yet.
struct Releases {
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::string> keys;
};

Releases& releases() {
    static Releases instance;
    return instance;
}

} // namespace

void bindTestCommands(CommandTable& table) {
    table.add("test_sleep", [](Args& args, const CallContext&) -> Answer {
        // Longer requests are cut, not refused: 45000 sleeps for 30000.
        const std::uint32_t ms = std::min(args.u32("ms"), kLongestHoldMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return nullptr;
    });
    table.add("test_hold", [](Args& args, const CallContext&) -> Answer {
        const std::string key = args.string("key");
        Releases& r = releases();
        std::unique_lock lock(r.mutex);
        // The predicate is checked before waiting, so a key released earlier ends the hold at
        // once.
        const bool released =
            r.changed.wait_for(lock, std::chrono::milliseconds(kLongestHoldMs), [&] { return r.keys.contains(key); });
        // Uses up the release, so one release frees one hold. Two releases before any hold count
        // once, because keys is a set.
        r.keys.erase(key);
        return released ? Json(key) : Json(false);
    });
    table.add("test_release", [](Args& args, const CallContext&) -> Answer {
        Releases& r = releases();
        {
            std::lock_guard lock(r.mutex);
            r.keys.insert(args.string("key"));
        }
        // Holds of different keys share this condition variable; waking just one could pick the
        // wrong hold.
        r.changed.notify_all();
        return nullptr;
    });
}

} // namespace kelvra
