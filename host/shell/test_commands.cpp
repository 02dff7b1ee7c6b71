#include "shell/test_commands.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace kelvra {

void bindTestCommands(CommandTable& table) {
    table.add("test_sleep", [](Args& args, const CallContext&) -> Answer {
        const std::uint32_t ms = std::min<std::uint32_t>(args.u32("ms"), 30000U);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return nullptr;
    });
}

} // namespace kelvra
