#include "platform/freed_memory.h"

#include "screen/thread_name.h"

namespace kelvra {

MemoryTrimmer::MemoryTrimmer(FreedMemory& memory, TrimPolicy policy)
    : memory_(memory), policy_(policy), thread_([this] { run(); }) {}

MemoryTrimmer::~MemoryTrimmer() {
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void MemoryTrimmer::run() {
    setCurrentThreadName("memory-trim");
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            if (wake_.wait_for(lock, policy_.period, [this] { return stop_; })) return;
        }
        if (memory_.heldFreeBytes() > policy_.threshold) memory_.giveBack();
    }
}

} // namespace kelvra
