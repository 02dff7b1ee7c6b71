// The bridge does not serialise calls: handlers run on whichever thread delivers them. The table and
// the decoders must hold up under that (run in the ThreadSanitizer tree).
#include "bridge/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kelvra {
namespace {

TEST(Dispatcher, servesCallsFromManyThreads) {
    Dispatcher table;
    std::atomic<std::uint64_t> sum{0};
    std::atomic<bool> flag{false};
    table.add("screen_frame", [&sum](Args& a, const CallContext&) -> Answer {
        sum += a.u32("since");
        return Bytes(4, 0);
    });
    table.add("set_close_to_tray", [&flag](Args& a, const CallContext&) -> Answer {
        flag.store(a.boolean("enabled"), std::memory_order_relaxed);
        return nullptr;
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&table, t] {
            for (int i = 0; i < 300; ++i) {
                const Outcome frame = table.dispatch("screen_frame", R"({"id":1,"since":2})", "main");
                const Outcome tray = table.dispatch(
                    "set_close_to_tray", t % 2 ? R"({"enabled":true})" : R"({"enabled":false})", "popout-0a1b2c3d");
                const Outcome bad = table.dispatch("screen_frame", R"({"id":1,"since":-2})", "main");
                ASSERT_TRUE(frame.ok && tray.ok && !bad.ok);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(sum.load(), 4U * 300U * 2U);
}

} // namespace
} // namespace kelvra
