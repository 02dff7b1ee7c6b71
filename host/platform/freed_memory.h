// Memory the program has freed but the process still holds: the C allocator keeps freed blocks in its
// arenas for reuse and gives pages back to the system only at an arena's end, so a burst of large
// allocations (a call's video frames in the web engine's browser side, a share's capture buffers)
// stays resident long after it was freed. `MemoryTrimmer` asks the allocator, now and then, to give
// such pages back.
//
// Threads: the trimmer owns one named thread ("memory-trim") that does all its work; the allocator
// calls are thread-safe. No lock is held across a call into the allocator.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>

namespace kelvra {

// The platform's allocator, as far as the trimmer needs it.
class FreedMemory {
public:
    virtual ~FreedMemory() = default;
    // Bytes the allocator holds in free blocks (its own count; a cheap walk of its arenas).
    virtual std::size_t heldFreeBytes() = 0;
    // Gives the free blocks' whole pages back to the system.
    virtual void giveBack() = 0;
};

// The process's own allocator (glibc on Linux).
std::unique_ptr<FreedMemory> processFreedMemory();

// Asks the allocator of the processes started from now on (the web engine's renderer and utility
// processes, and any program the host opens, for which it changes nothing that matters) to keep less
// freed memory: few arenas, where by default each thread gets its own and a call's many media threads
// each keep a partly used one; and blocks of 16 KiB and more mapped on their own and unmapped when
// freed, where by default the threshold for that rises with every large block freed, so a call's
// frames end up inside the arenas and stay there. Without both the renderer grew by tens of MiB with
// every call; 16 KiB rather than 64 leaves it about 7 MiB smaller after calls, at no CPU cost that a
// share shows. A choice the user made in the environment stands. Call before the web engine starts.
void preferCompactAllocatorInChildProcesses();

struct TrimPolicy {
    // How often the allocator is looked at.
    std::chrono::milliseconds period{std::chrono::seconds(20)};
    // Free memory below this is left alone (reused soon enough, not worth the page faults).
    std::size_t threshold = std::size_t{16} << 20;
};

// Looks at the allocator every `period` and gives freed memory back once more than `threshold` is
// held. Stops (joining its thread) on destruction.
class MemoryTrimmer final {
public:
    MemoryTrimmer(FreedMemory& memory, TrimPolicy policy = {});
    ~MemoryTrimmer();
    MemoryTrimmer(const MemoryTrimmer&) = delete;
    MemoryTrimmer& operator=(const MemoryTrimmer&) = delete;

private:
    void run();

    FreedMemory& memory_;
    const TrimPolicy policy_;
    std::mutex mutex_; // guards stop_ only
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_; // last: starts after everything above exists
};

} // namespace kelvra
