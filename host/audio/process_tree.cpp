/*
 * Climbs parent links from the process until it meets the root or the links run out.
 */
#include "audio/process_tree.h"

namespace kelvra {

bool isInProcessTree(ProcessTree& tree, ProcessId root, ProcessId process) {
    constexpr int kMaxDepth = 4096;
    for (int depth = 0; depth < kMaxDepth; ++depth) {
        if (process == root) return true;
        if (process == 0) return false;
        const std::optional<ProcessId> parent = tree.parentOf(process);
        // A process listed as its own parent would otherwise loop.
        if (!parent || *parent == process) return false;
        process = *parent;
    }
    return false;
}

} // namespace kelvra
