// glibc's allocator: its count of free bytes in every arena, and malloc_trim, which also returns the
// whole free pages inside an arena (not only at its end, which is all that free() itself gives back).
#include "platform/freed_memory.h"

#include <malloc.h>
#include <stdlib.h>

namespace kelvra {
namespace {

class GlibcFreedMemory final : public FreedMemory {
public:
    std::size_t heldFreeBytes() override {
        const struct mallinfo2 info = mallinfo2();
        return info.fordblks;
    }
    void giveBack() override { malloc_trim(0); }
};

} // namespace

std::unique_ptr<FreedMemory> processFreedMemory() { return std::make_unique<GlibcFreedMemory>(); }

// The allocator reads the variables when a process starts; the web engine's processes get this one's
// environment. A fixed mapping threshold also fixes the trim threshold at its default (128 KiB).
void preferCompactAllocatorInChildProcesses() {
    setenv("MALLOC_ARENA_MAX", "2", 0);
    setenv("MALLOC_MMAP_THRESHOLD_", "16384", 0);
}

} // namespace kelvra
