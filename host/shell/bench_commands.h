// Commands that exist only in benchmark builds (CMake option KELVRA_BENCHMARK_COMMANDS), to measure
// the bridge inside the real host. Never part of the product's command table.
#pragma once

#include "bridge/command.h"

namespace kelvra {

// bench_echo {value} → value;  bench_bytes {size: u32} → a byte answer of `size` bytes.
void bindBenchCommands(CommandTable& table);

} // namespace kelvra
