/*
 * Two commands that load the bridge with almost no work of their own, one for JSON and one for
 * bytes.
 */
#include "shell/bench_commands.h"

#include <algorithm>

namespace kelvra {

void bindBenchCommands(CommandTable& table) {
    table.add("bench_echo", [](Args& args, const CallContext&) -> Answer { return args.raw("value"); });
    table.add("bench_bytes", [](Args& args, const CallContext&) -> Answer {
        // Larger requests are cut to 64 MiB, not refused.
        const std::uint32_t size = std::min<std::uint32_t>(args.u32("size"), 64U << 20);
        Bytes bytes(size);
        for (std::uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131U);
        return bytes;
    });
}

} // namespace kelvra
