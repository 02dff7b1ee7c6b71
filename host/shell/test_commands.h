// Commands that only the end-to-end test builds bind (-DKELVRA_TEST_COMMANDS=ON), never the product.
#pragma once

#include "bridge/command.h"

namespace kelvra {

// "test_sleep" {ms: u32 up to 30000}: holds its bridge thread for that long, then answers null.
void bindTestCommands(CommandTable& table);

} // namespace kelvra
