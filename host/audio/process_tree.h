// Parent links between the system's processes, for deciding whether a process belongs to the tree
// rooted at another one (a shared window's application and its children, or the host itself).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace kelvra {

using ProcessId = std::uint32_t;

class ProcessTree {
public:
    virtual ~ProcessTree() = default;
    virtual ProcessId self() = 0;
    // The parent of `process`; nothing when the process is gone or has no parent.
    virtual std::optional<ProcessId> parentOf(ProcessId process) = 0;
};

// True when `process` is `root` or one of its descendants. Stops at the top of the tree, at a
// process that is gone, and after a bounded number of steps (a cycle seen while processes die).
bool isInProcessTree(ProcessTree& tree, ProcessId root, ProcessId process);

// This build's implementation.
std::unique_ptr<ProcessTree> makePlatformProcessTree();

} // namespace kelvra
