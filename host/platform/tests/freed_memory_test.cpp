#include "platform/freed_memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <unistd.h>

namespace kelvra {
namespace {

using namespace std::chrono_literals;

// An allocator whose free memory is what the test says, and which counts the looks and the trims.
class FakeFreedMemory final : public FreedMemory {
public:
    explicit FakeFreedMemory(std::size_t held) : held_(held) {}

    std::size_t heldFreeBytes() override {
        const std::lock_guard lock(mutex_);
        ++looks_;
        changed_.notify_all();
        return held_;
    }
    void giveBack() override {
        const std::lock_guard lock(mutex_);
        ++trims_;
        held_ = 0;
        changed_.notify_all();
    }
    int looks() {
        const std::lock_guard lock(mutex_);
        return looks_;
    }
    // Waits until the trimmer has looked `n` times; answers the trims made by then.
    int trimsAfterLooks(int n) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return looks_ >= n; });
        return trims_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t held_;
    int looks_ = 0;
    int trims_ = 0;
};

TEST(MemoryTrimmer, GivesBackOnlyWhatIsOverTheThreshold) {
    struct Case {
        std::size_t held;
        int expectedTrims; // after three looks
    };
    const Case cases[] = {
        {0, 0},
        {1 << 20, 0},        // below
        {(1 << 20) * 4, 0},  // at the threshold: left alone
        {(1 << 20) * 4 + 1, 1}, // over: once, then nothing is held
        {std::size_t{300} << 20, 1},
    };
    for (const Case& c : cases) {
        FakeFreedMemory memory(c.held);
        const MemoryTrimmer trimmer(memory, {.period = 1ms, .threshold = std::size_t{4} << 20});
        EXPECT_EQ(memory.trimsAfterLooks(3), c.expectedTrims) << "held " << c.held;
    }
}

TEST(MemoryTrimmer, StopsAtOnceWithoutLooking) {
    FakeFreedMemory memory(std::size_t{100} << 20);
    {
        // A period far longer than any test: destruction must not wait for it.
        const MemoryTrimmer trimmer(memory, {.period = 24h, .threshold = 0});
    }
    EXPECT_EQ(memory.looks(), 0);
}

// The process's resident size (Linux).
[[maybe_unused]] std::size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

TEST(ProcessFreedMemory, CountsFreedBlocksAndGivesThemBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer replaces the allocator";
#else
    const std::unique_ptr<FreedMemory> memory = processFreedMemory();
    // 64 MiB in blocks below the allocator's mmap threshold, freed except the last one, which keeps
    // them from being given back at the arena's end by free() itself.
    std::vector<std::unique_ptr<char[]>> blocks;
    for (int i = 0; i < 1024; ++i) {
        blocks.push_back(std::make_unique<char[]>(64 * 1024));
        blocks.back()[0] = 1;
    }
    const std::size_t before = memory->heldFreeBytes();
    for (std::size_t i = 0; i + 1 < blocks.size(); ++i) blocks[i].reset();
    EXPECT_GE(memory->heldFreeBytes(), before + (std::size_t{60} << 20));
    const std::size_t residentBefore = residentBytes();
    memory->giveBack();
    EXPECT_LE(residentBytes() + (std::size_t{48} << 20), residentBefore);
#endif
}

} // namespace
} // namespace kelvra
